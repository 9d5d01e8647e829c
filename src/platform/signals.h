#pragma once
// The interrupt and terminate signals, turned into something the entry routine can wait for.

#include <chrono>

namespace quillnet {

// Call once before any other thread exists: from then on the two signals no longer end the
// process at once but are delivered through waitQuitSignal.
void installQuitSignals();

// Waits up to `timeout` for an interrupt or terminate signal; true when one arrived.
bool waitQuitSignal(std::chrono::milliseconds timeout);

}  // namespace quillnet
