// Windows build only: HTTPS trust comes from the system's certificate store, and the extra
// CA file widens it instead of replacing it.

// Sockets before windows.h (cpp-httplib includes winsock2.h, which must come first),
// windows.h before wincrypt.h, which needs it, and both before OpenSSL's headers, which
// undo wincrypt's clashing X509 macros only when they come later.
#include <winsock2.h>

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

// A CA certificate among the machine's trusted roots while the object lives. (The user's
// own root store would make Windows ask for a confirmation in a dialog.)
class MachineRoot {
 public:
  explicit MachineRoot(const std::string& caFile) {
    const std::vector<unsigned char> der = derOfPemFile(caFile);
    if (der.empty()) return;
    store_ =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
    if (store_ == nullptr) return;
    CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der.data(),
                                     static_cast<DWORD>(der.size()),
                                     CERT_STORE_ADD_REPLACE_EXISTING, &added_);
  }
  ~MachineRoot() {
    if (added_ != nullptr) CertDeleteCertificateFromStore(added_);  // frees the context
    if (store_ != nullptr) CertCloseStore(store_, 0);
  }
  MachineRoot(const MachineRoot&) = delete;
  MachineRoot& operator=(const MachineRoot&) = delete;

  bool added() const { return added_ != nullptr; }

  // Whether the certificate shows in the "ROOT" system store, where libcurl reads the
  // roots from. Wine 8 keeps that store to the host's roots and drops what is added.
  bool visible() const {
    if (added_ == nullptr) return false;
    HCERTSTORE root = CertOpenSystemStoreW(0, L"ROOT");
    if (root == nullptr) return false;
    PCCERT_CONTEXT found =
        CertFindCertificateInStore(root, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, added_, nullptr);
    const bool seen = found != nullptr;
    if (found != nullptr) CertFreeCertificateContext(found);
    CertCloseStore(root, 0);
    return seen;
  }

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

struct TrustCase {
  const char* what;
  bool withExtra;
  bool reachesSystem;
  bool reachesExtra;
};

TEST_F(SystemStoreTest, WithoutTheStoreOnlyTheExtraFileWidensTrust) {
  for (const TrustCase& c : {TrustCase{"no extra CA file", false, false, false},
                             TrustCase{"extra CA file", true, false, true}}) {
    SCOPED_TRACE(c.what);
    const HttpClient client1 = client(c.withExtra ? extraCa_.caFile() : "");
    EXPECT_EQ(reaches(client1, "system.test.example"), c.reachesSystem);
    EXPECT_EQ(reaches(client1, "extra.test.example"), c.reachesExtra);
  }
}

TEST_F(SystemStoreTest, RootsOfTheStoreAreTrustedBesideTheExtraFile) {
  MachineRoot root(systemCa_.caFile());
  if (!root.added())
    GTEST_SKIP() << "cannot add to the machine's trusted roots (not an administrator)";
  if (!root.visible()) GTEST_SKIP() << "roots added here do not reach the ROOT system store (Wine)";
  for (const TrustCase& c : {TrustCase{"no extra CA file", false, true, false},
                             TrustCase{"extra CA file", true, true, true}}) {
    SCOPED_TRACE(c.what);
    const HttpClient client1 = client(c.withExtra ? extraCa_.caFile() : "");
    EXPECT_EQ(reaches(client1, "system.test.example"), c.reachesSystem);
    EXPECT_EQ(reaches(client1, "extra.test.example"), c.reachesExtra);
  }
}

}  // namespace
}  // namespace quillnet
