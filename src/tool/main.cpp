// quillnet-tool: runs the client's operations from the command line for support and
// debugging. Prints JSON on standard output; on failure, the error on standard error and
// exit status 1.

#include <cstdio>
#include <cstdlib>
#include <optional>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "app/data_dir.h"
#include "app/settings_file.h"
#include "tool/tool_context.h"

using namespace quillnet;

namespace {
std::optional<std::string> envLookup(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

int usage(const std::map<std::string, tool::CommandInfo>& table) {
  std::fprintf(stderr, "usage: quillnet-tool COMMAND [ARGS]\ncommands:\n");
  for (const auto& [name, info] : table) std::fprintf(stderr, "  %s\n", info.usage.c_str());
  return 1;
}
}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // The JSON goes out byte for byte, as on Linux: no "\r" before each line end.
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  std::map<std::string, tool::CommandInfo> table;
  tool::addServiceCommands(table);
  tool::addConfigCommands(table);
  tool::addCoreCommands(table);
  tool::addDiagCommands(table);
  tool::addUpdateCommands(table);
  if (argc < 2) return usage(table);
  auto it = table.find(argv[1]);
  if (it == table.end()) return usage(table);

  std::string warning;
  tool::Context ctx{loadSettings(envLookup, warning), appDataDir(envLookup)};
  if (!warning.empty()) std::fprintf(stderr, "%s\n", warning.c_str());

  auto out = it->second.run(ctx, std::vector<std::string>(argv + 2, argv + argc));
  if (!out) {
    std::fprintf(stderr, "%s\n", out.error().message().c_str());
    return 1;
  }
  std::fwrite(out->data(), 1, out->size(), stdout);
  return 0;
}
