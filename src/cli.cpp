// sonderal-cli: the engine from the command line. JSON on stdout; on failure a
// Spanish message on stderr and a non-zero exit (2 for a mistaken command line).
#include <cstdio>
#include <map>
#include <string>

#include "cli/cli.hpp"

namespace {

std::map<std::string, cli::Command> commands() {
    std::map<std::string, cli::Command> table;
    cli::add_scan_commands(table);
    cli::add_audio_commands(table);
    cli::add_script_commands(table);
    return table;
}

void usage(const std::map<std::string, cli::Command>& table) {
    std::fprintf(stderr, "uso: sonderal-cli COMANDO [ARGUMENTOS]\ncomandos:");
    for (auto& entry : table) std::fprintf(stderr, " %s", entry.first.c_str());
    std::fprintf(stderr, "\n");
}

}  // namespace

int main(int argc, char** argv) {
    auto table = commands();
    if (argc < 2) {
        usage(table);
        return 2;
    }
    auto it = table.find(argv[1]);
    if (it == table.end()) {
        std::fprintf(stderr, "comando desconocido: %s\n", argv[1]);
        usage(table);
        return 2;
    }
    try {
        return it->second(cli::Args(argv + 2, argv + argc));
    } catch (const cli::UsageError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
}
