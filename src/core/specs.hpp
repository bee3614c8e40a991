#pragma once
// Loudness specs: the ready-made presets, the user's own spec, judging one
// file's measurements against a spec, and the spec in one line of text.
// A spec is a list of independent checks (one measured quantity, a range),
// so a post-house "average and peaks in dB" spec and a broadcast "LUFS and
// true peak" spec are the same kind of record.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace specs {

struct Metric {
    const char* key;     // "rms", "sample", "lufs", "true"
    const char* label;   // as the observations name it
    const char* unidad;
    const char* ayuda;
    const char* campo;   // the field that holds the value
    bool de_analisis;    // in the analysis record (else the loudness record)
};
extern const std::array<Metric, 4> METRICS;
const Metric* metric(const std::string& key);  // nullptr for an unknown key

constexpr double SILENCIO_DB = -60.0;     // sample peak at or below: a mute file
constexpr double BAJO_DB = -45.0;         // sample peak at or below: very low
constexpr double MARGEN_ESTIMADO = 1.0;   // default margin of an estimated spec, dB
constexpr double FILO_DB = 0.5;           // a value this close to a bound is on the edge

// One preset: the key the settings store in `spec`, and its spec record
// (label, and where given checks, orientativa, margen, lra_max).
struct Preset {
    std::string key;
    Json spec;
};
const std::vector<Preset>& PRESETS();
// The table as the page receives it: a list, in order, of the spec records
// with their `key` first.
Json presets_for_page();

// The number rule of the user's fields: null, "" and "—" are not set; any
// other value is read as a float, and what does not read is not set.
std::optional<double> _f(const Json& v);
// Within FILO_DB of a set bound, inside the range; both ends inclusive.
bool _al_filo(double value, std::optional<double> min, std::optional<double> max);

// The spec in force: the custom record when it is active (null when it keeps
// no usable check), else a copy of the preset `name`; null for no spec.
Json resolve(const Json& name, const Json& custom);

struct Verdict {
    std::string status;               // "ok", "warn", "fail" or "na"
    std::vector<std::string> issues;  // observations, in Spanish
};
// One file judged: `loud` is its loudness record, `analysis` its analysis
// record (either may be null or an error record), `spec` a spec or null.
Verdict evaluate(const Json& loud, const Json& analysis, const Json& spec);

std::string describe(const Json& spec);

}  // namespace specs
