/*
 * Lists audio files in an original and a localized folder, or splits one shared folder by the
 * naming rule's markers, reads each file's audio properties and pairs files by match key into QC
 * rows. build_rows drives it: scan, probe, group by key, choose a partner for each original, add
 * the unused localized files, offer suggestions for loners, sort, and turn each row into JSON with
 * name, duration and technical statuses. summarize counts the finished JSON rows. File and Row
 * hold raw pointers into the vectors of probed files, so those vectors must not be resized while
 * rows exist.
 */
#include "core/pairing.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>

#include "core/naming.hpp"
#include "util/fs.hpp"
#include "util/seqmatch.hpp"
#include "util/text.hpp"

namespace pairing {

namespace {

// Returned as the error, with no rows, when a shared folder has no marker.
const char* MISMA_CARPETA =
    "Original y Localizado apuntan a la misma carpeta y no hay nada que distinga al localizado. "
    "Poné la sub-extensión arriba, o el token en Estructura → Quitar del nombre. "
    "Si son carpetas distintas, revisá las rutas.";

// Above this product, such as 600 × 500 = 300000, no suggestions are made at all.
constexpr size_t TOPE_SUGERENCIAS = 250000;  // lone originals x lone localized files
// Minimum similarity ratio, on a 0 to 1 scale, for a suggestion.
constexpr double RATIO_SUGERENCIA = 0.8;

// Names starting with a dot and entries of unknown type are skipped; an extension must equal one
// of `exts` exactly as ext_of returns it.
void walk(const std::string& dir, const std::vector<std::string>& exts, bool recursive, Listing& out) {
    auto entries = fsu::list_dir(dir);
    if (!entries) return;  // a folder that cannot be listed is skipped
    for (const auto& e : *entries) {
        if (e.name.empty() || e.name[0] == '.' || e.unknown) continue;
        std::string path = fsu::join(dir, e.name);
        if (e.is_dir) {
            if (recursive) walk(path, exts, recursive, out);
            continue;
        }
        std::string ext = audio::ext_of(e.name);
        if (std::find(exts.begin(), exts.end(), ext) == exts.end()) continue;
        // Stored for every listed file, so probing can be given the record instead of querying
        // again.
        out.stats[path] = fsu::stat_path(path);  // follows links; nullopt when it fails
        out.paths.push_back(std::move(path));
    }
}

// "na", "" and any unknown text rank 0, below "ok".
int rank(const std::string& s) {
    if (s == "fail") return 3;
    if (s == "warn") return 2;
    if (s == "ok") return 1;
    return 0;
}

// One audio file of either side, with what pairing needs from its name.
struct File {
    std::string path, name, key, stem, suffix;
    audio::Probe probe;
};

// A QC row while it is built; turned into JSON at the end.
struct Row {
    std::string base, key;
    const File* src = nullptr;
    const File* tgt = nullptr;
    std::optional<double> diff;
    std::optional<std::string> suggestion;
    std::string name_status;
    bool sin_referencia = false;
    std::vector<std::string> issues;
};

// Probes come back one per path in the same order, which the index loop relies on. `report` refers
// to `progress` and `fase`, so it is used only during this call.
std::vector<File> read_side(const std::vector<std::string>& paths, const audio::StatMap& stats,
                            const Progress& progress, const char* fase) {
    std::function<void(size_t, size_t)> report;
    if (progress) report = [&](size_t done, size_t total) { progress(int64_t(done), int64_t(total), fase); };
    std::vector<audio::Probe> probes = audio::probe_many(paths, report, 200, &stats);
    std::vector<File> files(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        files[i].path = paths[i];
        files[i].name = fsu::basename(paths[i]);
        files[i].probe = std::move(probes[i]);
    }
    return files;
}

std::string norm_base(const std::string& base) { return text::lower(text::strip(base)); }

// Offers a likely partner to files left alone on either side.
void _suggest(std::vector<Row>& rows) {
    // A row is lone when it has exactly one side.
    std::vector<Row*> lone_src, lone_tgt;
    for (Row& r : rows) {
        if (r.src && !r.tgt) lone_src.push_back(&r);
        if (r.tgt && !r.src) lone_tgt.push_back(&r);
    }
    if (lone_src.empty() || lone_tgt.empty()) return;
    // The product is computed in double so it cannot overflow.
    if (double(lone_src.size()) * double(lone_tgt.size()) > double(TOPE_SUGERENCIAS)) return;

    // Normalised base -> row; a later row takes the entry but keeps the first one's place.
    struct Cand {
        std::string text;
        std::u32string chars;
        Row* row;
    };
    std::vector<Cand> cands;
    std::unordered_map<std::string, size_t> where;
    for (Row* r : lone_tgt) {
        std::string n = norm_base(r->base);
        auto [it, fresh] = where.emplace(n, cands.size());
        if (fresh) cands.push_back({n, text::to_u32(n), r});
        else cands[it->second].row = r;
    }

    // The original goes in as the second sequence once; each candidate in turn is the first.
    seqmatch::SequenceMatcher<std::u32string> m;
    for (Row* o : lone_src) {
        if (cands.empty()) break;
        m.set_seq2(text::to_u32(norm_base(o->base)));
        std::optional<size_t> best;
        double best_ratio = 0;
        for (size_t i = 0; i < cands.size(); ++i) {
            m.set_seq1(cands[i].chars);
            if (m.real_quick_ratio() < RATIO_SUGERENCIA) continue;  // an upper bound of ratio()
            double r = m.ratio();
            if (r < RATIO_SUGERENCIA) continue;
            // Ties go to the larger normalised text. Originals are handled in row order, and each
            // takes its best remaining candidate, so a later original cannot take one already
            // given out.
            if (!best || r > best_ratio || (r == best_ratio && cands[i].text > cands[*best].text)) {
                best = i;
                best_ratio = r;
            }
        }
        if (!best) continue;
        Row* t = cands[*best].row;
        cands.erase(cands.begin() + std::ptrdiff_t(*best));
        // Both rows get a suggestion naming the other's file.
        o->suggestion = t->tgt->name;
        o->issues.push_back("¿será " + t->tgt->name + "?");
        t->suggestion = o->src->name;
        t->issues.push_back("¿será " + o->src->name + "?");
    }
}

Json opt_num(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }

// Writes the same six keys whether or not the side exists, so every row has all twelve side keys.
void side_fields(Json& row, const char* prefix, const File* f) {
    std::string p = prefix;
    if (!f) {
        for (const char* k : {"", "_name", "_dur", "_sr", "_ch", "_bits"}) row[p + k] = nullptr;
    } else {
        row[p] = f->path;
        row[p + "_name"] = f->name;
        row[p + "_dur"] = f->probe.duration;
        row[p + "_sr"] = f->probe.sample_rate;
        row[p + "_ch"] = f->probe.channels;
        row[p + "_bits"] = f->probe.bits;
    }
}

}  // namespace

// An empty or non-folder path gives an empty listing, not an error.
Listing scan_folder(const std::string& folder, const std::vector<std::string>& exts, bool recursive) {
    Listing out;
    if (folder.empty() || !fsu::is_dir(folder)) return out;
    walk(folder, exts, recursive, out);
    std::sort(out.paths.begin(), out.paths.end());  // bytes of UTF-8 sort in code-point order
    return out;
}

// Stem and suffix keep their case; only the extension is lowered.
std::tuple<std::string, std::string, std::string> split_name(const std::string& filename,
                                                            const std::string& sub) {
    auto [stem, ext] = naming::split_ext(filename);
    auto [bare, suffix] = naming::strip_sub(stem, sub);
    return {bare, suffix, text::lower(ext)};
}

// Bounds are inclusive: with warn 5 and fail 10, a diff of -7 gives "warn" and exactly 10 gives
// "fail".
std::string _dur_status(std::optional<double> diff, double warn_pct, double fail_pct) {
    if (!diff) return "na";
    double d = std::fabs(*diff);
    if (d >= fail_pct) return "fail";
    if (d >= warn_pct) return "warn";
    return "ok";
}

// An empty list gives "ok".
std::string combine(const std::vector<std::string>& statuses) {
    int worst = 0;
    for (const auto& s : statuses) worst = std::max(worst, rank(s));
    return worst == 3 ? "fail" : worst == 2 ? "warn" : "ok";
}

Result build_rows(const std::string& source_dir, const std::string& target_dir, const std::string& sub_in,
                  double warn_pct, double fail_pct, const std::vector<std::string>& exts, bool recursive,
                  const Json& rule_json, const std::string& modo, const Progress& progress) {
    // Normalised once; the match keys and the missing-sub checks below all use this form.
    const std::string sub = naming::norm_sub(sub_in);
    const naming::Rule rule = naming::merge(rule_json);
    const bool entrega = modo == "entrega";
    if (progress) progress(0, 0, std::string("buscando archivos"));

    // The folders count as the same when the target is empty or both resolve to the same real
    // path.
    const bool misma = target_dir.empty() ||
                       (!source_dir.empty() && fsu::real_path(target_dir) == fsu::real_path(source_dir));
    if (misma && !naming::has_marker(rule, sub)) return {{}, std::string(MISMA_CARPETA)};

    Listing src = scan_folder(source_dir, exts, recursive);
    std::vector<std::string> orig_paths, loc_paths;
    // Moved out, so `src.stats` is empty from here on.
    audio::StatMap stats = std::move(src.stats);
    if (misma) {
        // Each file goes to exactly one side, by whether its name carries a marker.
        for (auto& p : src.paths)
            (naming::is_localized(fsu::basename(p), rule, sub) ? loc_paths : orig_paths).push_back(std::move(p));
    } else {
        Listing tgt = scan_folder(target_dir, exts, recursive);
        orig_paths = std::move(src.paths);
        loc_paths = std::move(tgt.paths);
        // emplace leaves a path already present untouched.
        for (auto& [p, st] : tgt.stats) stats.emplace(p, st);
    }

    std::vector<File> origs = read_side(orig_paths, stats, progress, "leyendo los audios originales");
    std::vector<File> locs = read_side(loc_paths, stats, progress, "leyendo los audios localizados");
    int64_t all = int64_t(origs.size() + locs.size());
    if (progress) progress(all, all, std::string("emparejando"));

    // Group both sides by match key, each group in listing order; std::map walks
    // the keys in code-point order.
    std::map<std::string, std::vector<const File*>> by_key;
    for (File& f : origs) {
        // Originals are keyed with an empty sub, so a trailing dot-part on an original is never
        // stripped and its suffix stays empty.
        f.key = naming::match_key(f.name, rule, "");
        f.stem = naming::split_ext(f.name).first;
        by_key[f.key].push_back(&f);
    }
    std::unordered_map<std::string, std::vector<const File*>> cands;
    for (File& f : locs) {
        f.key = naming::match_key(f.name, rule, sub);
        auto [stem, suffix, ext] = split_name(f.name, sub);
        f.stem = std::move(stem);
        f.suffix = std::move(suffix);
        cands[f.key].push_back(&f);
    }

    std::vector<Row> rows;
    rows.reserve(origs.size() + locs.size());
    // Indexed by position in `locs`, found by pointer difference.
    std::vector<char> used(locs.size(), 0);  // localized files some original received
    for (const auto& [key, group] : by_key) {
        auto c = cands.find(key);
        // In delivery mode an original with no localized match gets no row; otherwise it becomes a
        // "sin localizado" row.
        if (entrega && c == cands.end()) continue;
        for (const File* o : group) {
            Row r;
            r.base = o->stem;
            r.key = key;
            r.src = o;
            const File* chosen = nullptr;
            if (c != cands.end()) {
                // The first candidate in listing order that carries the sub-extension wins,
                // otherwise the first candidate. Several originals sharing a key can all receive
                // the same localized file.
                for (const File* t : c->second)
                    if (!t->suffix.empty()) { chosen = t; break; }
                if (!chosen) {
                    chosen = c->second.front();
                    if (!sub.empty()) r.issues.push_back("falta la sub-extensión ." + sub);
                }
            }
            if (!chosen) {
                r.issues.push_back("sin localizado");
                r.name_status = "fail";
            } else {
                used[size_t(chosen - locs.data())] = 1;
                r.tgt = chosen;
                // The name fails when a sub-extension is expected but the chosen file lacks it.
                r.name_status = !sub.empty() && chosen->suffix.empty() ? "fail" : "ok";
                const auto &ps = o->probe, &pt = chosen->probe;
                // Zero counts as unknown, so the values are compared only when both sides are
                // known.
                if (ps.sample_rate && pt.sample_rate && ps.sample_rate != pt.sample_rate)
                    r.issues.push_back("sample rate " + std::to_string(ps.sample_rate) + " vs " +
                                       std::to_string(pt.sample_rate));
                if (ps.channels && pt.channels && ps.channels != pt.channels)
                    r.issues.push_back("canales " + std::to_string(ps.channels) + " vs " +
                                       std::to_string(pt.channels));
                // Percent change relative to the original: 10.0 s against 10.8 s gives +8.0. With
                // no original duration `diff` stays empty and the duration status is "na".
                if (ps.duration > 0) r.diff = (pt.duration - ps.duration) / ps.duration * 100;
            }
            rows.push_back(std::move(r));
        }
    }

    for (const File& t : locs) {
        if (used[size_t(&t - locs.data())]) continue;
        Row r;
        r.base = t.stem;
        r.key = t.key;
        r.tgt = &t;
        r.issues.push_back(entrega ? "sin original de referencia" : "sin original");
        // In delivery mode a file with no original is not a name failure, only marked as without
        // reference.
        r.name_status = entrega ? "ok" : "fail";
        r.sin_referencia = entrega;
        rows.push_back(std::move(r));
    }

    // Suggestions are made only outside delivery mode.
    if (!entrega) _suggest(rows);

    // Stable sort by lower-cased base, then localized name (a missing one first).
    struct SortKey {
        std::string base, target;
        size_t i;
    };
    std::vector<SortKey> order;
    order.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i)
        order.push_back({text::lower(rows[i].base), rows[i].tgt ? rows[i].tgt->name : std::string(), i});
    // Stable, so rows with equal keys keep their build order.
    std::stable_sort(order.begin(), order.end(), [](const SortKey& x, const SortKey& y) {
        if (x.base != y.base) return x.base < y.base;
        return x.target < y.target;
    });

    Result res;
    res.rows.reserve(rows.size());
    for (const SortKey& k : order) {
        Row& r = rows[k.i];
        std::string dur = _dur_status(r.diff, warn_pct, fail_pct);
        bool tech_warn = false;
        // Technical problems are recognised by the issue texts' prefixes, so the messages built
        // above must keep them.
        for (const auto& s : r.issues) tech_warn = tech_warn || text::starts_with(s, "sample rate") || text::starts_with(s, "canales");
        std::string tech = tech_warn ? "warn" : "ok";

        Json row = Json::object();
        row["base"] = r.base;
        row["key"] = r.key;
        side_fields(row, "source", r.src);
        side_fields(row, "target", r.tgt);
        row["diff_pct"] = opt_num(r.diff);
        row["suggestion"] = r.suggestion ? Json(*r.suggestion) : Json(nullptr);
        row["name_status"] = r.name_status;
        row["sin_referencia"] = r.sin_referencia;
        row["misma_carpeta"] = misma;
        row["tech_status"] = tech;
        row["dur_status"] = dur;
        // The worst of the three; a "na" duration counts as "ok".
        row["status"] = combine({r.name_status, dur, tech});
        row["issues"] = r.issues;
        res.rows.push_back(std::move(row));
    }
    return res;
}

// Rows that are not objects count only in `total`.
Json summarize(const std::vector<Json>& rows) {
    static const std::set<std::string> FIXED = {"total", "missing_target", "orphan_target", "name_fail",
                                                "dur_fail"};
    Json s = {{"total", rows.size()}, {"ok", 0},           {"warn", 0},     {"fail", 0},
              {"missing_target", 0},  {"orphan_target", 0}, {"name_fail", 0}, {"dur_fail", 0}};
    auto present = [](const Json& r, const char* k) {
        auto it = r.find(k);
        return it != r.end() && !it->is_null();
    };
    for (const Json& r : rows) {
        if (!r.is_object()) continue;
        // Any other status gets a counter of its own name (never one of the fixed ones).
        std::string st = jsonu::str(r, "status");
        if (!st.empty() && !FIXED.count(st)) s[st] = s.value(st, int64_t(0)) + 1;
        // A side counts as present only when its key exists and is not null; side_fields writes
        // null for a missing side.
        bool src = present(r, "source"), tgt = present(r, "target");
        if (src && !tgt) s["missing_target"] = s["missing_target"].get<int64_t>() + 1;
        if (tgt && !src) s["orphan_target"] = s["orphan_target"].get<int64_t>() + 1;
        if (jsonu::str(r, "name_status") == "fail") s["name_fail"] = s["name_fail"].get<int64_t>() + 1;
        if (jsonu::str(r, "dur_status") == "fail") s["dur_fail"] = s["dur_fail"].get<int64_t>() + 1;
    }
    return s;
}

}  // namespace pairing
