// Random bytes come from the system's generator, without starting OpenSSL: the program
// draws its per-run keys first thing at start, before anything needs OpenSSL.
//
// A program of its own: OpenSSL reads its configuration once per process, at its first
// use, and this test needs that first use to meet a configuration OpenSSL refuses. (So no
// fixture that draws with OpenSSL, such as makeTempDir, runs before it.)
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <filesystem>
#include <fstream>
#include <string>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "fixtures/scoped_env.h"
#include "util/crypto.h"

namespace quillnet {
namespace {

namespace fs = std::filesystem;

TEST(RandomSource, DrawsWhereOpensslCannotStart) {
#ifdef _WIN32
  GTEST_SKIP() << "the Windows build's OpenSSL reads no configuration file";
#else
  // Strict about its configuration, which names a provider module that does not exist:
  // OpenSSL's own generator then refuses to start.
  const fs::path conf =
      fs::temp_directory_path() / ("quillnet-random-source-" + std::to_string(::getpid()) + ".cnf");
  {
    std::ofstream out(conf);
    out << "config_diagnostics = 1\n"
           "openssl_conf = init\n"
           "[init]\nproviders = providers\n"
           "[providers]\nmissing = missing\n"
           "[missing]\nmodule = /nonexistent/missing.so\nactivate = 1\n";
    ASSERT_TRUE(out.good());
  }
  test::ScopedEnv env("OPENSSL_CONF", conf.string());

  auto a = randomBytes(32);
  auto b = randomBytes(32);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);

  // The configuration does stop OpenSSL's generator: the draws above did not go through it.
  unsigned char byte = 0;
  EXPECT_NE(RAND_bytes(&byte, 1), 1);
  ERR_clear_error();
  fs::remove(conf);
#endif
}

}  // namespace
}  // namespace quillnet
