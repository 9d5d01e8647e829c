#pragma once
// The service's own download mirrors: every service base address in cascade order (the
// default API base first), one GET of base + path each, until one delivers a whole file.

#include <cstddef>
#include <stop_token>
#include <string>

#include "service/service_client.h"

namespace quillnet {

struct MirrorFetch {
  std::string path;        // "/download/core/NAME", "/download/linux", ...
  size_t minBytes = 0;     // a shorter body is refused like an error status
  size_t maxBytes = 0;     // bodies are cut here
  std::stop_token stop{};  // ends the walk early
};

// The body from the first mirror that answers 200 with at least `minBytes`. Otherwise the
// last failure: a transport error, "BASE: HTTP STATUS" with the base as listed, or "нет
// доступных зеркал" when no request could be formed at all. Requests carry the header
// "User-Agent: Quillnet-Desktop/VERSION" and nothing else of ours; the fixed-IP backup is
// asked under its named form through the pinned download client.
Result<std::string> fetchPathFromMirrors(const ServiceClient& service, const std::string& dataDir,
                                         const MirrorFetch& fetch);

}  // namespace quillnet
