// Column roles: a first guess, per sheet, of which column names the audio file,
// which hold the texts and which the duration tolerance.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/scripts_index.hpp"
#include "core/textmatch.hpp"
#include "formats/ooxml.hpp"
#include "util/numfmt.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

namespace scripts_index {

namespace {

// How many values of a text column the language guess looks at.
constexpr size_t LANG_SAMPLE = 80;

bool ascii_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Space, the controls 0x09–0x0D and the separators 0x1C–0x1F.
bool ascii_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F); }

// Is the code point at the start of `s` white space? `len` gets its length in
// bytes (1 for a byte that does not begin a valid sequence).
bool space_at(std::string_view s, size_t& len) {
    // Requires a non-empty s. A stray continuation byte (0x80–0xBF) as lead gives want 0 and reads
    // as a non-space byte of length 1.
    auto c = (unsigned char)s[0];
    len = 1;
    if (c < 0x80) return ascii_space(c);
    size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    if (!want || want > s.size()) return false;
    // Keeps the lead byte's payload bits: mask 0x1F for two bytes, 0x0F for three, 0x07 for four;
    // C2 A0 decodes to 0xA0.
    char32_t cp = c & (0x3F >> (want - 1));
    for (size_t k = 1; k < want; ++k) {
        auto b = (unsigned char)s[k];
        if ((b & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (b & 0x3F);
    }
    len = want;
    return text::is_space(cp);
}

// White space (Unicode) off both ends, without copying.
std::string_view strip(std::string_view s) {
    size_t a = 0, b = s.size(), len = 0;
    while (a < b && space_at(s.substr(a, b - a), len)) a += len;
    while (b > a) {
        size_t j = b - 1;
        while (j > a && ((unsigned char)s[j] & 0xC0) == 0x80) --j;
        // Steps back to the lead byte of the last code point; if its sequence does not end exactly
        // at b (a broken sequence), trimming stops.
        if (!space_at(s.substr(j, b - j), len) || j + len != b) break;
        b = j;
    }
    return s.substr(a, b - a);
}

// Three or more runs of ASCII letters and digits joined by single "_", "-" or ".".
bool fileish_name(std::string_view s) {
    // "sc01_t02.wav" has three runs and passes; "take_01" (two runs), "a__b_c" (an empty run) and
    // a trailing "_" fail.
    size_t runs = 0, i = 0;
    for (;;) {
        size_t start = i;
        while (i < s.size() && ascii_alnum((unsigned char)s[i])) ++i;
        if (i == start) return false;
        ++runs;
        if (i == s.size()) return runs >= 3;
        char c = s[i];
        if (c != '_' && c != '-' && c != '.') return false;
        ++i;
    }
}

// Whitespace-separated words.
size_t word_count(std::string_view s) {
    // Counts each change from space to non-space; an empty or all-space text gives 0.
    size_t n = 0, len = 0;
    bool in_word = false;
    for (size_t i = 0; i < s.size(); i += len) {
        bool sp = space_at(s.substr(i), len);
        if (!sp && !in_word) ++n;
        in_word = !sp;
    }
    return n;
}

const rx::Regex& tol_value() {
    // Compiled once, on first use, and shared by every later call.
    static const rx::Regex re("^\\s*[±+-]?\\s*\\d+([.,]\\d+)?\\s*(%|s|seg|segundos|ms|fr|frames)?\\s*$", rx::Regex::ICASE);
    return re;
}

// Whole text like "3 %", "±0,4 s", "12 fr". Texts that cannot start so are
// turned down before the expression runs.
bool tol_like(std::string_view t) {
    if (t.empty()) return false;
    unsigned char c = (unsigned char)t[0];
    // Bytes of 0x80 and above pass the quick check so "±" can reach the expression.
    bool may = (c >= '0' && c <= '9') || c == '+' || c == '-' || c >= 0x80;  // "±", Unicode digits
    return may && tol_value().full_match(t);
}

// Distinct values after trimming and lower-casing.
size_t distinct_count(const std::vector<std::string_view>& trimmed) {
    std::unordered_set<std::string> seen;
    for (std::string_view t : trimmed) seen.insert(text::lower(t));
    return seen.size();
}

ColGuess guess_column(int i, const std::vector<std::string>& header, const std::vector<const ReadRow*>& body) {
    ColGuess g;
    g.i = i;
    g.header = size_t(i) < header.size() ? header[i] : "";
    std::vector<const std::string*> values;
    for (const ReadRow* r : body)
        if (size_t(i) < r->cells.size() && !formats::is_blank(r->cells[i])) values.push_back(&r->cells[i]);
    if (values.empty()) {
        g.role = "vacía";
        return g;
    }
    size_t fileish = 0, words = 0, tolish = 0;
    std::vector<std::string_view> trimmed;
    trimmed.reserve(values.size());
    for (const std::string* v : values) {
        trimmed.push_back(strip(*v));
        std::string_view t = trimmed.back();
        // A value counts as file-like if it ends in an audio extension, or is a three-run name
        // whose untrimmed text::length exceeds 8.
        if (has_audio_suffix(*v) || (fileish_name(t) && text::length(*v) > 8)) ++fileish;
        words += word_count(*v);
        if (tol_like(t)) ++tolish;
    }
    // The role is decided on the exact shares; only the record's fields are rounded.
    const double n = double(values.size());
    const double file_share = double(fileish) / n;
    const double avg_words = double(words) / n;
    const double tol_share = double(tolish) / n;
    // The denominator is at least 1, so a header-only sheet does not divide by zero.
    g.fill = numfmt::round_to(n / double(std::max<size_t>(1, body.size())), 2);
    g.fileish = numfmt::round_to(file_share, 2);
    g.avg_words = numfmt::round_to(avg_words, 1);
    if (file_share > 0.6) {
        g.role = "archivo";
    } else if (tol_share > 0.7 && avg_words < 2) {
        g.role = "tolerancia?";
    } else if (avg_words >= 2.5) {
        g.role = "texto";
        std::vector<std::string> sample;
        for (size_t k = 0; k < values.size() && k < LANG_SAMPLE; ++k) sample.push_back(*values[k]);
        g.lang = textmatch::guess_lang(sample);
    } else if (avg_words < 3 && distinct_count(trimmed) <= std::max<size_t>(3, values.size() / 8)) {
        g.role = "etiqueta";
    } else {
        g.role = "otro";
    }
    return g;
}

// Requires at least one row. The first row is the header and the rest the body; a lone row serves
// as both. Columns run to the widest row so every cell position gets a guess.
SheetRoles sheet_roles(const std::vector<const ReadRow*>& rows) {
    SheetRoles out;
    size_t width = 0;
    for (const ReadRow* r : rows) width = std::max(width, r->cells.size());
    out.header = rows.front()->cells;
    std::vector<const ReadRow*> body(rows.size() > 1 ? rows.begin() + 1 : rows.begin(), rows.end());
    for (size_t i = 0; i < width; ++i) {
        out.cols.push_back(guess_column(int(i), out.header, body));
        if (out.cols.back().role == "texto") out.text_cols.push_back(int(i));
    }
    out.file_col = _pick_file(out.cols);
    out.tol_col = _pick_tol(out.cols);
    return out;
}

}  // namespace

// Groups rows by loc in order of first appearance, keeping row order within each group, and
// guesses roles per group.
Roles _roles(const std::vector<ReadRow>& rows) {
    std::vector<std::pair<std::string, std::vector<const ReadRow*>>> groups;
    std::unordered_map<std::string, size_t> where;
    for (const ReadRow& r : rows) {
        auto [it, fresh] = where.emplace(r.loc, groups.size());
        if (fresh) groups.push_back({r.loc, {}});
        groups[it->second].second.push_back(&r);
    }
    Roles out;
    out.reserve(groups.size());
    for (auto& [loc, members] : groups) out.emplace_back(loc, sheet_roles(members));
    return out;
}

// Three passes: a header containing a FILE_WORDS entry (word order first, then column order) with
// fileish above 0.3; then the best "archivo" column by fileish, then fill, earlier columns winning
// ties; then any column whose rounded fileish exceeds 0.5, which covers exact shares just under
// 0.6 that rounding lifts.
std::optional<int> _pick_file(const std::vector<ColGuess>& cols) {
    std::vector<std::string> headers;
    for (const ColGuess& c : cols) headers.push_back(text::lower(c.header));
    // The header decides over the content, the words in their order before the columns.
    for (std::string_view word : FILE_WORDS)
        for (size_t k = 0; k < cols.size(); ++k)
            if (headers[k].find(word) != std::string::npos && cols[k].fileish > 0.3) return cols[k].i;
    const ColGuess* best = nullptr;
    for (const ColGuess& c : cols) {
        if (c.role != "archivo") continue;
        if (!best || c.fileish > best->fileish || (c.fileish == best->fileish && c.fill > best->fill)) best = &c;
    }
    if (best) return best->i;
    for (const ColGuess& c : cols)
        if (!best || c.fileish > best->fileish) best = &c;
    if (best && best->fileish > 0.5) return best->i;
    return std::nullopt;
}

// Columns are scanned in order and the first header holding any TOL_WORDS entry wins regardless of
// content; otherwise the first "tolerancia?" column, or none.
std::optional<int> _pick_tol(const std::vector<ColGuess>& cols) {
    for (const ColGuess& c : cols) {
        std::string h = text::lower(c.header);
        for (std::string_view word : TOL_WORDS)
            if (h.find(word) != std::string::npos) return c.i;
    }
    for (const ColGuess& c : cols)
        if (c.role == "tolerancia?") return c.i;
    return std::nullopt;
}

// Linear search; the first match is returned, nullptr when loc is absent.
const SheetRoles* Doc::roles_of(std::string_view loc) const {
    for (const auto& [l, r] : roles)
        if (l == loc) return &r;
    return nullptr;
}

Json to_json(const ColGuess& c) {
    Json j = {{"i", c.i}, {"header", c.header}, {"role", c.role}, {"lang", c.lang}, {"fill", c.fill},
              {"fileish", c.fileish}};
    // avg_words is written only when set; guess_column sets it only for columns that have values.
    if (c.avg_words) j["avg_words"] = *c.avg_words;
    return j;
}

Json to_json(const SheetRoles& r) {
    Json cols = Json::array();
    for (const ColGuess& c : r.cols) cols.push_back(to_json(c));
    // A missing file or tolerance column becomes JSON null.
    return Json{{"cols", std::move(cols)},
                {"file_col", r.file_col ? Json(*r.file_col) : Json()},
                {"text_cols", r.text_cols},
                {"tol_col", r.tol_col ? Json(*r.tol_col) : Json()},
                {"header", r.header}};
}

// An object keyed by loc.
Json to_json(const Roles& roles) {
    Json j = Json::object();
    for (const auto& [loc, r] : roles) j[loc] = to_json(r);
    return j;
}

}  // namespace scripts_index
