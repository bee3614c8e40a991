// probe and scan: header records and the QC rows of two folders.
#include <stdexcept>

#include "app/state.hpp"
#include "cli/cli.hpp"
#include "core/audio.hpp"
#include "core/pairing.hpp"
#include "util/fs.hpp"

namespace cli {

namespace {

// probe_many returns its records in the order of the paths, so index i pairs each argument with
// its own record.
int cmd_probe(Args args) {
    if (args.empty()) throw UsageError("uso: sonderal-cli probe ARCHIVO...");
    auto recs = audio::probe_many(args);
    for (size_t i = 0; i < args.size(); ++i) print_line(with_path(args[i], audio::to_json(recs[i])));
    return 0;
}

int cmd_scan(Args args) {
    auto opts = take_options(args, {"sub", "modo"});
    // Options are removed first and may appear anywhere. Exactly two folders must remain: the
    // original, then the localized one.
    if (args.size() != 2) throw UsageError("uso: sonderal-cli scan ORIGINAL LOCALIZADO [--sub S] [--modo M]");
    for (const std::string& dir : args)
        if (!fsu::is_dir(dir)) throw std::runtime_error("no existe la carpeta " + dir);
    Json st = app::load_state();  // the saved naming rule and thresholds, read only
    // A command-line option overrides the saved setting. With neither, sub falls back to "las",
    // and an empty modo becomes "cotejo" in the call below.
    std::string sub = opts.count("sub") ? opts["sub"] : jsonu::str(st, "sub", "las");
    std::string modo = opts.count("modo") ? opts["modo"] : jsonu::str(st, "modo");
    auto res = pairing::build_rows(args[0], args[1], sub, jsonu::num(st, "warn_pct", 5.0),
                                   jsonu::num(st, "fail_pct", 10.0), audio::AUDIO_EXTS,
                                   jsonu::flag(st, "recursive", true), st.value("naming", Json()),
                                   modo.empty() ? "cotejo" : modo);
    // A pairing error becomes an exception, which main reports on stderr with exit code 1.
    if (res.error) throw std::runtime_error(*res.error);
    // Row paths are made relative to the two folders given here, not to the folders in the saved
    // settings.
    print_line(Json{{"rows", app::livianas_con(res.rows, args[0], args[1])}, {"summary", app::summary_of(res.rows)}});
    return 0;
}

}  // namespace

void add_scan_commands(std::map<std::string, Command>& table) {
    table["probe"] = cmd_probe;
    table["scan"] = cmd_scan;
}

}  // namespace cli
