#pragma once
// Shared pieces of sonderal-cli's subcommands. Each family of subcommands lives
// in its own file under src/cli/ and adds itself to the table in cli.cpp.
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace cli {

using Args = std::vector<std::string>;
using Command = std::function<int(Args)>;

// A mistake in the command line: exit code 2 and the message.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void print_line(const Json& j);                                 // one JSON object per line
Json with_path(const std::string& path, const Json& rec);       // `path` put first
// Takes "--name value" options (and "--flag" for names in `flags`) out of `args`.
std::map<std::string, std::string> take_options(Args& args, const std::vector<std::string>& known,
                                                const std::vector<std::string>& flags = {});

// Subcommand families.
void add_scan_commands(std::map<std::string, Command>& table);  // probe, scan
void add_audio_commands(std::map<std::string, Command>& table);  // analyze, loudness
void add_script_commands(std::map<std::string, Command>& table);  // script, index, find, text, lang, tolerance
}  // namespace cli
