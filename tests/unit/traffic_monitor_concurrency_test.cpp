#include "tunnel/traffic_monitor.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/standin_core/standin_process.h"
#include "fixtures/test_http_server.h"
#include "util/http_client.h"

namespace quillnet {
namespace {

using namespace std::chrono_literals;
using test::TestHttpServer;

constexpr auto kSampleEvery = 2ms;
constexpr auto kPatience = 10s;  // a bound for what happens at once when all is well

// A core controller whose replies the test hands out one sample at a time: each request
// waits until the test has queued the next reply, so the monitor's state can be checked
// after every single sample. Requests that find the controller closed get an undecodable
// reply at once.
//
// It serves with a single worker thread: requests are handled one after another anyway,
// and ThreadSanitizer reports false races inside the (uninstrumented) HTTP server library
// as soon as a second worker thread handles a request.
class ScriptedController {
 public:
  ScriptedController() {
    auto handler = [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      const uint64_t ticket = nextTicket_++;
      ++waiting_;
      cv_.notify_all();
      // Well below the sampler's 1.5 s time-out, so a reply is never handed to a request
      // whose client has already given up.
      cv_.wait_for(lock, 1s,
                   [&] { return closed_ || ticket < flushedBelow_ || !replies_.empty(); });
      --waiting_;
      if (closed_ || ticket < flushedBelow_ || replies_.empty()) {
        res.status = 503;
        res.set_content("no reply", "text/plain");
        return;
      }
      res.set_content(replies_.front(), "application/json");
      replies_.pop_front();
    };
    server_.Get("/connections", handler);
    server_.Get("/debug/vars", handler);
    server_.new_task_queue = [] { return new httplib::ThreadPool(1); };
    server_.set_tcp_nodelay(true);
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return;
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    started_ = server_.is_running();
  }

  ~ScriptedController() {
    close();
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }
  ScriptedController(const ScriptedController&) = delete;
  ScriptedController& operator=(const ScriptedController&) = delete;

  bool started() const { return started_; }
  int port() const { return port_; }

  void push(std::string reply) {
    {
      std::lock_guard lock(mu_);
      replies_.push_back(std::move(reply));
    }
    cv_.notify_all();
  }

  // Waits until a request is parked here waiting for its reply.
  bool waitForWaiting() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return waiting_ > 0; });
  }

  // Answers every request waiting now with an undecodable reply (later ones still wait).
  void flush() {
    {
      std::lock_guard lock(mu_);
      flushedBelow_ = nextTicket_;
    }
    cv_.notify_all();
  }

  // Releases every waiting request; later ones fail at once.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> replies_;
  uint64_t nextTicket_ = 0;
  uint64_t flushedBelow_ = 0;
  int waiting_ = 0;
  bool closed_ = false;
  bool started_ = false;
  int port_ = 0;
  httplib::Server server_;
  std::thread thread_;
};

std::string singbox(int64_t up, int64_t down, const std::string& connections = "[]") {
  return R"({"uploadTotal": )" + std::to_string(up) + R"(, "downloadTotal": )" +
         std::to_string(down) + R"(, "connections": )" + connections + "}";
}

constexpr const char* kFailedSample = "garbage";

// Polls until the monitor shows `want`; returns the last value seen otherwise.
std::optional<TrafficStats> waitForStats(trafficMonitor& m, const TrafficStats& want) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  TrafficStats got;
  while (std::chrono::steady_clock::now() < deadline) {
    got = m.get();
    if (got == want) return std::nullopt;
    std::this_thread::sleep_for(1ms);
  }
  return got;
}

std::string describe(const TrafficStats& s) {
  return encodeJson(toJson(s));
}

#define EXPECT_STATS(monitor, ...)                                                                \
  do {                                                                                            \
    const TrafficStats want_ = __VA_ARGS__;                                                       \
    auto off_ = waitForStats(monitor, want_);                                                     \
    EXPECT_FALSE(off_.has_value()) << "want " << describe(want_) << "\n got " << describe(*off_); \
  } while (0)

class TrafficMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(controller_.started());
    monitor_ = std::make_unique<trafficMonitor>(controller_.port(), kSampleEvery);
  }
  void TearDown() override {
    controller_.close();
    monitor_.reset();  // joins the sampler
  }

  // Runs `change` (a Stop or a Start) once the current sampler is parked in the controller
  // for its next reply, then answers that parked request with a failure. The old sampler's
  // result is thereby discarded and cannot take a reply meant for the next one; a request of
  // a new sampler caught by the same flush is a failed first sample, which changes nothing.
  template <class F>
  void whileSamplerParked(F change) {
    ASSERT_TRUE(controller_.waitForWaiting());
    change();
    controller_.flush();
  }

  ScriptedController controller_;
  std::unique_ptr<trafficMonitor> monitor_;
};

struct Step {
  std::string reply;
  TrafficStats want;  // Up, Down, UpSpeed, DownSpeed, BlockedCount, Alive
};

struct Script {
  const char* name;
  const char* core;
  std::vector<Step> steps;
};

TEST_F(TrafficMonitorTest, SamplesFollowTheRules) {
  const std::vector<Script> scripts = {
      {"first sample has no speed, the second has the differences",
       "singbox",
       {{singbox(100, 1000), {100, 1000, 0, 0, 0, true}},
        {singbox(150, 1600), {150, 1600, 50, 600, 0, true}},
        {singbox(150, 1600), {150, 1600, 0, 0, 0, true}}}},
      {"a counter reset keeps the old speeds once",
       "singbox",
       {{singbox(100, 1000), {100, 1000, 0, 0, 0, true}},
        {singbox(150, 1600), {150, 1600, 50, 600, 0, true}},
        {singbox(10, 20), {10, 20, 50, 600, 0, true}},
        {singbox(30, 50), {30, 50, 20, 30, 0, true}}}},
      {"only one total going back is a reset too",
       "singbox",
       {{singbox(100, 1000), {100, 1000, 0, 0, 0, true}},
        {singbox(200, 1200), {200, 1200, 100, 200, 0, true}},
        {singbox(300, 1100), {300, 1100, 100, 200, 0, true}}}},
      {"a failed sample zeroes the speeds and keeps the totals",
       "singbox",
       {{singbox(100, 1000), {100, 1000, 0, 0, 0, true}},
        {singbox(150, 1600), {150, 1600, 50, 600, 0, true}},
        {kFailedSample, {150, 1600, 0, 0, 0, false}},
        {kFailedSample, {150, 1600, 0, 0, 0, false}},
        {singbox(400, 1700), {400, 1700, 250, 100, 0, true}}}},
      {"failures before any good sample leave no previous totals",
       "singbox",
       {{kFailedSample, {0, 0, 0, 0, 0, false}},
        {singbox(0, 0, R"([{"id": "x", "rule": "block"}])"), {0, 0, 0, 0, 1, true}},
        {singbox(70, 90), {70, 90, 70, 90, 1, true}}}},
      {"blocked connections count once each",
       "singbox",
       {{singbox(1, 1, R"([{"id": "c1", "rule": "block"}])"), {1, 1, 0, 0, 1, true}},
        {singbox(2, 2, R"([{"id": "c1", "rule": "block"}])"), {2, 2, 1, 1, 1, true}},
        {singbox(3, 3, R"([{"id": "c1", "rule": "block"}, {"id": "c2", "chains": ["DNS-OUT"]}])"),
         {3, 3, 1, 1, 2, true}},
        {singbox(4, 4, R"([{"rule": "block"}, {"id": "c2", "chains": ["dns-out"]}])"),
         {4, 4, 1, 1, 2, true}},
        {singbox(5, 5, R"([{"id": "c3", "rule": "final", "chains": ["srv"]}])"),
         {5, 5, 1, 1, 2, true}},
        {kFailedSample, {5, 5, 0, 0, 2, false}}}},
      {"xray sums the servers and reports block bytes",
       "xray",
       {{R"({"stats": {"outbound": {"proxy": {"uplink": 100, "downlink": 200},)"
         R"( "direct": {"uplink": 50, "downlink": 50}, "block": {"uplink": 7, "downlink": 3}}}})",
         {100, 200, 0, 0, 10, true}},
        {R"({"stats": {"outbound": {"proxy": {"uplink": 160, "downlink": 230},)"
         R"( "direct": {"uplink": 5000, "downlink": 5000}, "block": {"uplink": 8, "downlink": 3}}}})",
         {160, 230, 60, 30, 11, true}}}},
  };
  for (const Script& script : scripts) {
    SCOPED_TRACE(script.name);
    monitor_->start(script.core);
    EXPECT_EQ(monitor_->get(), TrafficStats{});
    for (size_t i = 0; i < script.steps.size(); ++i) {
      SCOPED_TRACE(i);
      controller_.push(script.steps[i].reply);
      EXPECT_STATS(*monitor_, script.steps[i].want);
    }
    whileSamplerParked([&] { monitor_->stop(); });
  }
}

TEST_F(TrafficMonitorTest, BlockedCountStartsAfreshAfterEachStart) {
  const std::string c1 = singbox(10, 10, R"([{"id": "c1", "rule": "block"}])");
  const std::string c2 = singbox(20, 20, R"([{"id": "c2", "rule": "block"}])");
  monitor_->start("singbox");
  controller_.push(c1);
  EXPECT_STATS(*monitor_, {10, 10, 0, 0, 1, true});
  controller_.push(c2);
  EXPECT_STATS(*monitor_, {20, 20, 10, 10, 2, true});

  whileSamplerParked([&] { monitor_->start("singbox"); });  // no Stop in between
  EXPECT_EQ(monitor_->get(), TrafficStats{});
  controller_.push(c2);
  EXPECT_STATS(*monitor_, {20, 20, 0, 0, 1, true});
}

TEST_F(TrafficMonitorTest, StopKeepsTotalsAndIsHarmlessTwice) {
  monitor_->start("singbox");
  controller_.push(singbox(100, 1000, R"([{"id": "c1", "rule": "block"}])"));
  controller_.push(singbox(150, 1600, R"([{"id": "c1", "rule": "block"}])"));
  EXPECT_STATS(*monitor_, {150, 1600, 50, 600, 1, true});

  monitor_->stop();
  const TrafficStats stopped{150, 1600, 0, 0, 1, false};
  EXPECT_EQ(monitor_->get(), stopped);
  monitor_->stop();
  EXPECT_EQ(monitor_->get(), stopped);
}

TEST(TrafficMonitor, NeverStartedShowsZerosAndStopsQuietly) {
  trafficMonitor never(test::freeLoopbackPort(), kSampleEvery);
  EXPECT_EQ(never.get(), TrafficStats{});
  never.stop();
  never.stop();
  EXPECT_EQ(never.get(), TrafficStats{});
}

TEST(TrafficMonitor, DestructionEndsAWaitingSamplerWithoutWaitingForItsTick) {
  // With an interval of an hour the test would hang if the sampler only noticed the stop
  // at its next tick.
  auto m = std::make_unique<trafficMonitor>(test::freeLoopbackPort(), std::chrono::hours(1));
  m->start("singbox");
  m->stop();
  m->start("xray");
  m.reset();
  SUCCEED();
}

TEST(TrafficMonitor, StatsEncodeInDeclaredKeyOrder) {
  EXPECT_EQ(encodeJson(toJson(TrafficStats{1, 2, 3, 4, 5, true})),
            R"({"up":1,"down":2,"up_speed":3,"down_speed":4,"blocked_count":5,"alive":true})");
  EXPECT_EQ(encodeJson(toJson(TrafficStats{})),
            R"({"up":0,"down":0,"up_speed":0,"down_speed":0,"blocked_count":0,"alive":false})");
}

// Starts a stand-in core in the sing-box style on fresh ports (retried when a port was
// taken meanwhile); `control` and `proxy` receive the ports.
std::unique_ptr<test::StandinCore> startStandin(int& control, int& proxy,
                                                const test::StandinCore::Env& env = {}) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    proxy = test::freeLoopbackPort();
    control = test::freeLoopbackPort();
    auto core = test::StandinCore::start(test::singboxStyleConfig(proxy, control), env);
    if (core && core->waitListening(control) && core->waitListening(proxy)) return core;
  }
  return nullptr;
}

// Start, Stop and Get from several threads while samplers come and go: the monitor must
// stay consistent (ThreadSanitizer watches the locking) and end cleanly. The core is the
// stand-in program, so the only threads in this process are the monitor's and the test's.
TEST(TrafficMonitor, ConcurrentStartStopAndGet) {
  int control = 0;
  int proxy = 0;
  auto core =
      startStandin(control, proxy,
                   {{"QUILLNET_STANDIN_CONNECTIONS",
                     R"([{"id": "b0", "rule": "block"}, {"id": "b1", "rule": "block"},)"
                     R"( {"id": "b2", "chains": ["block"]}, {"id": "p", "rule": "final"}])"}});
  ASSERT_TRUE(core);

  trafficMonitor monitor(control, 1ms);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40 && !stop; ++i) {
        if ((i + t) % 4 == 0) monitor.stop();
        if ((i + t) % 4 == 1) monitor.start(i % 2 ? "singbox" : "xray");
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      TrafficStats s = monitor.get();
      // No interleaving may produce values that no single sampler could.
      EXPECT_GE(s.Up, 0);
      EXPECT_LE(s.BlockedCount, 3);
      if (!s.Alive) {
        EXPECT_EQ(s.UpSpeed, 0);
        EXPECT_EQ(s.DownSpeed, 0);
      }
      std::this_thread::yield();
    }
  });
  for (size_t i = 0; i + 1 < threads.size(); ++i) threads[i].join();
  stop = true;
  threads.back().join();

  // Whatever the last call was, a final Start samples again and counts the three blocked.
  monitor.start("singbox");
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!monitor.get().Alive && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  const TrafficStats s = monitor.get();
  EXPECT_TRUE(s.Alive);
  EXPECT_EQ(s.BlockedCount, 3);
}

// The whole path: the stand-in core proxies a page, and the monitor sees its counters move.
TEST(TrafficMonitor, FollowsTheStandinCoresCounters) {
  TestHttpServer page;
  page.server().Get("/page", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(20000, 'p'), "text/plain");
  });
  ASSERT_TRUE(page.start());

  int controlPort = 0;
  int proxyPort = 0;
  auto core = startStandin(controlPort, proxyPort);
  ASSERT_TRUE(core);

  trafficMonitor monitor(controlPort, kSampleEvery);
  monitor.start("singbox");
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!monitor.get().Alive && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(monitor.get().Alive);
  EXPECT_EQ(monitor.get().Down, 0);

  HttpClientOptions o;
  o.proxy = "http://127.0.0.1:" + std::to_string(proxyPort);
  o.timeout = 10s;
  auto reply = HttpClient(o).get(page.url("/page"));
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  ASSERT_EQ(reply->body.size(), 20000u);

  while (monitor.get().Down <= 20000 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  const TrafficStats s = monitor.get();
  EXPECT_GT(s.Down, 20000);
  EXPECT_GT(s.Up, 0);
  EXPECT_TRUE(s.Alive);

  monitor.stop();
  EXPECT_FALSE(monitor.get().Alive);
}

}  // namespace
}  // namespace quillnet
