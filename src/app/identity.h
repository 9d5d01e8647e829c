#pragma once
// The device identity ("device_hwid.txt") and the random hex used for per-run tokens.

#include <string>
#include <string_view>

namespace quillnet {

// Reads the identity from "device_hwid.txt" in `dataDir`, or makes and stores a new one
// ("desk-" and 16 hex digits) when the file is missing or holds fewer than 8 bytes after
// trimming. A failure to write is ignored: the new identity still serves this run.
std::string loadOrCreateHWID(const std::string& dataDir);

// The stored identity, read as loadOrCreateHWID reads it; empty when there is none. Writes
// nothing: for tools that must leave the user's data folder as they found it.
std::string loadHWID(const std::string& dataDir);

// The identity derived from a host name, platform names and 8 random bytes.
std::string makeHWID(std::string_view host, std::string_view os, std::string_view arch,
                     std::string_view random8);

// 2n lower-case hex digits from n cryptographically random bytes.
std::string randomHex(size_t n);

}  // namespace quillnet
