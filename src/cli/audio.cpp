// analyze and loudness: the cached level and loudness records of audio files,
// measured when missing.
#include <future>
#include <thread>

#include "cli/cli.hpp"
#include "core/audio.hpp"
#include "util/pool.hpp"

namespace cli {

namespace {

// Level analyses run side by side (each file is small and read whole); lines
// come out in the order of the arguments.
int cmd_analyze(Args args) {
    if (args.empty()) throw UsageError("uso: sonderal-cli analyze ARCHIVO...");
    unsigned hw = std::thread::hardware_concurrency();
    util::Pool pool(std::min<size_t>(args.size(), hw ? hw : 2));
    std::vector<std::future<Json>> recs;
    for (const std::string& p : args) recs.push_back(pool.submit([&p] { return audio::analyze(p); }));
    for (size_t i = 0; i < args.size(); ++i) print_line(with_path(args[i], recs[i].get()));
    return 0;
}

// One file at a time: a loudness measurement already spreads its channels
// over the processors and may hold gigabytes for a long file.
int cmd_loudness(Args args) {
    if (args.empty()) throw UsageError("uso: sonderal-cli loudness ARCHIVO...");
    for (const std::string& p : args) print_line(with_path(p, audio::loudness(p)));
    return 0;
}

}  // namespace

void add_audio_commands(std::map<std::string, Command>& table) {
    table["analyze"] = cmd_analyze;
    table["loudness"] = cmd_loudness;
}

}  // namespace cli
