/*
 * Keeps the process's shared state behind separate mutexes: settings stored as JSON in the data
 * folder, the live scan snapshot of rows, summary and allowed roots, and the progress record.
 * Settings reads merge the file over DEFAULT_STATE, and saves accept only keys DEFAULT_STATE
 * knows. Rows are published as an immutable shared vector, so readers copy a pointer under live_mu
 * and use it after releasing the lock. _allowed checks paths against the roots of the last
 * successful scan, and livianas_con and livianas_texto build the trimmed row view the page
 * receives, cached as text per snapshot and root pair.
 */
#include "app/state.hpp"

#include <algorithm>
#include <iterator>
#include <string_view>
#include <unordered_map>

#include "core/naming.hpp"
#include "core/pairing.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace app {

const char* const VERSION = "2026.09.01-1830";
// The scan route takes it with try_to_lock, so at most one scan runs at a time.
std::mutex SCAN_LOCK;

namespace {
std::mutex settings_mu;
std::mutex live_mu;
Live live_state;
std::mutex progress_mu;
// Starts with no phase and zero counts; _avisar replaces it whole.
Json progress_record = Json{{"fase", ""}, {"hecho", 0}, {"total", 0}};

// Fields copied into the page's row view, in this order; the first two must stay source and
// target, since livianas_con trims them by index against the roots.
const char* const DE_LA_TABLA[] = {
    "source", "target", "source_name", "target_name", "source_dur", "target_dur", "diff_pct", "tol",
    "rms_db", "peak_db", "lufs", "score_tgt", "status", "name_status", "dur_status", "content_status",
    "loud_status", "alerta", "issues", "alertas", "sin_referencia", "key", "misma_carpeta"};
// Keys kept from a row's content object; the rest of content is dropped from the view.
const char* const DEL_CONTENIDO[] = {"has_script", "n_lineas", "lineas", "modo", "no_verbal", "loc", "linea"};

// Caller must hold settings_mu. A missing, unparsable or non-object file yields the defaults;
// otherwise each top-level key of the file replaces its default whole, keys the defaults lack
// included, so a stored naming object replaces the default one rather than merging into it.
Json load_unlocked() {
    Json st = DEFAULT_STATE();
    auto raw = fsu::read_file(state_path());
    if (!raw) return st;
    Json file;
    try {
        file = Json::parse(*raw);
    } catch (const Json::exception&) {
        return st;
    }
    if (!file.is_object()) return st;
    for (auto it = file.begin(); it != file.end(); ++it) st[it.key()] = it.value();
    return st;
}

// e.g. "/a/b//" becomes "/a/b", and "/" becomes empty, which livianas_con treats as no root.
std::string strip_trailing_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}
}  // namespace

Json DEFAULT_STATE() {
    return Json{
        {"source", ""}, {"target", ""}, {"scripts", ""}, {"sub", "las"}, {"warn_pct", 5.0},
        {"fail_pct", 10.0}, {"recursive", true}, {"src_lang", "en"}, {"tgt_lang", "es"},
        {"tol_mode", "guion"}, {"fps", 24.0}, {"tol_categories", Json::object()}, {"spec", ""},
        {"spec_custom", Json::object()}, {"asr_model", "turbo"}, {"asr_packed", true},
        {"cols", Json::object()}, {"mirror_pool", ""}, {"mirror_out", ""}, {"mirror_mode", "copiar"},
        {"naming", naming::DEFAULT()}, {"proyecto_id", nullptr}, {"modo", ""},
        {"asrec_solo_cambios", true}, {"reporte_avisos", false}};
}

std::string state_path() { return fsu::join(fsu::data_dir(), "state.json"); }

Json load_state() {
    std::lock_guard<std::mutex> lk(settings_mu);
    return load_unlocked();
}

// Read, merge and write happen under one lock so two saves cannot interleave and lose a key. Patch
// keys not in DEFAULT_STATE are ignored, and an empty or non-object patch still rewrites the file;
// the merged settings are returned.
Json save_state(const Json& patch) {
    std::lock_guard<std::mutex> lk(settings_mu);
    Json st = load_unlocked();
    if (patch.is_object() && !patch.empty()) {
        const Json defaults = DEFAULT_STATE();
        for (auto it = patch.begin(); it != patch.end(); ++it)
            if (defaults.contains(it.key())) st[it.key()] = it.value();
    }
    fsu::make_dirs(fsu::data_dir());
    fsu::write_file_atomic(state_path(), jsonu::dump(st, 2));
    return st;
}

// Returns a copy; its rows pointer refers to a vector that is never changed after publishing, so
// the copy stays valid while later scans publish new ones.
Live live() {
    std::lock_guard<std::mutex> lk(live_mu);
    return live_state;
}

Rows publish_rows(std::vector<Json> rows, Json summary) {
    // The vector is made const and shared before the lock is taken, so the lock covers only the
    // pointer swap.
    auto shared = std::make_shared<const std::vector<Json>>(std::move(rows));
    std::lock_guard<std::mutex> lk(live_mu);
    live_state.rows = shared;
    live_state.summary = std::move(summary);
    return shared;
}

void set_roots(std::vector<std::string> roots) {
    std::lock_guard<std::mutex> lk(live_mu);
    live_state.roots = std::move(roots);
}

Json progreso() {
    std::lock_guard<std::mutex> lk(progress_mu);
    return progress_record;
}

void _avisar(int64_t hecho, int64_t total, std::optional<std::string> fase) {
    std::lock_guard<std::mutex> lk(progress_mu);
    // A nullopt phase keeps the current label while an empty string clears it; the counts are
    // always replaced.
    Json rec = {{"fase", fase ? Json(*fase) : progress_record["fase"]}, {"hecho", hecho}, {"total", total}};
    progress_record = std::move(rec);
}

void reset_progress() { _avisar(0, 0, std::string()); }

void anotar(const std::string& texto) { applog::timed(texto); }

// An empty path or no roots gives false. The path and each root pass through real_path, so
// symlinks and '..' are judged by where they lead; e.g. root /data allows /data and /data/x but
// not /database. Empty roots from unset settings are skipped.
bool _allowed(const std::string& path) {
    if (path.empty()) return false;
    std::vector<std::string> roots = live().roots;
    std::string p = fsu::real_path(path);
    for (const auto& r : roots) {
        if (r.empty()) continue;
        std::string root = fsu::real_path(r);
        if (p == root) return true;
        // Without this case a root of "/" would need "//" as prefix and match nothing below it.
        std::string prefix = root == "/" ? root : root + "/";
        if (text::starts_with(p, prefix)) return true;
    }
    return false;
}

// Keeps the first of each distinct value, empty strings included; e.g. source and target both "/m"
// give one "/m" entry.
std::vector<std::string> _roots(const Json& st) {
    std::vector<std::string> out;
    for (const char* k : {"source", "target", "scripts", "mirror_pool", "mirror_out"}) {
        std::string v = jsonu::str(st, k);
        if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
    }
    return out;
}

// Adds counts on top of pairing::summarize: a row counts toward sin_guion only when
// content.has_script is the boolean false, and toward no_verbal and alerta only when those are the
// boolean true; other values count for neither.
Json summary_of(const std::vector<Json>& rows) {
    Json s = pairing::summarize(rows);
    int64_t content_fail = 0, loud_fail = 0, sin_guion = 0, no_verbal = 0, alerta = 0;
    for (const Json& r : rows) {
        if (jsonu::str(r, "content_status") == "fail") ++content_fail;
        if (jsonu::str(r, "loud_status") == "fail") ++loud_fail;
        auto c = r.find("content");
        if (c != r.end() && c->is_object()) {
            auto hs = c->find("has_script");
            if (hs != c->end() && hs->is_boolean() && !hs->get<bool>()) ++sin_guion;
            auto nv = c->find("no_verbal");
            if (nv != c->end() && nv->is_boolean() && nv->get<bool>()) ++no_verbal;
        }
        auto a = r.find("alerta");
        if (a != r.end() && a->is_boolean() && a->get<bool>()) ++alerta;
    }
    s["content_fail"] = content_fail;
    s["loud_fail"] = loud_fail;
    s["sin_guion"] = sin_guion;
    s["no_verbal"] = no_verbal;
    s["alerta"] = alerta;
    return s;
}

// Reads the settings again for source and target, whereas livianas_texto takes them from the
// settings its caller passes.
Json _livianas(const std::vector<Json>& rows) {
    Json st = load_state();
    return livianas_con(rows, jsonu::str(st, "source"), jsonu::str(st, "target"));
}

Json livianas_con(const std::vector<Json>& rows, const std::string& source, const std::string& target) {
    const std::string roots[2] = {strip_trailing_slashes(source), strip_trailing_slashes(target)};
    constexpr size_t N = std::size(DE_LA_TABLA);
    // Built once from DE_LA_TABLA; the string_view keys point at static literals, so they stay
    // valid.
    static const std::unordered_map<std::string_view, size_t> slot_of = [] {
        std::unordered_map<std::string_view, size_t> m;
        for (size_t i = 0; i < N; ++i) m[DE_LA_TABLA[i]] = i;
        return m;
    }();
    Json out = Json::array();
    out.get_ref<Json::array_t&>().reserve(rows.size());
    for (const Json& r : rows) {
        if (!r.is_object()) continue;
        // One pass over the row's fields, then out in the table's order.
        const Json* slots[N] = {};
        const Json* content = nullptr;
        for (auto it = r.begin(); it != r.end(); ++it) {
            auto f = slot_of.find(it.key());
            if (f != slot_of.end()) slots[f->second] = &it.value();
            else if (it.key() == "content") content = &it.value();
        }
        Json t = Json::object();
        for (size_t i = 0; i < N; ++i) {
            if (!slots[i]) continue;
            const Json& v = *slots[i];
            // "source" and "target" lead the table, in the order of `roots`.
            if (i < 2 && v.is_string() && !roots[i].empty()) {
                const std::string& p = v.get_ref<const std::string&>();
                const std::string& root = roots[i];
                // Trims only when the path is longer and the next character is '/': with root /m,
                // "/m/a.wav" becomes "a.wav", while "/mx/a.wav" and "/m" itself stay whole.
                if (p.size() > root.size() && p.compare(0, root.size(), root) == 0 && p[root.size()] == '/') {
                    t[DE_LA_TABLA[i]] = p.substr(root.size() + 1);
                    continue;
                }
            }
            t[DE_LA_TABLA[i]] = v;
        }
        // A content value that is not an object is left out of the view.
        if (content && content->is_object()) {
            Json lite = Json::object();
            for (const char* k : DEL_CONTENIDO) {
                auto ci = content->find(k);
                if (ci != content->end()) lite[k] = *ci;
            }
            t["content"] = std::move(lite);
        }
        out.push_back(std::move(t));
    }
    return out;
}

std::shared_ptr<const std::string> livianas_texto(const Rows& rows, const Json& st) {
    static std::mutex mu;
    static Rows cached_rows;  // held, so its address cannot be reused by a new snapshot
    static std::string cached_roots;
    static std::shared_ptr<const std::string> cached_text;
    std::string source = jsonu::str(st, "source"), target = jsonu::str(st, "target");
    // The '\0' separator keeps pairs such as ("a","bc") and ("ab","c") distinct.
    std::string roots = source + '\0' + target;
    std::lock_guard<std::mutex> lk(mu);
    // A hit needs the same snapshot pointer and the same source and target; the text is built
    // while mu is held, so concurrent callers for one snapshot serialize it only once.
    if (cached_text && cached_rows == rows && cached_roots == roots) return cached_text;
    cached_text = std::make_shared<const std::string>(jsonu::dump(livianas_con(*rows, source, target)));
    cached_rows = rows;
    cached_roots = roots;
    return cached_text;
}

// An absent, null, empty or falsy cols or tol_categories becomes an empty object, and other keys
// come through as null when absent. fps falls back to 24 when absent or zero: 0 gives 24, a stored
// 25 stays 25.
Json _cfg(const Json& st) {
    auto nonempty_obj = [&](const char* k) {
        auto it = st.find(k);
        if (it == st.end() || it->is_null() || (it->is_object() && it->empty()) || !jsonu::truthy(*it))
            return Json::object();
        return *it;
    };
    double fps = jsonu::num(st, "fps", 0);
    Json out = {{"src_lang", st.value("src_lang", Json())}, {"tgt_lang", st.value("tgt_lang", Json())},
                {"tol_mode", st.value("tol_mode", Json())}, {"cols", nonempty_obj("cols")},
                {"fps", fps == 0 ? Json(24) : st["fps"]}, {"sub", st.value("sub", Json())},
                {"tol_categories", nonempty_obj("tol_categories")}};
    return out;
}

}  // namespace app
