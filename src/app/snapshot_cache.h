#pragma once
// The parts of the snapshot that change rarely and weigh the most: the routing presets, the
// profile and the server list. With a large subscription they are most of every reply, and
// the page asks for the snapshot every second; so each is encoded once per version of its
// inputs and the text reused until an input changes.
//
// The inputs are shared immutable values (the state stores a new profile or preset list,
// never changes one in place), so their identity says whether they changed; the cache holds
// them, so an address is never reused for other content while it is the key.
//
// Every set of texts carries a revision that the page may send back to be told that it has
// them already. A revision is never given to two different sets in one run, and the first
// one of a run is drawn at random, so a page that kept one from an earlier run does not
// pass for up to date.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/app_config.h"
#include "core/presets.h"
#include "util/gzip.h"

namespace quillnet {

// One encoded part, with its compressed form made when a reply first asks for it (a client
// that never accepts gzip never pays for it); a new version of the part is a new object.
class SnapshotPart {
 public:
  explicit SnapshotPart(std::string text) : text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  // Made once, by the first caller; callers meanwhile wait for it.
  const DeflatedText& deflated() const;

 private:
  std::string text_;
  mutable std::once_flag deflateOnce_;
  mutable DeflatedText deflated_;
};

struct SnapshotTexts {
  uint64_t revision = 0;
  // Never null.
  std::shared_ptr<const SnapshotPart> presets;  // "presets" of the snapshot, encoded
  std::shared_ptr<const SnapshotPart> profile;  // "profile"
  std::shared_ptr<const SnapshotPart> servers;  // "servers"
};

class SnapshotCache {
 public:
  using Profile = std::shared_ptr<const AppConfigResp>;
  using PresetList = std::shared_ptr<const std::vector<RoutingPreset>>;

  // `firstRevision` is the revision of the first texts made.
  explicit SnapshotCache(uint64_t firstRevision);

  // The texts for these inputs: the stored ones when the inputs are the same, otherwise new
  // ones (only the parts whose inputs changed are encoded again) under the next revision.
  // `xrayActive` is whether the server list is the Xray one; `presets` null or empty means
  // the built-in list. Encoding runs outside the cache's lock.
  std::shared_ptr<const SnapshotTexts> texts(const Profile& profile, bool xrayActive,
                                             const PresetList& presets);

 private:
  struct Entry {
    Profile profile;
    bool xrayActive = false;
    PresetList presets;
    std::shared_ptr<const SnapshotTexts> texts;
  };

  std::mutex mu_;
  Entry last_;  // texts null until the first call
  uint64_t nextRevision_;
};

// A revision for the first texts of a run: a random 32-bit value (so revisions of different
// runs rarely meet), or 1 when the system has no random source.
uint64_t firstSnapshotRevision();

}  // namespace quillnet
