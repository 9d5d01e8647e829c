#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/test_http_server.h"
#include "util/http_client.h"

namespace quillnet {
namespace {

using namespace std::chrono_literals;

// One client shared by many threads, its first use included (the trusted roots are built
// lazily then), over plain HTTP and pinned TLS, with per-thread bodies that must not mix.
TEST(HttpClientConcurrencyTest, ManyThreadsShareOneClient) {
  constexpr int kThreads = 8;
  constexpr int kRequestsEach = 12;
  constexpr const char* kName = "main.test.example";

  test::TestPki pki;
  ASSERT_TRUE(pki.ok()) << pki.error();
  auto cert = pki.issue(kName);
  test::TestHttpServer plain;
  test::TestHttpServer tls(cert.certFile, cert.keyFile);
  for (test::TestHttpServer* s : {&plain, &tls}) {
    s->server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("X-Echo", req.get_header_value("X-Thread"));
      res.set_content(req.body, "text/plain");
    });
    ASSERT_TRUE(s->start());
  }

  HttpClientOptions options;
  options.noProxy = true;
  options.timeout = 60s;
  options.caFile = pki.caFile();
  options.pins = {{kName, 443, "127.0.0.1", tls.port()}};
  const HttpClient client(options);
  const std::string tlsUrl = std::string("https://") + kName + "/echo";

  std::atomic<int> succeeded{0};
  std::vector<std::string> failures(kThreads);
  // A gate of our own rather than std::latch: MinGW's latch waits through an atomic wait
  // that can lose its wake-up.
  std::mutex startMu;
  std::condition_variable startCv;
  int arrived = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      {
        std::unique_lock lock(startMu);
        if (++arrived == kThreads) startCv.notify_all();
        startCv.wait(lock, [&] { return arrived == kThreads; });
      }
      for (int i = 0; i < kRequestsEach; ++i) {
        HttpRequest req;
        req.method = "POST";
        req.url = (i + t) % 2 == 0 ? plain.url("/echo") : tlsUrl;
        req.body = "thread " + std::to_string(t) + " request " + std::to_string(i);
        req.headers = {{"X-Thread", std::to_string(t)}};
        auto res = client.send(req);
        if (!res) {
          failures[t] += res.error().message() + "\n";
        } else if (res->status != 200 || res->body != req.body ||
                   res->header("X-Echo") != std::to_string(t)) {
          failures[t] += "mixed reply: " + res->body + "\n";
        } else {
          ++succeeded;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
  EXPECT_EQ(succeeded.load(), kThreads * kRequestsEach);
}

}  // namespace
}  // namespace quillnet
