/*
 * Turns a user's tolerance cell into a Tolerance record, keeps those records and a table of
 * category percents in JSON, and judges a target duration against its source. parse tries four
 * readings in order: the whole cell as a signed number with an optional unit, the cell as an exact
 * category name, a number with a unit found anywhere in the text, and a category name contained in
 * the text. Milliseconds and frames become seconds, and make derives the warning level from
 * WARN_FACTOR. status then compares the difference, in seconds or as a percent of the source,
 * against that warning level and the maximum.
 */
#include "core/tolerance.hpp"

#include <utf8proc.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "util/numfmt.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

namespace tolerance {

namespace {

// Sign: plus-minus, plus, hyphen-minus or the typographic minus (U+2212).
const rx::Regex& NUM() {
    // The whole cell must be the number. Any sign is matched and dropped, so only the size of the
    // tolerance counts.
    static const rx::Regex re(
        "^\\s*(?:[±+\\-]|\u2212)?\\s*(\\d+(?:[.,]\\d+)?)\\s*"
        "(%|s|seg|segs|segundos|ms|f|fr|frames|fotogramas)?\\s*$",
        rx::Regex::ICASE);
    return re;
}

const rx::Regex& EMBEBIDO() {
    // Searched anywhere in the text. Letter units need a word boundary after them, so only the
    // short forms s, ms and fr are recognised here.
    static const rx::Regex re(
        "(?:[±+\\-]|\u2212)?\\s*(\\d+(?:[.,]\\d+)?)\\s*(%|s\\b|ms\\b|fr\\b)", rx::Regex::ICASE);
    return re;
}

// `\d` accepts any decimal digit (Arabic-Indic, full-width, ...). Decimal digits
// are encoded in runs of ten starting at zero, so a digit's value is its
// distance from the start of its run, modulo 10 for the blocks of several runs.
int digit_value(char32_t c) {
    if (c >= U'0' && c <= U'9') return int(c - U'0');
    int k = 0;
    while (c - k > 0 && utf8proc_category(utf8proc_int32_t(c - k - 1)) == UTF8PROC_CATEGORY_ND) ++k;
    return k % 10;
}

// The captured number, with a comma read as a decimal point.
double read_number(const std::string& s) {
    std::string ascii;
    for (char32_t c : text::to_u32(s)) {
        // A comma and a point both become a decimal point, so "2,5" reads as 2.5.
        if (c == U',' || c == U'.') ascii += '.';
        else ascii += char('0' + digit_value(c));
    }
    double v = 0.0;
    // When from_chars fails, v stays 0.0.
    std::from_chars(ascii.data(), ascii.data() + ascii.size(), v);
    return v;
}

Tolerance make(const std::string& kind, double max, const std::string& raw,
               std::optional<std::string> cat) {
    Tolerance t;
    t.kind = kind;
    t.max = max;
    // The warning level is rounded to four decimals, the same as from_json's default.
    t.warn = numfmt::round_to(max * WARN_FACTOR, 4);
    t.raw = raw;
    t.cat = std::move(cat);
    return t;
}

// Record for a number and its unit as written ("" when none).
Tolerance from_match(const rx::Match& m, const std::string& raw, double fps) {
    double n = read_number(*m.groups[1]);
    // A long s (U+017F), which the case-insensitive pattern can accept for s, is mapped to s so
    // that the unit tests below see it.
    std::string unit = text::replace_all(text::lower(m.groups[2].value_or("")), "\u017f", "s");
    // A bare number counts as a percent: "3" gives pct 3.
    if (unit.empty() || unit == "%") return make("pct", n, raw, std::nullopt);
    if (unit == "ms") return make("sec", n / 1000.0, raw, std::nullopt);
    // Frames are divided by the frame rate: "12 fr" at 24 fps gives 0.5 s.
    if (unit == "f" || unit == "fr" || unit == "frames" || unit == "fotogramas")
        return make("sec", n / fps, raw, std::nullopt);
    return make("sec", n, raw, std::nullopt);  // s, seg, segs, segundos
}

// A user's percent: a number, or a text that reads wholly as one.
std::optional<double> percent_of(const Json& v) {
    if (v.is_number()) {
        double d = v.get<double>();
        return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
    }
    if (!v.is_string()) return std::nullopt;
    std::string s = text::strip(v.get_ref<const std::string&>());
    // from_chars does not accept a leading '+', so it is dropped first.
    if (!s.empty() && s[0] == '+') s.erase(0, 1);
    double d = 0.0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), d);
    // Only a full parse counts, so "5%" or "5 pct" is not a percent here.
    if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(d))
        return std::nullopt;
    return d;
}

// Characters trimmed from both ends of the category key: blanks and . : -
const std::u32string& key_trim() {
    static const std::u32string chars = [] {
        std::u32string s = U".:-";
        // Collects every code point up to U+3000 that text::is_space counts as a blank.
        for (char32_t c = 0; c <= 0x3000; ++c)
            if (text::is_space(c)) s.push_back(c);
        return s;
    }();
    return chars;
}

std::optional<std::string> cell_text(const Json& value) {
    std::string s;
    if (value.is_string()) s = value.get_ref<const std::string&>();
    else if (value.is_number_integer()) s = value.dump();
    else if (value.is_number()) s = numfmt::repr(value.get<double>());
    else return std::nullopt;
    s = text::strip(s);
    if (s.empty()) return std::nullopt;
    return s;
}

}  // namespace

Json to_json(const Tolerance& t) {
    Json j = Json::object();
    j["kind"] = t.kind;
    j["max"] = t.max;
    j["warn"] = t.warn;
    j["raw"] = t.raw;
    j["cat"] = t.cat ? Json(*t.cat) : Json(nullptr);
    return j;
}

std::optional<Tolerance> from_json(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    auto kind = j.find("kind");
    auto max = j.find("max");
    if (kind == j.end() || !kind->is_string() || max == j.end() || !max->is_number())
        return std::nullopt;
    Tolerance t;
    t.kind = kind->get<std::string>();
    t.max = max->get<double>();
    t.warn = jsonu::num(j, "warn", numfmt::round_to(t.max * WARN_FACTOR, 4));
    t.raw = jsonu::str(j, "raw");
    auto cat = j.find("cat");
    if (cat != j.end() && cat->is_string()) t.cat = cat->get<std::string>();
    return t;
}

std::vector<Category> category_table(const Json& user) {
    std::vector<Category> table;
    // User names are compared exactly with the defaults. A match replaces the default percent, a
    // new name is appended, and values that do not read as a percent are skipped.
    table.reserve(DEFAULT_CATEGORIES.size() + (user.is_object() ? user.size() : 0));
    for (const auto& c : DEFAULT_CATEGORIES) table.push_back({std::string(c.name), c.pct});
    if (!user.is_object()) return table;
    for (const auto& [name, value] : user.items()) {
        auto pct = percent_of(value);
        if (!pct) continue;
        bool found = false;
        for (auto& c : table) {
            if (c.name == name) {
                c.pct = *pct;
                found = true;
                break;
            }
        }
        if (!found) table.push_back({name, *pct});
    }
    return table;
}

std::optional<Tolerance> parse(const Json& value, const Json& categories, double fps) {
    auto raw = cell_text(value);
    if (!raw) return std::nullopt;
    // A rate below 1, or NaN (the comparison is false), becomes 1, so dividing frames by it stays
    // finite.
    if (!(fps >= 1.0)) fps = 1.0;

    rx::Match m;
    if (NUM().search(*raw, &m)) return from_match(m, *raw, fps);

    std::vector<Category> table = category_table(categories);
    // The category key is lower-cased and trimmed of blanks and . : -, so "  Music: " becomes
    // "music".
    std::string key = text::strip_chars(text::lower(*raw), key_trim());
    for (const auto& c : table)
        if (c.name == key) return make("pct", c.pct, *raw, key);

    if (EMBEBIDO().search(*raw, &m)) return from_match(m, *raw, fps);

    // The first table entry contained in the key wins, and defaults come before user additions.
    for (const auto& c : table)
        if (key.find(c.name) != std::string::npos) return make("pct", c.pct, *raw, c.name);
    return std::nullopt;
}

std::pair<std::string, std::string> status(const std::optional<Tolerance>& tol,
                                           std::optional<double> source_dur,
                                           std::optional<double> target_dur,
                                           double fallback_warn, double fallback_fail) {
    // A missing duration or a zero source gives "na", which also avoids dividing by zero below.
    if (!source_dur || !target_dur || *source_dur == 0.0) return {"na", ""};
    double src = *source_dur, tgt = *target_dur;
    double diff_s = std::fabs(tgt - src);
    // The percent is relative to the source: 10 s against 10.3 s gives 3 %.
    double diff_pct = diff_s / src * 100.0;

    double value, warn, fail;
    std::string detail;
    if (tol && tol->kind == "sec") {
        value = diff_s;
        warn = tol->warn;
        fail = tol->max;
        detail = numfmt::fmt("%.3f s / %.2f s permitidos", diff_s, tol->max);
    } else if (tol) {
        value = diff_pct;
        warn = tol->warn;
        fail = tol->max;
        detail = numfmt::fmt("%.2f %% / %.2f %% permitidos", diff_pct, tol->max);
    } else {
        value = diff_pct;
        warn = fallback_warn;
        fail = fallback_fail;
    }
    // Both bounds are inclusive: a difference equal to the maximum fails.
    if (value >= fail) return {"fail", detail};
    if (value >= warn) return {"warn", detail};
    return {"ok", detail};
}

}  // namespace tolerance
