// The server latency probe against listeners of the test: every server probed on its own
// thread, results by tag.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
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
    auto made = listenTcp(host, 0, 128);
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
