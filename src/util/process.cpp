#include "util/process.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/process_parts.h"
#include "util/strings.h"

// Finding programs, the command line Windows children get, and running a command to its
// end. Starting and owning a child is the platform's: util/linux/, util/windows/.
namespace quillnet {

namespace process_parts {

void trimTail(std::string& text, size_t limit) {
  if (text.size() <= limit) return;
  size_t cut = text.size() - limit;
  for (int i = 0;
       i < 3 && cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) {
    ++cut;
  }
  text.erase(0, cut);
}

std::vector<std::string> splitList(std::string_view list, char separator) {
  std::vector<std::string> parts;
  size_t begin = 0;
  while (begin <= list.size()) {
    size_t end = list.find(separator, begin);
    if (end == std::string_view::npos) end = list.size();
    parts.emplace_back(list.substr(begin, end - begin));
    begin = end + 1;
  }
  return parts;
}

}  // namespace process_parts

using process_parts::isExecutableFile;
using process_parts::pathRules;
using process_parts::programCandidates;
using process_parts::searchPath;
using process_parts::splitList;

namespace {

constexpr auto kKillWait = std::chrono::seconds(5);

std::string joinPath(const std::string& dir, std::string_view name) {
  std::string path = dir;
  if (!path.empty() && path.back() != '/' && path.back() != pathRules().separator) {
    path += pathRules().separator;
  }
  path += name;
  return path;
}

}  // namespace

std::optional<std::string> findExecutable(std::string_view name) {
  if (name.empty()) return std::nullopt;
  if (name.find_first_of(pathRules().directoryChars) != std::string_view::npos) {
    // Already a path: no lookup, only the check that it can be run.
    for (const std::string& candidate : programCandidates(std::string(name))) {
      if (isExecutableFile(candidate)) return candidate;
    }
    return std::nullopt;
  }
  for (const std::string& dir : splitList(searchPath(), pathRules().listSeparator)) {
    // An empty entry would mean the current directory; a program is never picked up from
    // wherever the client happens to run.
    if (dir.empty()) continue;
    for (const std::string& candidate : programCandidates(joinPath(dir, name))) {
      if (isExecutableFile(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::string quoteWindowsArg(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(arg);
  }
  // Inside quotes, backslashes are literal unless they precede a quote: a run of n
  // backslashes before a quote (or before the closing quote) becomes 2n, and a quote of
  // the argument itself is written as \".
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string buildWindowsCommandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i == 0) {
      // The program name follows simpler rules: everything up to the next quote when it
      // starts with one, otherwise up to the first blank, with no backslash escapes at all.
      // (A path cannot contain a quote on Windows.)
      const std::string& program = argv[0];
      if (program.empty() || program.find_first_of(" \t") != std::string::npos) {
        line += '"' + program + '"';
      } else {
        line += program;
      }
      continue;
    }
    line += ' ';
    line += quoteWindowsArg(argv[i]);
  }
  return line;
}

Result<CommandResult> runCommand(const std::vector<std::string>& argv,
                                 std::chrono::milliseconds timeout) {
  ProcessOptions options;
  options.argv = argv;
  options.hidden = true;
  options.captureStdout = true;
  options.captureStderr = true;
  auto started = Process::start(std::move(options));
  if (!started) return fail(started.error());
  Process& process = **started;
  const std::optional<int> code = process.waitFor(timeout);
  if (!code) {
    process.kill();
    // A killed process ends at once unless the kernel holds it; then it is left to the
    // background reaper rather than holding the caller.
    process.waitFor(kKillWait);
    return fail(argv.front() + ": timed out after " + std::to_string(timeout.count()) + " ms",
                ErrorKind::kTimeout);
  }
  CommandResult result;
  result.exitCode = *code;
  result.out = process.stdoutText();
  result.errTail = process.stderrTail();
  return result;
}

Status commandStatus(const Result<CommandResult>& r) {
  if (!r) return fail(r.error());
  if (r->exitCode == 0) return {};
  std::string message = "exit status " + std::to_string(r->exitCode);
  std::string_view said = trimSpace(r->errTail);
  if (said.size() > kCommandErrorBytes) {
    // The reason comes first; cut the rest at a character boundary.
    size_t end = kCommandErrorBytes;
    while (end > 0 && (static_cast<unsigned char>(said[end]) & 0xC0) == 0x80) --end;
    said = trimSpace(said.substr(0, end));
  }
  if (!said.empty()) {
    message += ": ";
    message += said;
  }
  return fail(std::move(message));
}

}  // namespace quillnet
