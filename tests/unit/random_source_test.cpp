// Random bytes come from the system's generator, without starting OpenSSL: the program
// draws its per-run keys first thing at start, before anything needs OpenSSL.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "util/crypto.h"

namespace quillnet {
namespace {

namespace fs = std::filesystem;

TEST(RandomSource, DrawsWhereOpensslCannotStart) {
#ifdef _WIN32
  GTEST_SKIP() << "the Windows build's OpenSSL reads no configuration file";
#else
  constexpr const char* kChildEnv = "QUILLNET_TEST_RANDOM_SOURCE_CHILD";
  if (std::getenv(kChildEnv) == nullptr) {
    // OpenSSL reads its configuration once per process, at its first use, which may come
    // as early as a library's constructor: so the check runs in a fresh copy of this
    // program that has the configuration in its environment from the start. The
    // configuration is strict and names a provider module that does not exist, so OpenSSL
    // refuses to start.
    const fs::path conf = fs::temp_directory_path() /
                          ("quillnet-random-source-" + std::to_string(::getpid()) + ".cnf");
    {
      std::ofstream out(conf);
      out << "config_diagnostics = 1\n"
             "openssl_conf = init\n"
             "[init]\nproviders = providers\n"
             "[providers]\nmissing = missing\n"
             "[missing]\nmodule = /nonexistent/missing.so\nactivate = 1\n";
      ASSERT_TRUE(out.good());
    }
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    const std::string command = std::string(kChildEnv) + "=1 OPENSSL_CONF='" + conf.string() +
                                "' '" + self +
                                "' --gtest_filter=RandomSource.DrawsWhereOpensslCannotStart";
    EXPECT_EQ(std::system(command.c_str()), 0);
    fs::remove(conf);
    return;
  }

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
#endif
}

}  // namespace
}  // namespace quillnet
