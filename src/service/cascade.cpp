#include "service/cascade.h"

#include <algorithm>
#include <utility>

namespace quillnet {

CascadeStep takeSuccess(const HttpResponse& reply) {
  return reply.status >= 200 && reply.status <= 299 ? CascadeStep::kTake : CascadeStep::kNext;
}

ReplyVerdict takeStatuses(std::initializer_list<long> statuses) {
  return [set = std::vector<long>(statuses)](const HttpResponse& reply) {
    return std::find(set.begin(), set.end(), reply.status) != set.end() ? CascadeStep::kTake
                                                                        : CascadeStep::kNext;
  };
}

Result<HttpResponse> walkCascade(const ServiceClient& client, const std::string& dataDir,
                                 const std::string& preferredBase, const RequestBuilder& build,
                                 const ReplyVerdict& verdict, const CascadeOptions& options) {
  std::optional<Error> lastSent;   // the last failure of a request that went out
  std::optional<Error> lastBuild;  // the last base that formed no request
  for (const auto& base : client.candidates(dataDir, preferredBase)) {
    // The client reports a builder error like a transport one; this tells them apart.
    bool formed = false;
    RequestBuilder tracked = [&](const std::string& b) {
      auto req = build(b);
      formed = req.has_value();
      return req;
    };
    auto reply =
        options.download ? client.doDownloadReq(base, tracked) : client.doClientReq(base, tracked);
    if (!reply) {
      // A request stopped on purpose ends the walk: the next base would be stopped too.
      if (reply.error().is(ErrorKind::kCanceled)) return fail(reply.error());
      (formed ? lastSent : lastBuild) = reply.error();
      continue;
    }
    if (verdict(*reply) == CascadeStep::kTake) return std::move(*reply);
    std::string refusal = "HTTP " + std::to_string(reply->status);
    if (options.nameBaseInRefusals) refusal = base + ": " + refusal;
    lastSent = Error(std::move(refusal), ErrorKind::kHttpStatus);
  }
  if (lastSent) return fail(std::move(*lastSent));
  if (options.whenNothingSent) return fail(*options.whenNothingSent);
  if (lastBuild) return fail(std::move(*lastBuild));
  return fail("no service address to try", ErrorKind::kNotFound);
}

}  // namespace quillnet
