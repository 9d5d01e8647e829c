// The walk over the service's base addresses, against local stand-ins for the service.
#include "service/cascade.h"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/fake_service.h"

namespace quillnet {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;
using test::FakeService;

constexpr const char* kPath = "/api/op";
// A request to this address is formed and sent but fails in transport, which is why the case that
// ends on it expects ErrorKind::kNetwork rather than an HTTP status.
const std::string kRefused = "http://127.0.0.1:1";  // nothing listens there
// joinServiceUrl rejects this scheme, so the builder returns an error and no request is sent; the
// cases expect that error's text with ErrorKind::kGeneric.
const std::string kUnformed = "ftp://nowhere";      // forms no request

// One of the three bases a case walks: the preferred one, then two built-in ones.
struct Stand {
  // The kind decides what Walk puts in a slot: a live fake service's address, the refused address,
  // the unformed one, or an empty string.
  enum Kind { kReply, kRefusedBase, kUnformedBase, kNoBase } kind = kReply;
  FakeReply reply;
};
Stand answers(int status, std::string body = "{}") {
  return {Stand::kReply, {status, std::move(body)}};
}
const Stand refused{Stand::kRefusedBase, {}};
const Stand unformed{Stand::kUnformedBase, {}};
const Stand none{Stand::kNoBase, {}};

// The first timeout is the one a plain walk uses: the download test sets it to 200ms and a 600ms
// reply then times out.
ServiceTimeouts fast() {
  return {1500ms, 3000ms, 1000ms};
}

// bases[0] is passed to walkCascade as the preferred base, and bases[1] and bases[2] become the
// client's endpoints. A slot that is not kReply keeps an unregistered FakeService, so asked()
// reports false for it.
struct Walk {
  std::array<FakeService, 3> services;
  std::array<std::string, 3> bases;

  explicit Walk(const std::array<Stand, 3>& stands) {
    for (size_t i = 0; i < stands.size(); ++i) {
      switch (stands[i].kind) {
        case Stand::kReply:
          // The reply is registered on kPath before the address is read, so the first request
          // already finds it.
          services[i].on(kPath, stands[i].reply);
          bases[i] = services[i].base();
          break;
        case Stand::kRefusedBase:
          bases[i] = kRefused;
          break;
        case Stand::kUnformedBase:
          bases[i] = kUnformed;
          break;
        case Stand::kNoBase:
          // The "no base at all" cases show that empty bases count as absent: with three of them
          // the walk fails with "no service address to try".
          bases[i] = "";
          break;
      }
    }
  }

  ServiceClient client(ServiceTimeouts timeouts = fast()) const {
    Settings s = defaultSettings();
    // Only the two later bases go into the endpoints. The order test shows the walk tries the
    // preferred base first and then these, in order.
    s.endpoints = {bases[1], bases[2]};
    return ServiceClient(s, timeouts);
  }

  Result<HttpResponse> run(const ReplyVerdict& verdict, const CascadeOptions& options = {},
                           const RequestBuilder& build = builder()) const {
    return walkCascade(client(), "", bases[0], build, verdict, options);
  }

  // A failed join is returned as the builder's own error. That is how an unformed base yields no
  // request, and how its parse message reaches the walk's result.
  static RequestBuilder builder() {
    return [](const std::string& base) -> Result<HttpRequest> {
      auto url = joinServiceUrl(base, kPath);
      if (!url) return fail(url.error());
      HttpRequest r;
      r.url = *url;
      return r;
    };
  }

  // "{0}", "{1}", "{2}" in `text` become the bases.
  std::string fill(std::string text) const {
    for (size_t i = 0; i < bases.size(); ++i) {
      const std::string key = "{" + std::to_string(i) + "}";
      // The replacement length of 3 fits "{i}" only for one-digit i, which holds for three bases.
      // For example, "{1}: HTTP 502" becomes the second service's address followed by ": HTTP
      // 502".
      for (size_t p; (p = text.find(key)) != std::string::npos;) text.replace(p, 3, bases[i]);
    }
    return text;
  }

  std::array<bool, 3> asked() const {
    // A slot counts as asked only if its fake service got a request on kPath, so refused, unformed
    // and empty slots always read false.
    return {services[0].hits(kPath) > 0, services[1].hits(kPath) > 0, services[2].hits(kPath) > 0};
  }
};

TEST(WalkCascade, StopsWhereTheVerdictTakesAndReportsWhyNot) {
  CascadeOptions named;
  named.nameBaseInRefusals = true;
  CascadeOptions withNothingSent;
  // The cases show this error replaces both "no service address to try" and the last builder
  // error, but only when no request went out at all.
  withNothingSent.whenNothingSent = Error("nothing to ask", ErrorKind::kNotFound);
  // A reply is taken when its body is "take".
  const ReplyVerdict byBody = [](const HttpResponse& r) {
    return r.body == "take" ? CascadeStep::kTake : CascadeStep::kNext;
  };

  struct Case {
    const char* name;
    std::array<Stand, 3> stands;
    ReplyVerdict verdict;
    CascadeOptions options;
    std::array<bool, 3> asked;
    // 0 is a sentinel, since no taken reply has that status.
    long takenStatus;   // 0: the walk fails
    std::string error;  // with "{i}" for base i; "…" for a text of the HTTP client
    ErrorKind kind;
  };
  // As a trace of the first case: base 0 answers 500, which is not taken, so the walk moves on;
  // base 1 answers 201 and is taken, and base 2 is never asked.
  const Case cases[] = {
      {"the first 2xx is taken, later bases are not asked",
       {answers(500), answers(201), answers(200)},
       takeSuccess,
       {},
       {true, true, false},
       201,
       "",
       {}},
      {"3xx and 4xx are not successes",
       {answers(304), answers(404), answers(299)},
       takeSuccess,
       {},
       {true, true, true},
       299,
       "",
       {}},
      {"a given set of statuses",
       {answers(200), answers(404), answers(200)},
       takeStatuses({404, 403}),
       {},
       {true, true, false},
       404,
       "",
       {}},
      {"the verdict may look at the body",
       {answers(200, "no"), answers(200, "take"), answers(200)},
       byBody,
       {},
       {true, true, false},
       200,
       "",
       {}},
      {"a refused base is passed over",
       {refused, answers(200), none},
       takeSuccess,
       {},
       {false, true, false},
       200,
       "",
       {}},
      {"every reply refused: the last status",
       {answers(200), answers(500), answers(503)},
       takeStatuses({204}),
       {},
       {true, true, true},
       0,
       "HTTP 503",
       ErrorKind::kHttpStatus},
      {"the refusal may name its base",
       {answers(500), answers(502), none},
       takeSuccess,
       named,
       {true, true, false},
       0,
       "{1}: HTTP 502",
       ErrorKind::kHttpStatus},
      {"a transport failure last: that failure",
       {answers(500), answers(500), refused},
       takeSuccess,
       {},
       {true, true, false},
       0,
       "…",
       ErrorKind::kNetwork},
      {"a base forming no request is skipped and leaves no error",
       {answers(500), unformed, unformed},
       takeSuccess,
       {},
       {true, false, false},
       0,
       "HTTP 500",
       ErrorKind::kHttpStatus},
      {"no request formed: the last builder error",
       {unformed, unformed, none},
       takeSuccess,
       {},
       {false, false, false},
       0,
       R"(parse "ftp://nowhere": not an http(s) base URL)",
       ErrorKind::kGeneric},
      {"no request formed, with an error for that case",
       {unformed, none, unformed},
       takeSuccess,
       withNothingSent,
       {false, false, false},
       0,
       "nothing to ask",
       ErrorKind::kNotFound},
      {"no base at all",
       {none, none, none},
       takeSuccess,
       {},
       {false, false, false},
       0,
       "no service address to try",
       ErrorKind::kNotFound},
      {"no base at all, with an error for that case",
       {none, none, none},
       takeSuccess,
       withNothingSent,
       {false, false, false},
       0,
       "nothing to ask",
       ErrorKind::kNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Walk walk(c.stands);
    auto got = walk.run(c.verdict, c.options);
    EXPECT_EQ(walk.asked(), c.asked);
    if (c.takenStatus != 0) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->status, c.takenStatus);
      continue;
    }
    ASSERT_FALSE(got.has_value()) << got->status;
    // "…" marks a message that comes from the HTTP client, so only the kind is checked for it.
    if (c.error != "…") {
      EXPECT_EQ(got.error().message(), walk.fill(c.error));
    }
    EXPECT_EQ(got.error().kind(), c.kind) << got.error().message();
  }
}

TEST(WalkCascade, BasesAreWalkedInCandidateOrderWithTheirOwnAddress) {
  // Every base answers 500, so none is taken and all three are built and asked exactly once.
  Walk walk({answers(500), answers(500), answers(500)});
  std::vector<std::string> built;
  RequestBuilder recording = [&](const std::string& base) {
    built.push_back(base);
    return Walk::builder()(base);
  };
  auto got = walk.run(takeSuccess, {}, recording);
  ASSERT_FALSE(got.has_value());
  const std::vector<std::string> want(walk.bases.begin(), walk.bases.end());
  EXPECT_EQ(built, want);
  for (const auto& s : walk.services) EXPECT_EQ(s.hits(kPath), 1u);
}

TEST(WalkCascade, ACanceledAttemptEndsTheWalk) {
  Walk walk({answers(500), answers(200), answers(200)});
  int calls = 0;
  RequestBuilder stopped = [&](const std::string& base) -> Result<HttpRequest> {
    // Cancelling on the second build stops the walk at once. The third base is never built, and
    // the second service gets no request because its request was never formed.
    if (++calls == 2) return fail("stopped", ErrorKind::kCanceled);
    return Walk::builder()(base);
  };
  auto got = walk.run(takeSuccess, {}, stopped);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), ErrorKind::kCanceled);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(walk.asked(), (std::array<bool, 3>{true, false, false}));
}

TEST(WalkCascade, DownloadsUseTheLongerTimeout) {
  FakeReply slow{200, "late"};
  // The 600ms delay lies between the two timeouts used below, 200ms and 5000ms, so only the
  // download option decides whether the reply arrives in time.
  slow.delay = 600ms;
  Walk walk({answers(200), none, none});
  // This registers kPath again on the same service; the test expects the body "late", so the later
  // registration is the one served.
  walk.services[0].on(kPath, slow);
  const ServiceTimeouts t{200ms, 5000ms, 1000ms};
  CascadeOptions download;
  download.download = true;

  // No options are passed here, so the plain API timeout applies and the slow reply times out.
  auto api = walkCascade(walk.client(t), "", walk.bases[0], Walk::builder(), takeSuccess);
  ASSERT_FALSE(api.has_value());
  EXPECT_EQ(api.error().kind(), ErrorKind::kTimeout) << api.error().message();

  auto dl = walkCascade(walk.client(t), "", walk.bases[0], Walk::builder(), takeSuccess, download);
  ASSERT_TRUE(dl.has_value()) << dl.error().message();
  EXPECT_EQ(dl->body, "late");
}

}  // namespace
}  // namespace quillnet
