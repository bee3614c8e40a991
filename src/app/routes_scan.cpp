// The QC scan and the live rows.
#include <chrono>

#include "app/routes.hpp"
#include "app/state.hpp"
#include "core/cache.hpp"
#include "core/pairing.hpp"
#include "util/numfmt.hpp"
#include "util/text.hpp"

namespace app {

namespace {

const char* const OCUPADO = "ya hay un análisis en curso — esperá a que termine";

// Absent or null gives an empty string; a non-string value comes back as its JSON text, e.g. the
// number 5 gives "5".
std::string setting_text(const Json& st, const char* key) {
    auto it = st.find(key);
    if (it == st.end() || it->is_null()) return "";
    return it->is_string() ? it->get<std::string>() : jsonu::dump(*it);
}

// A setting as the log shows it: a quoted literal, or None when absent.
std::string literal(const Json& st, const char* key) {
    // A string goes through text::quoted, a missing or null key reads None, and a number is logged
    // as its plain JSON text.
    auto it = st.find(key);
    if (it == st.end() || it->is_null()) return "None";
    return it->is_string() ? text::quoted(it->get<std::string>()) : jsonu::dump(*it);
}

// Missing keys come through as JSON null, not as empty strings.
Json raices(const Json& st) { return Json{{"source", st.value("source", Json())}, {"target", st.value("target", Json())}}; }

// The script documents of the index in use; none until scripts are indexed.
Json docs_list() { return Json::array(); }

// Whether the script documents carry a tolerance column (none without an index).
bool _guion_trae_tolerancia(const Json& docs) {
    // Returns true at the first sheet with either a non-null tol among its resolved values or a
    // non-null tol_col; documents without a sheets array are skipped.
    for (const Json& d : docs) {
        auto sheets = d.find("sheets");
        if (sheets == d.end() || !sheets->is_array()) continue;
        for (const Json& sh : *sheets) {
            auto res = sh.find("resueltas");
            if (res != sh.end() && res->is_object() && res->contains("tol") && !(*res)["tol"].is_null()) return true;
            auto tc = sh.find("tol_col");
            if (tc != sh.end() && !tc->is_null()) return true;
        }
    }
    return false;
}

// The scan's answer: either a whole record, or the trimmed rows as text plus the rest.
struct ScanAnswer {
    Json record;                               // busy or refused answers
    // When set, record holds every key but rows, which the route splices in as text that is
    // already serialized.
    std::shared_ptr<const std::string> rows;   // set for a finished scan
};

// Saves the request as settings, pairs source and target files, publishes the rows as the live
// snapshot and answers a busy notice, an error record with empty rows, or the summary plus the
// cached row text.
ScanAnswer scan(const httplib::Request& req) {
    // try_to_lock makes a second scan return the busy answer at once instead of queuing; the lock
    // is held until this function returns, across pairing and publishing.
    std::unique_lock<std::mutex> lock(SCAN_LOCK, std::try_to_lock);
    if (!lock.owns_lock()) {
        anotar("scan pedido mientras había otro corriendo: se ignora");
        return {Json{{"ocupado", true}, {"aviso", OCUPADO}}, nullptr};
    }
    // The patch is saved before pairing, so even a failed scan keeps the settings it was asked
    // with; st is the merged result, not the raw body.
    Json st = save_state(body_json(req));
    auto t0 = std::chrono::steady_clock::now();
    auto elapsed_ms = [&] {
        return (int64_t)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    };
    // Progress restarts at zero with a phase label; the callback below updates only the counts
    // when pairing passes no phase, so the label stays.
    _avisar(0, 0, std::string("empezando"));
    std::string modo = setting_text(st, "modo");
    anotar("scan: origen=" + literal(st, "source") + " destino=" + literal(st, "target") + " modo=" + modo +
           " sub=" + literal(st, "sub"));

    // Defaults apply where the settings lack values: 5 and 10 percent for warn and fail, recursive
    // on, and mode cotejo when modo is empty.
    pairing::Result paired = pairing::build_rows(
        setting_text(st, "source"), setting_text(st, "target"), setting_text(st, "sub"),
        jsonu::num(st, "warn_pct", 5.0), jsonu::num(st, "fail_pct", 10.0), audio::AUDIO_EXTS,
        jsonu::flag(st, "recursive", true), st.value("naming", Json()), modo.empty() ? "cotejo" : modo,
        [](int64_t h, int64_t t, std::optional<std::string> f) { _avisar(h, t, std::move(f)); });
    // On a pairing error the live rows and allowed roots stay as they were, since set_roots and
    // publish_rows come later; the progress phase is cleared.
    if (paired.error) {
        _avisar(0, 0, std::string());
        return {Json{{"rows", Json::array()}, {"summary", summary_of({})}, {"state", st},
                     {"elapsed_ms", elapsed_ms()}, {"docs", docs_list()}, {"aviso", *paired.error}},
                nullptr};
    }
    // Roots change only after a successful pairing; from here _allowed admits paths under the
    // newly configured folders.
    set_roots(_roots(st));

    _avisar(0, 0, std::string("armando la tabla"));
    // The summary and n are taken before the rows are moved into publish_rows, since paired.rows
    // cannot be used after the move.
    Json summary = summary_of(paired.rows);
    size_t n = paired.rows.size();
    Rows rows = publish_rows(std::move(paired.rows), summary);
    _avisar(0, 0, std::string());
    anotar(numfmt::fmt("scan listo: %zu filas en %lld ms", n, (long long)elapsed_ms()));

    Json docs = docs_list();
    std::string tol_notice;
    // The notice needs rows, a tolerance mode other than guion and a script document with
    // tolerances; with docs_list always empty it is never set.
    if (setting_text(st, "tol_mode") != "guion" && n > 0 && _guion_trae_tolerancia(docs))
        tol_notice = "el guion trae la tolerancia de cada línea y se está usando el porcentaje fijo";
    // livianas_texto reuses its cached text when the snapshot and the source and target roots
    // match its last call.
    return {Json{{"summary", summary}, {"state", st}, {"tol_del_guion", tol_notice}, {"raices", raices(st)},
                 {"suelto", ""}, {"suelto_de", nullptr}, {"elapsed_ms", elapsed_ms()}, {"docs", docs}},
            livianas_texto(rows, st)};
}

}  // namespace

void register_scan_routes(httplib::Server& svr) {
    svr.Post("/api/scan", [](const httplib::Request& req, httplib::Response& res) {
        ScanAnswer a = scan(req);
        // a.rows, when present, is already JSON text and is spliced in without being parsed again.
        if (a.rows) send_json_with_raw(res, "rows", *a.rows, a.record);
        else send_json(res, a.record);
    });

    svr.Get("/api/rows", [](const httplib::Request&, httplib::Response& res) {
        Live l = live();
        Json st = load_state();  // read once: the trimmed paths and `raices` come from the same settings
        send_json_with_raw(res, "rows", *livianas_texto(l.rows, st), Json{{"summary", l.summary}, {"raices", raices(st)}});
    });
}

void register_cache_routes(httplib::Server& svr) {
    svr.Post("/api/cache/clear", [](const httplib::Request&, httplib::Response& res) {
        cache::clear();
        send_json(res, Json{{"ok", true}});
    });
}

}  // namespace app
