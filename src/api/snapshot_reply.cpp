// The snapshot every route that changes something replies with, and "/api/state" gives.

#include <utility>

#include "api/routes.h"
#include "app/desktop_app.h"

namespace quillnet {

ApiReply snapshotReply(desktopApp& app, const ApiRequest& req) {
  auto text = app.snapshotReply(req.queryParam("since"), req.acceptsGzip);
  ApiReply reply = ApiReply::jsonText(std::move(text.body));
  // The form depends on the request's Accept-Encoding, whichever form this one is.
  reply.headers.emplace_back("Vary", "Accept-Encoding");
  if (text.gzip) reply.headers.emplace_back("Content-Encoding", "gzip");
  return reply;
}

}  // namespace quillnet
