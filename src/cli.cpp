// sonderal-cli: the engine from the command line. JSON on stdout; on failure a
// Spanish message on stderr and a non-zero exit.
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/state.hpp"
#include "core/audio.hpp"
#include "core/pairing.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

namespace {

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using Args = std::vector<std::string>;

void print_line(const Json& j) {
    std::string s = jsonu::dump(j);
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fputc('\n', stdout);
}

// A record with `path` put first.
Json with_path(const std::string& path, const Json& rec) {
    Json out = {{"path", path}};
    for (auto it = rec.begin(); it != rec.end(); ++it) out[it.key()] = it.value();
    return out;
}

// Splits "--name value" options out of the positional arguments.
std::map<std::string, std::string> take_options(Args& args, const std::vector<std::string>& known) {
    std::map<std::string, std::string> opts;
    Args rest;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i].rfind("--", 0) == 0) {
            std::string name = args[i].substr(2);
            if (std::find(known.begin(), known.end(), name) == known.end())
                throw UsageError("opción desconocida: " + args[i]);
            if (i + 1 >= args.size()) throw UsageError("falta el valor de " + args[i]);
            opts[name] = args[++i];
        } else {
            rest.push_back(args[i]);
        }
    }
    args = rest;
    return opts;
}

int cmd_probe(Args args) {
    if (args.empty()) throw UsageError("uso: sonderal-cli probe ARCHIVO...");
    auto recs = audio::probe_many(args);
    for (size_t i = 0; i < args.size(); ++i) print_line(with_path(args[i], audio::to_json(recs[i])));
    return 0;
}

int cmd_scan(Args args) {
    auto opts = take_options(args, {"sub", "modo"});
    if (args.size() != 2) throw UsageError("uso: sonderal-cli scan ORIGINAL LOCALIZADO [--sub S] [--modo M]");
    for (const std::string& dir : args)
        if (!fsu::is_dir(dir)) throw std::runtime_error("no existe la carpeta " + dir);
    Json st = app::load_state();  // the saved naming rule and thresholds, read only
    std::string sub = opts.count("sub") ? opts["sub"] : jsonu::str(st, "sub", "las");
    std::string modo = opts.count("modo") ? opts["modo"] : jsonu::str(st, "modo");
    auto res = pairing::build_rows(args[0], args[1], sub, jsonu::num(st, "warn_pct", 5.0),
                                   jsonu::num(st, "fail_pct", 10.0), audio::AUDIO_EXTS,
                                   jsonu::flag(st, "recursive", true), st.value("naming", Json()),
                                   modo.empty() ? "cotejo" : modo);
    if (res.error) throw std::runtime_error(*res.error);
    print_line(Json{{"rows", app::livianas_con(res.rows, args[0], args[1])}, {"summary", app::summary_of(res.rows)}});
    return 0;
}

const std::map<std::string, std::function<int(Args)>> COMMANDS = {
    {"probe", cmd_probe},
    {"scan", cmd_scan},
};

void usage() {
    std::fprintf(stderr, "uso: sonderal-cli COMANDO [ARGUMENTOS]\ncomandos:");
    for (auto& [name, fn] : COMMANDS) std::fprintf(stderr, " %s", name.c_str());
    std::fprintf(stderr, "\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        usage();
        return 2;
    }
    auto it = COMMANDS.find(argv[1]);
    if (it == COMMANDS.end()) {
        std::fprintf(stderr, "comando desconocido: %s\n", argv[1]);
        usage();
        return 2;
    }
    try {
        return it->second(Args(argv + 2, argv + argc));
    } catch (const UsageError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
}
