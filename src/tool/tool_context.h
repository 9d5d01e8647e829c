#pragma once
// What every subcommand of the support tool gets: the settings and the data directory,
// resolved exactly as the program resolves them.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "util/error.h"
#include "util/settings.h"

namespace quillnet::tool {

struct Context {
  Settings settings;
  std::string dataDir;
};

// A subcommand returns the text to print on standard output, or an error.
using Command = std::function<Result<std::string>(const Context&, const std::vector<std::string>&)>;

struct CommandInfo {
  std::string usage;
  Command run;
};

// Each group of subcommands adds its entries to the table.
void addServiceCommands(std::map<std::string, CommandInfo>& table);
void addConfigCommands(std::map<std::string, CommandInfo>& table);
void addCoreCommands(std::map<std::string, CommandInfo>& table);
void addDiagCommands(std::map<std::string, CommandInfo>& table);
void addUpdateCommands(std::map<std::string, CommandInfo>& table);

}  // namespace quillnet::tool
