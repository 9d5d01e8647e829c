#pragma once
// The walk every service operation makes over its base addresses: the preferred base, the
// stored backups, then the built-in ones (ServiceClient::candidates), one attempt each,
// until a reply is taken.

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "service/service_client.h"

namespace quillnet {

// What the walk does with one reply.
enum class CascadeStep {
  kTake,  // end the walk with this reply
  kNext,  // refuse it and try the next base
};

// Looks at one reply (any status) and says whether the walk ends with it.
using ReplyVerdict = std::function<CascadeStep(const HttpResponse&)>;

// Takes the first reply with a 2xx status.
CascadeStep takeSuccess(const HttpResponse& reply);
// Takes the first reply whose status is one of `statuses`.
ReplyVerdict takeStatuses(std::initializer_list<long> statuses);

struct CascadeOptions {
  // Use the download clients (long time-out) instead of the API ones.
  bool download = false;
  // A refused reply's error reads "<base>: HTTP <status>" (the base as walked) rather
  // than "HTTP <status>".
  bool nameBaseInRefusals = false;
  // The error when no request was sent at all: there was no base, or none of them formed
  // a request. Empty: the last builder error, or "no service address to try"
  // (ErrorKind::kNotFound) when there was no base.
  std::optional<Error> whenNothingSent;
};

// Tries the candidates for `preferredBase` in order with `build`, and returns the first
// reply `verdict` takes. Otherwise the last failure of a request that was sent: the
// transport error, or for a refused reply an error of kind ErrorKind::kHttpStatus
// ("HTTP <status>"). An attempt that fails with ErrorKind::kCanceled (a request whose stop
// token was asked to stop, or a builder that gives up) ends the walk with that error. A
// base for which `build` fails otherwise is skipped; its error only counts when no request
// was sent at all (CascadeOptions::whenNothingSent).
Result<HttpResponse> walkCascade(const ServiceClient& client, const std::string& dataDir,
                                 const std::string& preferredBase, const RequestBuilder& build,
                                 const ReplyVerdict& verdict, const CascadeOptions& options = {});

}  // namespace quillnet
