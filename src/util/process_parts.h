#pragma once
// What the files behind util/process.h share: the rules each platform gives for finding a
// program, and the bound on kept error output. For util's process files only.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace quillnet::process_parts {

// The error output kept is at least this long, whatever a caller asks for.
inline constexpr std::size_t kMinStderrTail = 220;

// Keeps the last `limit` bytes of `text`; a UTF-8 sequence cut by the bound is dropped
// rather than kept half.
void trimTail(std::string& text, std::size_t limit);

// `list` cut at each `separator` (empty pieces kept).
std::vector<std::string> splitList(std::string_view list, char separator);

// Opens the pipes `options` asks to capture, with the platform's `makePipe` (which gives a
// read end and a write end), into the streams' outRead/outWrite and errRead/errWrite.
template <class Options, class Streams, class MakePipe>
Status openCapturePipes(const Options& options, Streams& streams, MakePipe makePipe) {
  if (options.captureStdout) {
    auto p = makePipe();
    if (!p) return fail(p.error());
    streams.outRead = std::move(p->first);
    streams.outWrite = std::move(p->second);
  }
  if (options.captureStderr) {
    auto p = makePipe();
    if (!p) return fail(p.error());
    streams.errRead = std::move(p->first);
    streams.errWrite = std::move(p->second);
  }
  return {};
}

// The platform's rules (util/linux/process.cpp, util/windows/process.cpp).
struct PathRules {
  char separator;              // between a folder and a name
  char listSeparator;          // between the folders of the search path
  const char* directoryChars;  // any of them makes a name a path
};
PathRules pathRules();
// The folders to search, as the environment gives them.
std::string searchPath();
bool isExecutableFile(const std::string& path);
// The file names to try for `base` (on Windows with each executable extension).
std::vector<std::string> programCandidates(const std::string& base);

}  // namespace quillnet::process_parts
