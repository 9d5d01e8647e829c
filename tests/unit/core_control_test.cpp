#include "tunnel/core_control.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/standin_core/standin_process.h"
#include "fixtures/test_http_server.h"
#include "util/http_client.h"

namespace quillnet {
namespace {

using test::TestHttpServer;

// A controller that answers every request with one programmed reply and records it.
class FakeController {
 public:
  // Routes are registered before start() so the server never runs without them. started_ keeps the
  // outcome, and every test asserts it before sending anything.
  FakeController(int status, std::string body) : status_(status), body_(std::move(body)) {
    // The handler captures this and reads status_ and body_ on server threads, which is why
    // server_ is declared after them and destroyed first.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      server_.record(req);
      res.status = status_;
      // An empty body sets no content, so a 204 reply carries only its status.
      if (!body_.empty()) res.set_content(body_, "application/json");
    };
    // The ".*" pattern matches any path, so whatever target the client builds is answered and
    // recorded rather than rejected with a 404 before the tests can see it.
    server_.server().Get(".*", handler);
    server_.server().Put(".*", handler);
    server_.server().Delete(".*", handler);
    started_ = server_.start();
  }
  bool started() const { return started_; }
  int port() const { return server_.port(); }
  std::vector<test::SeenRequest> seen() const { return server_.seen(); }

 private:
  int status_;
  std::string body_;
  bool started_ = false;
  TestHttpServer server_;  // last: its threads stop before the state they use goes
};

// --- clashSwitchProxy ---------------------------------------------------------------------

TEST(ClashSwitchProxy, SuccessIsAnyTwoHundredStatus) {
  struct Case {
    int status;
    bool accepted;
  };
  // The table includes the edges of the 2xx range: 299 is still accepted, while 302 is refused
  // like 400, 404 and 500. Each case gets a new controller, so exactly one recorded request is
  // expected per case.
  for (const Case& c : {Case{204, true}, Case{200, true}, Case{299, true}, Case{404, false},
                        Case{400, false}, Case{500, false}, Case{302, false}}) {
    SCOPED_TRACE(c.status);
    FakeController controller(c.status, "");
    ASSERT_TRUE(controller.started());
    EXPECT_EQ(clashSwitchProxy("Quillnet", "srv-b", controller.port()), c.accepted);
    const auto seen = controller.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "PUT");
    EXPECT_EQ(seen[0].target, "/proxies/Quillnet");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    // The server tag travels only in the JSON body, under "name". The selector tag goes in the
    // path.
    EXPECT_EQ(seen[0].body, R"({"name":"srv-b"})");
  }
}

// An empty server tag makes the call fail before any request is made, so the controller records
// nothing.
TEST(ClashSwitchProxy, EmptyServerTagSendsNothing) {
  FakeController controller(204, "");
  ASSERT_TRUE(controller.started());
  EXPECT_FALSE(clashSwitchProxy("Quillnet", "", controller.port()));
  EXPECT_TRUE(controller.seen().empty());
}

// The selector tag is percent-escaped as a single path segment: the space becomes %20 and the
// slash becomes %2F, so it cannot split the path. The server tag is JSON-escaped in the body,
// where only the quote is escaped and the Cyrillic text passes through unchanged.
TEST(ClashSwitchProxy, SelectorTagIsOneEscapedPathSegment) {
  FakeController controller(204, "");
  ASSERT_TRUE(controller.started());
  EXPECT_TRUE(clashSwitchProxy("a b/c", "Сервер \"1\"", controller.port()));
  const auto seen = controller.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/proxies/a%20b%2Fc");
  EXPECT_EQ(seen[0].body, R"({"name":"Сервер \"1\""})");
}

// freeLoopbackPort yields a port with no listener, so the connection fails and the call reports
// false.
TEST(ClashSwitchProxy, NoControllerListeningFails) {
  EXPECT_FALSE(clashSwitchProxy("Quillnet", "srv-a", test::freeLoopbackPort()));
}

// --- clashCloseConnections ----------------------------------------------------------------

TEST(ClashCloseConnections, SendsDeleteAndIgnoresTheOutcome) {
  // A 500 with a body shows that the reply is neither checked nor reported. Only the request's
  // shape is asserted.
  FakeController controller(500, "oops");
  ASSERT_TRUE(controller.started());
  clashCloseConnections(controller.port());
  const auto seen = controller.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "DELETE");
  EXPECT_EQ(seen[0].target, "/connections");

  clashCloseConnections(test::freeLoopbackPort());  // nothing listens: no effect, no hang
}

// --- readCoreTotals, sing-box -----------------------------------------------------------

TEST(ReadCoreTotalsSingbox, BlockedConnectionsAreCountedByIdOnce) {
  // connections is raw JSON text that is spliced into the reply after the "connections" key.
  struct Case {
    const char* name;
    std::string connections;
    std::set<std::string> seen;  // IDs expected in the set afterwards
  };
  // These cases pin down the blocked rules. A rule that contains "block" in any case counts, and
  // so does a chain element equal to "block" or "dns-out" in any case. An element that merely
  // contains one of them does not count. Entries without a string id, or with an empty one, are
  // skipped. Non-object entries, non-string rules, non-array chains and non-string chain elements
  // are ignored: id "10" has rule 1 and chains given as the string "block", so it is not counted.
  // A null list counts nothing.
  const std::vector<Case> cases = {
      {"rule naming block",
       R"([{"id": "1", "rule": "rule_set=ads => block", "chains": []}])",
       {"1"}},
      {"rule containing block in capitals",
       R"([{"id": "2", "rule": "AdBlock", "chains": []}])",
       {"2"}},
      {"block chain", R"([{"id": "3", "rule": "final", "chains": ["block"]}])", {"3"}},
      {"dns-out chain in capitals",
       R"([{"id": "4", "rule": "final", "chains": ["DNS-OUT"]}])",
       {"4"}},
      {"block later in the chain", R"([{"id": "5", "chains": ["x", "Block"]}])", {"5"}},
      {"proxied connection",
       R"([{"id": "6", "rule": "final", "chains": ["srv-a", "Quillnet"]}])",
       {}},
      {"chain merely containing block",
       R"([{"id": "7", "chains": ["blocker", "dns-output"]}])",
       {}},
      {"no id", R"([{"rule": "block", "chains": ["block"]}])", {}},
      {"empty id", R"([{"id": "", "rule": "block"}])", {}},
      {"same id twice",
       R"([{"id": "8", "rule": "block"}, {"id": "8", "chains": ["block"]}])",
       {"8"}},
      {"odd shapes skipped",
       R"([7, "x", {"id": 9, "rule": "block"}, {"id": "10", "rule": 1, "chains": "block"},)"
       R"( {"id": "11", "chains": [1, "dns-out"]}])",
       {"11"}},
      {"no connections list", "null", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeController controller(
        200,
        R"({"uploadTotal": 1200, "downloadTotal": 3400, "connections": )" + c.connections + "}");
    ASSERT_TRUE(controller.started());
    // Each case uses a fresh empty set, so the expected blocked count equals the number of IDs the
    // set holds afterwards.
    std::set<std::string> seenBlocked;
    auto totals = readCoreTotals("singbox", &seenBlocked, controller.port());
    ASSERT_TRUE(totals.has_value()) << totals.error().message();
    EXPECT_EQ(*totals, (CoreTotals{1200, 3400, static_cast<int64_t>(c.seen.size())}));
    EXPECT_EQ(seenBlocked, c.seen);
    ASSERT_EQ(controller.seen().size(), 1u);
    EXPECT_EQ(controller.seen()[0].method, "GET");
    EXPECT_EQ(controller.seen()[0].target, "/connections");
  }
}

// Ten reads of the same blocked connection add "b1" only once. blocked stays 2, the size of the
// whole set including the pre-existing "earlier", not the number of blocked entries in this reply.
TEST(ReadCoreTotalsSingbox, SeenSetAccumulatesAcrossSamples) {
  FakeController controller(
      200,
      R"({"uploadTotal": 5, "downloadTotal": 6, "connections": [{"id": "b1", "rule": "block"}]})");
  ASSERT_TRUE(controller.started());
  std::set<std::string> seenBlocked = {"earlier"};
  for (int i = 0; i < 10; ++i) {
    auto totals = readCoreTotals("singbox", &seenBlocked, controller.port());
    ASSERT_TRUE(totals.has_value());
    EXPECT_EQ(totals->blocked, 2);
  }
  EXPECT_EQ(seenBlocked, (std::set<std::string>{"earlier", "b1"}));
}

// With a null set, blocked is 0 even though the entry would qualify. Any core name other than
// "xray" takes the sing-box path.
TEST(ReadCoreTotalsSingbox, WithoutASetBlockedIsZero) {
  FakeController controller(
      200,
      R"({"uploadTotal": 5, "downloadTotal": 6, "connections": [{"id": "b1", "rule": "block"}]})");
  ASSERT_TRUE(controller.started());
  auto totals = readCoreTotals("anything but xray", nullptr, controller.port());
  ASSERT_TRUE(totals.has_value());
  EXPECT_EQ(*totals, (CoreTotals{5, 6, 0}));
}

// A 503 whose body parses still yields totals, so the status is not consulted. Missing connections
// add nothing.
TEST(ReadCoreTotalsSingbox, ReplyIsDecodedWhateverItsStatus) {
  FakeController controller(503, R"({"uploadTotal": 1, "downloadTotal": 2})");
  ASSERT_TRUE(controller.started());
  auto totals = readCoreTotals("singbox", nullptr, controller.port());
  ASSERT_TRUE(totals.has_value());
  EXPECT_EQ(*totals, (CoreTotals{1, 2, 0}));
}

// For both cores, an empty body, non-JSON, truncated JSON and a top-level array are all
// kMalformed, while a port with no listener is kNetwork.
TEST(ReadCoreTotals, UndecodableRepliesAndDeadControllersAreErrors) {
  for (const char* core : {"singbox", "xray"}) {
    SCOPED_TRACE(core);
    for (const char* body : {"", "not json", "{\"uploadTotal\": 1", "[1, 2]"}) {
      SCOPED_TRACE(body);
      FakeController controller(200, body);
      ASSERT_TRUE(controller.started());
      std::set<std::string> seenBlocked;
      auto totals = readCoreTotals(core, &seenBlocked, controller.port());
      ASSERT_FALSE(totals.has_value());
      EXPECT_TRUE(totals.error().is(ErrorKind::kMalformed)) << totals.error().message();
    }
    auto totals = readCoreTotals(core, nullptr, test::freeLoopbackPort());
    ASSERT_FALSE(totals.has_value());
    EXPECT_TRUE(totals.error().is(ErrorKind::kNetwork)) << totals.error().message();
  }
}

// --- readCoreTotals, Xray -----------------------------------------------------------------

TEST(ReadCoreTotalsXray, DirectIsSkippedAndBlockIsTheBlockedCount) {
  struct Case {
    const char* name;
    std::string outbound;
    CoreTotals want;
  };
  const std::vector<Case> cases = {
      {"proxy, direct and block",
       R"({"proxy": {"uplink": 100, "downlink": 200}, "direct": {"uplink": 50, "downlink": 50},)"
       R"( "block": {"uplink": 7, "downlink": 3}})",
       {100, 200, 10}},
      {"several servers add up",
       R"({"de-1": {"uplink": 1, "downlink": 2}, "nl-1": {"uplink": 10, "downlink": 20},)"
       R"( "metrics_out": {"uplink": 100, "downlink": 200}})",
       {111, 222, 0}},
      {"missing counters count as zero",
       R"({"de-1": {"uplink": 5}, "block": {"downlink": 4}, "odd": 3})",
       {5, 0, 4}},
      {"empty map", "{}", {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeController controller(200, R"({"stats": {"outbound": )" + c.outbound + "}}");
    ASSERT_TRUE(controller.started());
    // The set already holds one ID, yet the expected blocked values ignore its size: on the Xray
    // path blocked comes from the counters alone.
    std::set<std::string> seenBlocked = {"ignored"};
    auto totals = readCoreTotals("xray", &seenBlocked, controller.port());
    ASSERT_TRUE(totals.has_value()) << totals.error().message();
    EXPECT_EQ(*totals, c.want);
    ASSERT_EQ(controller.seen().size(), 1u);
    // Xray totals are read from /debug/vars, not /connections.
    EXPECT_EQ(controller.seen()[0].target, "/debug/vars");
  }
}

// A reply without a stats object, or without an outbound map inside it, gives all-zero totals
// rather than an error.
TEST(ReadCoreTotalsXray, ReplyWithoutStatsIsAllZero) {
  for (const char* body : {"{}", R"({"stats": 1})", R"({"stats": {"inbound": {}}})"}) {
    SCOPED_TRACE(body);
    FakeController controller(200, body);
    ASSERT_TRUE(controller.started());
    auto totals = readCoreTotals("xray", nullptr, controller.port());
    ASSERT_TRUE(totals.has_value());
    EXPECT_EQ(*totals, (CoreTotals{}));
  }
}

// --- against the stand-in core program ----------------------------------------------------

class StandinCoreTest : public ::testing::Test {
 protected:
  // The page is 5000 bytes, so a proxied fetch must push the down counter past 5000 once headers
  // are added.
  void SetUp() override {
    page_.server().Get("/page", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(5000, 'x'), "text/plain");
    });
    ASSERT_TRUE(page_.start());
  }

  // Starts a stand-in on fresh ports; a port taken meanwhile by someone else makes the
  // program fail at once, and then another set of ports is tried.
  std::unique_ptr<test::StandinCore> startCore(bool xray, const test::StandinCore::Env& env = {}) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      proxyPort_ = test::freeLoopbackPort();
      controlPort_ = test::freeLoopbackPort();
      // The Xray-style config is given one more freshly chosen port besides the proxy and control
      // ports.
      const std::string config =
          xray ? test::xrayStyleConfig(proxyPort_, test::freeLoopbackPort(), controlPort_)
               : test::singboxStyleConfig(proxyPort_, controlPort_);
      auto core = test::StandinCore::start(config, env);
      if (core && core->waitListening(controlPort_) && core->waitListening(proxyPort_)) {
        return core;
      }
    }
    // After five failed attempts this returns null, and each test asserts on that.
    return nullptr;
  }

  // The stand-in counts relayed bytes only after passing them on, so the client can hold
  // the whole reply a moment before the counters show it. Reads the totals until more than
  // `down` bytes came back (and some went out), or until a deadline passes.
  Result<CoreTotals> totalsOnceMoreThan(const std::string& core, int64_t down,
                                        std::set<std::string>* seenBlocked = nullptr) {
    // An error is returned at once. On timeout the last totals are returned as they stand, so the
    // caller's assertions show the numbers that were reached.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      auto totals = readCoreTotals(core, seenBlocked, controlPort_);
      if (!totals || (totals->down > down && totals->up > 0) ||
          std::chrono::steady_clock::now() > deadline) {
        return totals;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  Result<HttpResponse> fetchThroughProxy() {
    HttpClientOptions o;
    o.proxy = "http://127.0.0.1:" + std::to_string(proxyPort_);
    o.timeout = std::chrono::seconds(10);
    return HttpClient(o).get(page_.url("/page"));
  }

  TestHttpServer page_;
  int proxyPort_ = 0;
  int controlPort_ = 0;
};

TEST_F(StandinCoreTest, SingboxCountersMoveWithTrafficThroughTheProxy) {
  auto core = startCore(false);
  ASSERT_TRUE(core);
  std::set<std::string> seenBlocked;
  auto before = readCoreTotals("singbox", &seenBlocked, controlPort_);
  ASSERT_TRUE(before.has_value()) << before.error().message();
  EXPECT_EQ(*before, (CoreTotals{0, 0, 0}));

  auto page = fetchThroughProxy();
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->body, std::string(5000, 'x'));

  auto after = totalsOnceMoreThan("singbox", 5000, &seenBlocked);
  ASSERT_TRUE(after.has_value()) << after.error().message();
  EXPECT_GT(after->up, 0);       // the request went out
  EXPECT_GT(after->down, 5000);  // the reply came back, headers and all
  EXPECT_EQ(after->blocked, 0);
}

TEST_F(StandinCoreTest, SingboxSwitchesOnlyToKnownSelectorsAndServers) {
  auto core = startCore(false);
  ASSERT_TRUE(core);
  EXPECT_TRUE(clashSwitchProxy(kSelectorTag, "srv-b", controlPort_));
  EXPECT_FALSE(clashSwitchProxy("Other", "srv-b", controlPort_));
  EXPECT_FALSE(clashSwitchProxy(kSelectorTag, "no-such-server", controlPort_));
  clashCloseConnections(controlPort_);

  HttpClientOptions o;
  // noProxy makes the read-back request go straight to the controller port.
  o.noProxy = true;
  auto selector =
      HttpClient(o).get("http://127.0.0.1:" + std::to_string(controlPort_) + "/proxies/Quillnet");
  ASSERT_TRUE(selector.has_value());
  EXPECT_NE(selector->body.find(R"("now":"srv-b")"), std::string::npos) << selector->body;
}

TEST_F(StandinCoreTest, SingboxRefusingSwitchesAndReportingBlockedConnections) {
  auto core = startCore(
      false, {{"QUILLNET_STANDIN_REFUSE_SWITCH", "1"},
              {"QUILLNET_STANDIN_CONNECTIONS", R"([{"id": "ad-1", "rule": "rule_set=ads => block",)"
                                               R"( "chains": ["block"]}])"}});
  ASSERT_TRUE(core);
  EXPECT_FALSE(clashSwitchProxy(kSelectorTag, "srv-b", controlPort_));
  std::set<std::string> seenBlocked;
  auto totals = readCoreTotals("singbox", &seenBlocked, controlPort_);
  ASSERT_TRUE(totals.has_value()) << totals.error().message();
  EXPECT_EQ(totals->blocked, 1);
  EXPECT_EQ(seenBlocked, (std::set<std::string>{"ad-1"}));
}

// This is the same traffic check as for sing-box but through the Xray controller, with no blocked
// set.
TEST_F(StandinCoreTest, XrayCountersMoveWithTrafficThroughTheProxy) {
  auto core = startCore(true);
  ASSERT_TRUE(core);
  auto before = readCoreTotals("xray", nullptr, controlPort_);
  ASSERT_TRUE(before.has_value()) << before.error().message();
  EXPECT_EQ(*before, (CoreTotals{0, 0, 0}));

  auto page = fetchThroughProxy();
  ASSERT_TRUE(page.has_value()) << page.error().message();
  EXPECT_EQ(page->status, 200);

  auto after = totalsOnceMoreThan("xray", 5000);
  ASSERT_TRUE(after.has_value()) << after.error().message();
  EXPECT_GT(after->up, 0);
  EXPECT_GT(after->down, 5000);
  EXPECT_EQ(after->blocked, 0);
}

}  // namespace
}  // namespace quillnet
