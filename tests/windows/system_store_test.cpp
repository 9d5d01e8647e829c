// Windows build only: HTTPS trust comes from the system's certificate store, and the extra
// CA file widens it instead of replacing it.

// windows.h before wincrypt.h, which needs it, and both before OpenSSL's headers, which
// undo wincrypt's clashing X509 macros only when they come later.
#include <windows.h>

#include <wincrypt.h>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/test_http_server.h"
#include "util/http_client.h"

namespace quillnet {
namespace {

using namespace std::chrono_literals;
using test::TestHttpServer;
using test::TestPki;

// Adding a root to the user's store makes Windows ask the user to confirm in a dialog;
// Wine adds it silently.
bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::vector<unsigned char> derOfPemFile(const std::string& pemFile) {
  std::vector<unsigned char> der;
  FILE* f = std::fopen(pemFile.c_str(), "rb");
  if (f == nullptr) return der;
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (cert == nullptr) return der;
  const int len = i2d_X509(cert, nullptr);
  if (len > 0) {
    der.resize(static_cast<size_t>(len));
    unsigned char* out = der.data();
    i2d_X509(cert, &out);
  }
  X509_free(cert);
  return der;
}

// A CA certificate in the current user's trusted roots while the object lives.
class UserRoot {
 public:
  explicit UserRoot(const std::string& caFile) {
    const std::vector<unsigned char> der = derOfPemFile(caFile);
    if (der.empty()) return;
    store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
    if (store_ == nullptr) return;
    CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der.data(),
                                     static_cast<DWORD>(der.size()),
                                     CERT_STORE_ADD_REPLACE_EXISTING, &added_);
  }
  ~UserRoot() {
    if (added_ != nullptr) CertDeleteCertificateFromStore(added_);  // frees the context
    if (store_ != nullptr) CertCloseStore(store_, 0);
  }
  UserRoot(const UserRoot&) = delete;
  UserRoot& operator=(const UserRoot&) = delete;

  bool ok() const { return added_ != nullptr; }

 private:
  HCERTSTORE store_ = nullptr;
  PCCERT_CONTEXT added_ = nullptr;
};

class SystemStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(systemCa_.ok()) << systemCa_.error();
    ASSERT_TRUE(extraCa_.ok()) << extraCa_.error();
    auto systemCert = systemCa_.issue("system.test.example");
    auto extraCert = extraCa_.issue("extra.test.example");
    ASSERT_FALSE(systemCert.certFile.empty());
    ASSERT_FALSE(extraCert.certFile.empty());
    systemSigned_ = std::make_unique<TestHttpServer>(systemCert.certFile, systemCert.keyFile);
    extraSigned_ = std::make_unique<TestHttpServer>(extraCert.certFile, extraCert.keyFile);
    for (TestHttpServer* s : {systemSigned_.get(), extraSigned_.get()}) {
      s->server().Get("/who", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("tls ok", "text/plain");
      });
      ASSERT_TRUE(s->start());
    }
  }

  // A client that reaches both names at their local servers.
  HttpClient client(std::string caFile) const {
    HttpClientOptions options;
    options.noProxy = true;
    options.timeout = 20s;
    options.caFile = std::move(caFile);
    options.pins = {{"system.test.example", 443, "127.0.0.1", systemSigned_->port()},
                    {"extra.test.example", 443, "127.0.0.1", extraSigned_->port()}};
    return HttpClient(options);
  }

  // Whether the client gets through to the server of that name; a refusal must be the
  // certificate check's, not a set-up failure.
  static bool reaches(const HttpClient& c, const std::string& name) {
    auto res = c.get("https://" + name + "/who");
    if (!res) {
      EXPECT_EQ(res.error().kind(), ErrorKind::kNetwork) << res.error().message();
      EXPECT_NE(res.error().message().find("certificate"), std::string::npos)
          << res.error().message();
      return false;
    }
    return res->status == 200 && res->body == "tls ok";
  }

  TestPki systemCa_;
  TestPki extraCa_;
  std::unique_ptr<TestHttpServer> systemSigned_;
  std::unique_ptr<TestHttpServer> extraSigned_;
};

TEST_F(SystemStoreTest, TrustFollowsTheStoreAndTheExtraFile) {
  if (!underWine()) GTEST_SKIP() << "adding a trusted root needs the user's confirmation";
  struct Case {
    const char* what;
    bool inStore;
    bool withExtra;
    bool reachesSystem;
    bool reachesExtra;
  };
  const std::vector<Case> cases = {
      {"neither CA trusted", false, false, false, false},
      {"extra CA file only", false, true, false, true},
      {"CA in the store", true, false, true, false},
      {"store and extra CA file together", true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<UserRoot> root;
    if (c.inStore) {
      root = std::make_unique<UserRoot>(systemCa_.caFile());
      ASSERT_TRUE(root->ok()) << "adding the test CA to the user's roots failed";
    }
    const HttpClient c1 = client(c.withExtra ? extraCa_.caFile() : "");
    EXPECT_EQ(reaches(c1, "system.test.example"), c.reachesSystem);
    EXPECT_EQ(reaches(c1, "extra.test.example"), c.reachesExtra);
  }
}

}  // namespace
}  // namespace quillnet
