// The server latency probe against listeners of the test: a bounded number of probes at
// once, the whole call within its time-out, results by tag.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tunnel/latency_probe.h"
#include "util/socket.h"

using namespace quillnet;
using namespace std::chrono_literals;

namespace {

ServerNode node(std::string tag, std::string type, std::string host, int64_t port,
                bool isAuto = false) {
  ServerNode n;
  n.Tag = std::move(tag);
  n.Type = std::move(type);
  n.Host = std::move(host);
  n.Port = port;
  n.IsAuto = isAuto;
  return n;
}

// A listener whose port is kept until the test ends; connections pile up in its backlog.
struct TestListener {
  Listener l;
  explicit TestListener(const char* host = "127.0.0.1") {
    auto made = listenTcp(host, 0, 1024);
    if (made) l = *made;
  }
  ~TestListener() { closeSocket(l.handle); }
  bool ok() const { return l.handle != kNoSocket; }
  bool connectedTo() const { return waitReadable(l.handle, 0ms) == WaitResult::kReady; }
};

int closedPort() {
  auto l = listenLoopback(1);
  if (!l) return 0;
  closeSocket(l->handle);
  return l->port;
}

}  // namespace

TEST(LatencyProbe, NothingToProbe) {
  EXPECT_TRUE(pingServers({}, 1s).empty());
}

TEST(LatencyProbe, SelectorsIncompleteAndUdpServersAreNeverDialled) {
  TestListener untouched;
  ASSERT_TRUE(untouched.ok());
  const int port = untouched.l.port;
  const std::vector<ServerNode> servers = {
      node("auto", "urltest", "127.0.0.1", port, true), node("no-host", "vless", "", port),
      node("no-port", "vless", "127.0.0.1", 0),         node("tuic", "tuic", "127.0.0.1", port),
      node("hy2", "hysteria2", "127.0.0.1", port),      node("hy", "hysteria", "127.0.0.1", port),
  };
  const std::map<std::string, int64_t> expected = {{"tuic", kLatencyNotMeasurable},
                                                   {"hy2", kLatencyNotMeasurable},
                                                   {"hy", kLatencyNotMeasurable}};
  EXPECT_EQ(pingServers(servers, 2s), expected);
  EXPECT_FALSE(untouched.connectedTo()) << "some server was dialled";
}

TEST(LatencyProbe, ReachableRefusedAndSharedAddresses) {
  TestListener v4;
  ASSERT_TRUE(v4.ok());
  TestListener v6("::1");
  ASSERT_TRUE(v6.ok()) << "no IPv6 loopback";
  const int refused = closedPort();
  ASSERT_NE(refused, 0);

  const auto got = pingServers(
      {
          node("a", "vless", "127.0.0.1", v4.l.port),
          node("a-again", "trojan", "127.0.0.1", v4.l.port),  // same address
          node("by-name", "vmess", "localhost", v4.l.port),
          node("v6", "shadowsocks", "::1", v6.l.port),
          node("refused", "vless", "127.0.0.1", refused),
          node("Tuic-capitals", "TUIC", "127.0.0.1", refused),  // types are exact: probed
      },
      10s);
  ASSERT_EQ(got.size(), 6u);
  for (const char* tag : {"a", "a-again", "by-name", "v6"}) {
    ASSERT_TRUE(got.count(tag)) << tag;
    EXPECT_GE(got.at(tag), 1) << tag;
  }
  EXPECT_EQ(got.at("refused"), kLatencyUnreachable);
  EXPECT_EQ(got.at("Tuic-capitals"), kLatencyUnreachable);
  EXPECT_TRUE(v6.connectedTo());
}

TEST(LatencyProbe, ServerThatNeverAnswersIsUnreachable) {
  // A listener whose queue is full ignores new attempts until the time-out (Linux) or
  // refuses them (Windows).
  auto full = listenLoopback(0);
  ASSERT_TRUE(full) << full.error().message();
  std::vector<SocketHandle> queued;
  for (int i = 0; i < 16; ++i) {
    auto r = connectTcp("127.0.0.1", full->port, 100ms);
    if (!r) break;
    queued.push_back(*r);
  }
  const auto got = pingServers({node("full", "vless", "127.0.0.1", full->port)}, 100ms);
  EXPECT_EQ(got, (std::map<std::string, int64_t>{{"full", kLatencyUnreachable}}));
  for (SocketHandle s : queued) closeSocket(s);
  closeSocket(full->handle);
}

TEST(LatencyProbe, ManyServersAtOnce) {
  TestListener listener;
  ASSERT_TRUE(listener.ok());
  std::vector<ServerNode> servers;
  for (int i = 0; i < 40; ++i) {
    // Forty servers over a few addresses: some take a probe that has finished, some dial
    // side by side.
    servers.push_back(node("s" + std::to_string(i), "vless", i % 2 ? "127.0.0.1" : "localhost",
                           i % 5 == 0 ? closedPort() : listener.l.port));
  }
  const auto got = pingServers(servers, 10s);
  ASSERT_EQ(got.size(), servers.size());
  for (const auto& s : servers) {
    if (s.Port == listener.l.port) {
      EXPECT_GE(got.at(s.Tag), 1) << s.Tag;
    } else {
      EXPECT_EQ(got.at(s.Tag), kLatencyUnreachable) << s.Tag;
    }
  }
}

// A resolver that does not answer holds no probe past the call's time-out, however many
// servers wait for it: the time-out bounds the whole call, not each probe.
TEST(LatencyProbe, AResolverThatDoesNotAnswerCannotHoldThePing) {
  TestListener listener;
  ASSERT_TRUE(listener.ok());
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  PingOptions options;
  options.timeout = 500ms;
  options.lookup = [released](const std::string& host) -> Result<std::vector<std::string>> {
    released.wait();
    return fail("lookup " + host + ": released", ErrorKind::kNetwork);
  };
  // Far more servers than probes run at once; one given by address comes first.
  std::vector<ServerNode> servers = {node("by-address", "vless", "127.0.0.1", listener.l.port)};
  for (int i = 0; i < 1000; ++i) {
    servers.push_back(
        node("n" + std::to_string(i), "vless", "s" + std::to_string(i) + ".example", 443));
  }
  const auto start = std::chrono::steady_clock::now();
  const auto got = pingServers(servers, options);
  const auto took = std::chrono::steady_clock::now() - start;
  release->set_value();
  // Probing a batch at a time, each with the whole time-out, would take 16 time-outs.
  EXPECT_LT(took, 5s);
  ASSERT_EQ(got.size(), servers.size());
  EXPECT_GE(got.at("by-address"), 1);
  for (size_t i = 1; i < servers.size(); ++i) {
    EXPECT_EQ(got.at(servers[i].Tag), kLatencyUnreachable) << servers[i].Tag;
  }
}

// Every lookup waits until as many probes as may run at once are under way (or no server
// is left to start), so a pool smaller than its bound shows as well as one larger.
TEST(LatencyProbe, AtMostTheBoundRunsAtOnceAndEveryServerIsMeasured) {
  TestListener listener("127.0.0.1");
  ASSERT_TRUE(listener.ok());
  struct Case {
    size_t servers;
    std::optional<size_t> maxConcurrent;  // nullopt: the default
  };
  for (const Case& c : {Case{40, 4}, Case{300, std::nullopt}}) {
    const size_t bound = c.maxConcurrent.value_or(kMaxConcurrentProbes);
    SCOPED_TRACE(std::to_string(c.servers) + " servers, at most " + std::to_string(bound));
    struct Gate {
      std::mutex mu;
      std::condition_variable cv;
      size_t active = 0, most = 0, entered = 0;
    };
    auto gate = std::make_shared<Gate>();
    PingOptions options;
    options.timeout = 60s;
    if (c.maxConcurrent) options.maxConcurrent = *c.maxConcurrent;
    const size_t total = c.servers;
    options.lookup = [gate, bound, total](const std::string&) -> Result<std::vector<std::string>> {
      std::unique_lock lock(gate->mu);
      ++gate->entered;
      gate->most = std::max(gate->most, ++gate->active);
      gate->cv.notify_all();
      gate->cv.wait_for(lock, 30s, [&] { return gate->active >= bound || gate->entered == total; });
      --gate->active;
      return std::vector<std::string>{"127.0.0.1"};
    };
    std::vector<ServerNode> servers;
    for (size_t i = 0; i < c.servers; ++i) {
      // Names of their own: no probe takes over another's result.
      servers.push_back(node("s" + std::to_string(i), "vless",
                             "host" + std::to_string(i) + ".example", listener.l.port));
    }
    const auto got = pingServers(servers, options);
    ASSERT_EQ(got.size(), servers.size());
    for (const auto& s : servers) EXPECT_GE(got.at(s.Tag), 1) << s.Tag;
    std::lock_guard lock(gate->mu);
    EXPECT_EQ(gate->most, bound);
    EXPECT_EQ(gate->entered, c.servers);
    // The listener never accepts: drop what queued up before the next case.
    while (waitReadable(listener.l.handle, 0ms) == WaitResult::kReady) {
      const SocketHandle accepted = acceptConnection(listener.l.handle);
      if (accepted == kNoSocket) break;
      closeSocket(accepted);
    }
  }
}
