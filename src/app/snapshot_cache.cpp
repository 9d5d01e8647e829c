/*
 * Builds the snapshot's presets, profile and server-list texts and reuses them while their shared
 * inputs stay the same objects. texts() compares the inputs with the single last entry under the
 * lock. On a miss it copies that entry, encodes outside the lock only the parts whose inputs
 * changed, then stores the new set under the next revision.
 */
#include "app/snapshot_cache.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "core/server_catalogue.h"
#include "util/core_names.h"
#include "util/crypto.h"
#include "util/json.h"

namespace quillnet {

const DeflatedText& SnapshotPart::deflated() const {
  // call_once makes concurrent first callers wait for the one deflation; later calls return the
  // stored result.
  std::call_once(deflateOnce_, [this] { deflated_ = deflateText(text_); });
  return deflated_;
}

SnapshotCache::SnapshotCache(uint64_t firstRevision) : nextRevision_(firstRevision) {}

std::shared_ptr<const SnapshotTexts> SnapshotCache::texts(const Profile& profile, bool xrayActive,
                                                          const PresetList& presets) {
  Entry last;
  {
    std::lock_guard lock(mu_);
    if (last_.texts && last_.profile == profile && last_.xrayActive == xrayActive &&
        last_.presets == presets) {
      return last_.texts;
    }
    // The copy keeps the previous texts and inputs alive while encoding runs without the lock.
    last = last_;
  }

  // Encoded without the lock: two requests that meet here both encode, and the later store
  // wins; each set stored gets a revision of its own.
  auto made = std::make_shared<SnapshotTexts>();
  const bool sameProfile = last.texts && last.profile == profile;
  if (last.texts && last.presets == presets) {
    made->presets = last.texts->presets;
  } else {
    made->presets = std::make_shared<const SnapshotPart>(
        encodeJson(toJson(presets && !presets->empty() ? *presets : Presets())));
  }
  if (sameProfile) {
    made->profile = last.texts->profile;
  } else {
    made->profile = std::make_shared<const SnapshotPart>(
        encodeJson(profile ? encodeAppConfig(*profile) : OrderedJson(nullptr)));
  }
  // The server list depends on both the profile and the active core, so it is reused only when
  // both match.
  if (sameProfile && last.xrayActive == xrayActive) {
    made->servers = last.texts->servers;
  } else {
    made->servers = std::make_shared<const SnapshotPart>(
        encodeJson(toJson(serverList(profile.get(), xrayActive ? kXrayCore : kSingboxCore))));
  }

  std::lock_guard lock(mu_);
  // Taken under the lock, so no two stored sets share a revision.
  made->revision = nextRevision_++;
  last_ = Entry{profile, xrayActive, presets, made};
  return made;
}

uint64_t firstSnapshotRevision() {
  auto bytes = randomBytes(4);
  if (!bytes || bytes->size() != 4) return 1;
  uint64_t v = 0;
  // The four bytes are folded most significant first, e.g. 01 02 03 04 gives 0x01020304, so the
  // result is always below 2^32.
  for (unsigned char c : *bytes) v = (v << 8) | c;
  return v;
}

}  // namespace quillnet
