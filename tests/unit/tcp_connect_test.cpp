// Outgoing TCP connections with a time-out (util/socket.h), against listeners of the test.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "util/socket.h"

using namespace quillnet;
using namespace std::chrono_literals;

namespace {

// A port that refuses connections: a listener's, once it is closed.
int closedPort() {
  auto l = listenLoopback(1);
  if (!l) return 0;
  closeSocket(l->handle);
  return l->port;
}

}  // namespace

TEST(ConnectTcp, ReachesAListenerByAddressOrName) {
  struct Case {
    const char* host;
    const char* listenOn;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::1", "::1"},
      {"localhost", "127.0.0.1"},  // resolution, and whatever order it gives
  };
  for (const auto& c : cases) {
    auto listener = listenTcp(c.listenOn, 0, 4);
    ASSERT_TRUE(listener) << listener.error().message();
    auto client = connectTcp(c.host, listener->port, 5s);
    ASSERT_TRUE(client) << c.host << ": " << client.error().message();
    ASSERT_EQ(waitReadable(listener->handle, 5s), WaitResult::kReady) << c.host;
    const SocketHandle server = acceptConnection(listener->handle);
    ASSERT_NE(server, kNoSocket) << c.host;
    // The socket handed back blocks like the others of the layer: a send and a receive
    // each go through whole.
    ASSERT_TRUE(sendAll(*client, "ping")) << c.host;
    char buf[8] = {};
    EXPECT_EQ(receiveSome(server, buf, sizeof buf), 4) << c.host;
    EXPECT_EQ(std::string(buf, 4), "ping") << c.host;
    closeSocket(server);
    closeSocket(*client);
    closeSocket(listener->handle);
  }
}

TEST(ConnectTcp, Failures) {
  const int refused = closedPort();
  ASSERT_NE(refused, 0);
  auto r = connectTcp("127.0.0.1", refused, 10s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::kNetwork)) << r.error().message();
  EXPECT_EQ(r.error().message().rfind("dial tcp 127.0.0.1:" + std::to_string(refused) + ": ", 0),
            0u)
      << r.error().message();

  for (int port : {0, -1, 65536}) {
    auto bad = connectTcp("127.0.0.1", port, 1s);
    ASSERT_FALSE(bad) << port;
    EXPECT_EQ(bad.error().message(),
              "dial tcp 127.0.0.1:" + std::to_string(port) + ": invalid port");
  }

  auto v6 = connectTcp("::1", refused, 10s);
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().message().rfind("dial tcp [::1]:", 0), 0u) << v6.error().message();
}

TEST(ConnectTcp, ListenerThatNeverAnswers) {
  // A listener whose queue is full ignores new attempts (Linux drops them and the time
  // runs out; Windows refuses them): some attempt fails, and returns.
  auto listener = listenLoopback(0);
  ASSERT_TRUE(listener) << listener.error().message();
  std::vector<SocketHandle> queued;
  bool failed = false;
  for (int i = 0; i < 16 && !failed; ++i) {
    auto r = connectTcp("127.0.0.1", listener->port, 100ms);
    if (r) {
      queued.push_back(*r);
    } else {
      failed = true;
    }
  }
  EXPECT_TRUE(failed) << queued.size() << " connections and no failure";
  for (SocketHandle s : queued) closeSocket(s);
  closeSocket(listener->handle);
}
