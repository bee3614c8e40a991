// script, index, find, text, lang, tolerance: the script readers, the script
// index and the text and tolerance helpers from the command line.
#include <chrono>
#include <cstdlib>

#include "cli/cli.hpp"
#include "core/scripts_index.hpp"
#include "core/textmatch.hpp"
#include "core/tolerance.hpp"

namespace cli {

namespace {

namespace si = scripts_index;

// An unreadable document still prints a JSON line, with a null kind and the error text, and the
// command then exits with 1.
int cmd_script(Args args) {
    if (args.size() != 1) throw UsageError("uso: sonderal-cli script ARCHIVO");
    si::DocRead r = si::read_doc(args[0]);
    if (r.error) {
        print_line(Json{{"kind", nullptr}, {"error", *r.error}});
        return 1;
    }
    Json rows = Json::array();
    for (const si::ReadRow& row : r.rows) rows.push_back(si::to_json(row));
    print_line(Json{{"kind", *r.kind}, {"rows", std::move(rows)}});
    return 0;
}

int cmd_index(Args args) {
    // "force" is a flag, so it takes no value; only its presence is passed to build.
    auto opts = take_options(args, {}, {"force"});
    if (args.size() != 1) throw UsageError("uso: sonderal-cli index CARPETA [--force]");
    // The timer covers only the index build, not the JSON conversion or the printing.
    auto t0 = std::chrono::steady_clock::now();
    si::Index idx = si::build(args[0], opts.count("force") > 0);
    auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    Json docs = Json::array();
    for (const si::Doc& d : idx.docs) docs.push_back(si::to_json(d));
    // Only the count of rows is printed, not the rows themselves. Elapsed milliseconds are rounded
    // to the nearest whole, so 12.6 becomes 13.
    print_line(Json{{"sig", idx.sig},
                    {"docs", std::move(docs)},
                    {"rows", idx.rows.size()},
                    {"skipped_legacy", idx.skipped_legacy},
                    {"elapsed_ms", int64_t(ms + 0.5)}});
    return 0;
}

int cmd_find(Args args) {
    if (args.size() < 2) throw UsageError("uso: sonderal-cli find CARPETA NOMBRE...");
    // The index is built once and every remaining name is looked up in it. Each line starts from
    // the name and takes the lookup's fields, which replace "name" if they carry one.
    si::Index idx = si::build(args[0]);
    for (size_t i = 1; i < args.size(); ++i) {
        Json line = {{"name", args[i]}}, found = si::to_json(si::find(&idx, args[i]));
        for (auto& [k, v] : found.items()) line[k] = std::move(v);
        print_line(line);
    }
    return 0;
}

int cmd_text(Args args) {
    // Each text is a single argument, the script text first and the heard text second, and all
    // three measures receive them in that order.
    if (args.size() != 2) throw UsageError("uso: sonderal-cli text GUION OIDO");
    print_line(Json{{"similarity", textmatch::similarity(args[0], args[1])},
                    {"wer", textmatch::wer(args[0], args[1])},
                    {"diff", textmatch::to_json(textmatch::diff(args[0], args[1]))}});
    return 0;
}

int cmd_lang(Args args) {
    if (args.empty()) throw UsageError("uso: sonderal-cli lang TEXTO...");
    // All arguments go together, as one list, to guess_lang.
    print_line(Json{{"lang", textmatch::guess_lang(args)}});
    return 0;
}

int cmd_tolerance(Args args) {
    auto opts = take_options(args, {"fps"});
    if (args.size() != 1) throw UsageError("uso: sonderal-cli tolerance CELDA [--fps F]");
    // The default is 24 fps. strtod must consume the whole value: "25" passes, while "25x" or an
    // empty value raises a usage error.
    double fps = 24.0;
    if (opts.count("fps")) {
        char* end = nullptr;
        fps = std::strtod(opts["fps"].c_str(), &end);
        if (opts["fps"].empty() || *end) throw UsageError("--fps debe ser un número: " + opts["fps"]);
    }
    auto tol = tolerance::parse(Json(args[0]), Json(), fps);
    // A cell that parses to nothing prints JSON null instead of failing.
    print_line(tol ? tolerance::to_json(*tol) : Json());
    return 0;
}

}  // namespace

void add_script_commands(std::map<std::string, Command>& table) {
    table["script"] = cmd_script;
    table["index"] = cmd_index;
    table["find"] = cmd_find;
    table["text"] = cmd_text;
    table["lang"] = cmd_lang;
    table["tolerance"] = cmd_tolerance;
}

}  // namespace cli
