/*
 * Loudness and level specs: a table of metrics, built-in presets, turning a chosen preset or
 * custom settings into one spec object, and judging measured audio against it. resolve produces
 * the spec that evaluate and describe read. evaluate takes each check's value from either the
 * analysis record or the loudness record, as its metric says, ranks the outcome na, ok, warn or
 * fail, and collects issue texts. An estimated ("orientativa") spec turns overshoots within its
 * margin into warnings, while a strict spec fails any overshoot and warns on values close to a
 * bound.
 */
#include "core/specs.hpp"

#include <charconv>

#include "util/numfmt.hpp"
#include "util/text.hpp"

namespace specs {

// The last flag reads rms and sample from the analysis record, lufs and true from the loudness
// record.
const std::array<Metric, 4> METRICS{{
    {"rms", "nivel medio", "dB", "RMS de la parte que suena, sin el silencio de cabeza y cola", "rms_active_db", true},
    {"sample", "pico", "dBFS", "pico de muestra", "peak_db", true},
    {"lufs", "integrado", "LUFS", "loudness integrado EBU R128", "lufs", false},
    {"true", "true peak", "dBTP", "pico real con sobremuestreo x4", "true_peak", false},
}};

// Linear search; an unknown key gives nullptr, and every caller then drops that check.
const Metric* metric(const std::string& key) {
    for (const Metric& m : METRICS)
        if (key == m.key) return &m;
    return nullptr;
}

namespace {

// A null min or max means no bound on that side.
Json check(const char* metric, Json min, Json max) {
    return Json{{"metric", metric}, {"min", std::move(min)}, {"max", std::move(max)}};
}

std::vector<Preset> build_presets() {
    // post_lufs_checks copies these and appends the lufs and true peak checks.
    const Json post_checks = Json::array({check("rms", -18.0, -12.0), check("sample", -6.0, -3.0)});
    Json post_lufs_checks = post_checks;
    post_lufs_checks.push_back(check("lufs", -25.0, -21.0));
    post_lufs_checks.push_back(check("true", nullptr, -1.0));
    // The "" preset has no checks, so resolve gives null for it and evaluate treats it as no spec.
    return {
        {"", Json{{"label", "sin specs (sólo mudos y muy bajos)"}}},
        {"post", Json{{"label", "post house · medio −18 a −12 dB, picos −6 a −3 dBFS (estimado)"},
                      {"checks", post_checks}, {"orientativa", true}, {"margen", 1.0}}},
        {"post_estricto", Json{{"label", "post house · el mismo rango, exigido al dB"}, {"checks", post_checks}}},
        {"post_lufs", Json{{"label", "post house + loudness · lo anterior y −23 LUFS ±2 (estimado)"},
                           {"checks", post_lufs_checks}, {"orientativa", true}, {"margen", 1.0}}},
        {"r128", Json{{"label", "EBU R128 · −23 LUFS ±1, true peak ≤ −1"},
                      {"checks", {check("lufs", -24.0, -22.0), check("true", nullptr, -1.0)}},
                      {"lra_max", 20.0}}},
        {"atsc", Json{{"label", "ATSC A/85 · −24 LKFS ±2, true peak ≤ −2"},
                      {"checks", {check("lufs", -26.0, -22.0), check("true", nullptr, -2.0)}},
                      {"lra_max", 20.0}}},
        {"streaming", Json{{"label", "streaming · −27 LKFS diálogo, true peak ≤ −2"},
                           {"checks", {check("lufs", -29.0, -25.0), check("true", nullptr, -2.0)}}}},
        {"web", Json{{"label", "web / plataformas · −16 LUFS ±1, true peak ≤ −1"},
                     {"checks", {check("lufs", -17.0, -15.0), check("true", nullptr, -1.0)}},
                     {"lra_max", 12.0}}},
        {"game", Json{{"label", "videojuego · −23 LUFS ±2, true peak ≤ −3"},
                      {"checks", {check("lufs", -25.0, -21.0), check("true", nullptr, -3.0)}}}},
    };
}

// A measured value: a number in the record; absent, null or anything else is not measured.
std::optional<double> value_in(const Json& record, const char* key) {
    // Only JSON numbers count here; a numeric string such as "-12" is not a measurement, unlike in
    // _f.
    if (!record.is_object()) return std::nullopt;
    auto it = record.find(key);
    if (it == record.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

// Ranks grow with severity, so std::max keeps the worst; STATUS is indexed by rank.
const int RANK_NA = 0, RANK_OK = 1, RANK_WARN = 2, RANK_FAIL = 3;
const char* const STATUS[] = {"na", "ok", "warn", "fail"};

// The margin an estimated spec allows; 0 or not set means the default.
double margen_of(const Json& spec) {
    // _f also accepts numeric strings and booleans; a text it cannot parse falls back to
    // MARGEN_ESTIMADO.
    auto m = _f(spec.is_object() ? spec.value("margen", Json()) : Json());
    return (!m || *m == 0.0) ? MARGEN_ESTIMADO : *m;
}

bool is_orientativa(const Json& spec) { return jsonu::flag(spec, "orientativa", false); }

}  // namespace

const std::vector<Preset>& PRESETS() {
    // Built once, on the first call, as a function-local static.
    static const std::vector<Preset> table = build_presets();
    return table;
}

Json presets_for_page() {
    Json out = Json::array();
    for (const Preset& p : PRESETS()) {
        Json rec{{"key", p.key}};
        // Each record is "key" followed by the preset's spec fields.
        for (auto it = p.spec.begin(); it != p.spec.end(); ++it) rec[it.key()] = it.value();
        out.push_back(std::move(rec));
    }
    return out;
}

// Numbers pass through, true and false become 1 and 0, and strings are parsed after trimming. ""
// and "—" give no value; "+3" gives 3; "++3", "+-3", "3 dB" and "1,5" are rejected, since the
// whole text must parse.
std::optional<double> _f(const Json& v) {
    if (v.is_number()) return v.get<double>();
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (!v.is_string()) return std::nullopt;
    const std::string& raw = v.get_ref<const std::string&>();
    if (raw.empty() || raw == "—") return std::nullopt;
    std::string s = text::strip(raw);
    // One sign at most: from_chars takes a leading '-' but not a '+'.
    if (!s.empty() && s[0] == '+') {
        s.erase(0, 1);
        if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
    }
    double out = 0.0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return out;
}

// True when value is within FILO_DB inside a bound, ends included: [max−FILO_DB, max] or [min,
// min+FILO_DB].
bool _al_filo(double value, std::optional<double> min, std::optional<double> max) {
    if (max && *max - FILO_DB <= value && value <= *max) return true;
    if (min && *min <= value && value <= *min + FILO_DB) return true;
    return false;
}

Json resolve(const Json& name, const Json& custom) {
    // An active custom spec replaces the named preset entirely. Checks with an unknown metric or
    // no parsable bound are dropped; if none remain the result is null, with no fallback to the
    // name.
    if (custom.is_object() && jsonu::flag(custom, "activa", false)) {
        Json checks = Json::array();
        auto list = custom.find("checks");
        if (list != custom.end() && list->is_array()) {
            for (const Json& c : *list) {
                if (!c.is_object() || !metric(jsonu::str(c, "metric"))) continue;
                auto lo = _f(c.value("min", Json()));
                auto hi = _f(c.value("max", Json()));
                if (!lo && !hi) continue;
                checks.push_back(check(c["metric"].get_ref<const std::string&>().c_str(),
                                       lo ? Json(*lo) : Json(), hi ? Json(*hi) : Json()));
            }
        }
        if (checks.empty()) return nullptr;
        auto lra = _f(custom.value("lra_max", Json()));
        return Json{{"label", "propias"},
                    {"checks", std::move(checks)},
                    {"orientativa", jsonu::flag(custom, "orientativa", false)},
                    {"margen", margen_of(custom)},
                    {"lra_max", lra ? Json(*lra) : Json()}};
    }
    // Otherwise the name must be a string or null; null selects the "" preset. An unknown name, or
    // a preset without checks, gives null.
    if (!name.is_null() && !name.is_string()) return nullptr;
    const std::string key = name.is_string() ? name.get<std::string>() : "";
    for (const Preset& p : PRESETS())
        if (p.key == key) return p.spec.contains("checks") ? p.spec : Json(nullptr);
    return nullptr;
}

Verdict evaluate(const Json& loud, const Json& analysis, const Json& spec) {
    Verdict v;
    auto peak = value_in(analysis, "peak_db");
    // Silence fails at once, before any spec is consulted.
    if (jsonu::flag(analysis, "silent", false) || (peak && *peak <= SILENCIO_DB)) return {"fail", {"sin audio"}};
    const bool has_loud = loud.is_object();
    // Nothing measured at all gives "na" with no issues.
    if (!peak && !has_loud) return {"na", {}};
    if (peak && *peak <= BAJO_DB) v.issues.push_back(numfmt::fmt("volumen muy bajo (pico %.1f dBFS)", *peak));
    if (!spec.is_object()) {
        // Without a spec, only the low-volume issue can fail.
        v.status = v.issues.empty() ? "ok" : "fail";
        return v;
    }

    const bool orientativa = is_orientativa(spec);
    // A strict spec has margin 0, so any excess fails.
    const double margin = orientativa ? margen_of(spec) : 0.0;
    int rank = RANK_OK;
    int measured = 0;
    auto checks = spec.find("checks");
    if (checks != spec.end() && checks->is_array()) {
        for (const Json& c : *checks) {
            const Metric* m = metric(jsonu::str(c, "metric"));
            if (!m) continue;
            auto value = value_in(m->de_analisis ? analysis : loud, m->campo);
            if (!value) continue;
            ++measured;
            auto lo = value_in(c, "min");
            auto hi = value_in(c, "max");
            double excess = 0.0, bound = 0.0;
            const char* side = "";
            if (hi && *value > *hi) {
                excess = *value - *hi, side = "por encima de", bound = *hi;
            } else if (lo && *value < *lo) {
                excess = *lo - *value, side = "por debajo de", bound = *lo;
            }
            if (excess > 0.0) {
                std::string t = numfmt::fmt("%s %.1f %s · %s %.1f", m->label, *value, m->unidad, side, bound);
                // Margin 1.0, max −12: a value of −11.4 is 0.6 over, a warning; −10.5 is 1.5 over,
                // a failure.
                if (excess <= margin) {
                    v.issues.push_back(t + numfmt::fmt(" (%.1f dentro del margen estimado)", excess));
                    rank = std::max(rank, RANK_WARN);
                } else {
                    v.issues.push_back(t);
                    rank = RANK_FAIL;
                }
            } else if (!orientativa && _al_filo(*value, lo, hi)) {
                v.issues.push_back(numfmt::fmt("%s %.1f %s · al filo del rango", m->label, *value, m->unidad));
                if (rank == RANK_OK) rank = RANK_WARN;
            }
        }
    }

    auto lra_max = value_in(spec, "lra_max");
    auto lra = value_in(loud, "lra");
    // A loudness range over lra_max fails even when the spec is orientativa.
    if (lra_max && lra && *lra > *lra_max) {
        v.issues.push_back(numfmt::fmt("rango %.1f LU · máximo %.1f", *lra, *lra_max));
        rank = RANK_FAIL;
    }
    auto clipped = value_in(analysis, "clipped_samples");
    // More than 8 clipped samples fails.
    if (clipped && *clipped > 8) {
        v.issues.push_back(numfmt::fmt("%lld muestras clipeadas", (long long)*clipped));
        rank = RANK_FAIL;
    }
    // "na" only if no check found its value and nothing raised the rank.
    if (measured == 0 && rank == RANK_OK) rank = RANK_NA;
    v.status = STATUS[rank];
    return v;
}

// Joins one piece per check with a known metric and at least one bound, plus the range limit, with
// " · "; an orientativa spec adds its margin note.
std::string describe(const Json& spec) {
    if (!spec.is_object()) return "sin specs: sólo se marcan mudos y muy bajos";
    std::vector<std::string> pieces;
    auto checks = spec.find("checks");
    if (checks != spec.end() && checks->is_array()) {
        for (const Json& c : *checks) {
            const Metric* m = metric(jsonu::str(c, "metric"));
            if (!m) continue;
            auto lo = value_in(c, "min");
            auto hi = value_in(c, "max");
            if (lo && hi)
                pieces.push_back(numfmt::fmt("%s entre %.1f y %.1f %s", m->label, *lo, *hi, m->unidad));
            else if (hi)
                pieces.push_back(numfmt::fmt("%s ≤ %.1f %s", m->label, *hi, m->unidad));
            else if (lo)
                pieces.push_back(numfmt::fmt("%s ≥ %.1f %s", m->label, *lo, m->unidad));
        }
    }
    if (auto lra_max = value_in(spec, "lra_max")) pieces.push_back(numfmt::fmt("rango ≤ %.1f LU", *lra_max));
    std::string out = text::join(pieces, " · ");
    if (is_orientativa(spec))
        out += numfmt::fmt(" — estimado: hasta %.1f dB afuera es aviso, no error", margen_of(spec));
    return out;
}

}  // namespace specs
