#pragma once
// Asking the service which version of the program it offers on the user's channel.

#include <cstddef>
#include <stop_token>
#include <string>

#include "service/service_client.h"
#include "util/json.h"

namespace quillnet {

// At most this much of the version reply is read.
inline constexpr size_t kVersionReplyLimit = 65536;

struct UpdateInfo {
  bool Available = false;   // a newer version than the running one is offered
  std::string Current;      // the running version
  std::string Latest;       // the offered version; empty when no answer was usable
  std::string DownloadURL;  // reported only: the download goes through the mirrors
  std::string SHA256;       // expected SHA-256 of the new executable, hexadecimal
  std::string Sig;          // Ed25519 signature of the new executable, standard base64
};

// "available", "current", "latest", "download_url", then "sha256" and "sig" when set.
OrderedJson encodeUpdateInfo(const UpdateInfo& info);

// "/api/app/version" with "channel" and "hwid" in the query when they are not empty.
std::string versionRequestPath(const std::string& channel, const std::string& hwid);

// Never fails. Walks the candidates for `preferredBase` with GET versionRequestPath:
// transport errors, other statuses than 200 and replies that are not JSON objects go on to
// the next base; a reply without an entry for this build's platform ("windows" or
// "linux") ends the walk with nothing offered; an entry that does not decode goes on;
// the first that does fills the record, `Available` being its "available" and its
// "version" newer than the running one. Asking `stop` to stop ends the walk early.
UpdateInfo checkDesktopUpdateCh(const ServiceClient& client, const std::string& dataDir,
                                const std::string& preferredBase, const std::string& channel,
                                const std::string& hwid, std::stop_token stop = {});

}  // namespace quillnet
