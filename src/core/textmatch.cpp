#include "core/textmatch.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

#include "util/seqmatch.hpp"
#include "util/text.hpp"

namespace textmatch {

namespace {

// Longest run between the marks of a bracketed direction.
constexpr size_t BRACKET_INNER_MAX = 60;

bool is_open(char32_t c) { return c == U'(' || c == U'[' || c == U'{' || c == U'*'; }
bool is_close(char32_t c) { return c == U')' || c == U']' || c == U'}' || c == U'*'; }

// Scratch code points written through an index: std::u32string::push_back
// does not inline and dominated the cost of normalising a line.
struct Buf {
    std::vector<char32_t> v;
    size_t n = 0;
    void reset(size_t cap) {
        if (v.size() < cap) v.resize(cap);
        n = 0;
    }
    void reserve_more(size_t k) {
        if (n + k > v.size()) v.resize(2 * (n + k));
    }
    std::u32string_view view() const { return {v.data(), n}; }
};

// UTF-8 to code points; an invalid byte becomes U+FFFD.
void decode(std::string_view s, Buf& out) {
    out.reset(s.size());
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    size_t n = s.size(), i = 0;
    char32_t* w = out.v.data();
    size_t k = 0;
    while (i < n) {
        if (p[i] < 0x80) {
            w[k++] = p[i++];
            continue;
        }
        utf8proc_int32_t cp;
        utf8proc_ssize_t len = utf8proc_iterate(p + i, utf8proc_ssize_t(n - i), &cp);
        if (len <= 0) {
            w[k++] = 0xFFFD;
            len = 1;
        } else {
            w[k++] = char32_t(cp);
        }
        i += size_t(len);
    }
    out.n = k;
}

int combining_class(char32_t c) {
    return c < 0x300 ? 0 : utf8proc_get_property(utf8proc_int32_t(c))->combining_class;
}

bool is_mn(char32_t c) {
    return c >= 0x300 && utf8proc_category(utf8proc_int32_t(c)) == UTF8PROC_CATEGORY_MN;
}

// Appends the canonical decomposition of c; true when it may have added marks.
bool decompose_one(char32_t c, Buf& out) {
    // Nothing below U+00C0 decomposes or is a mark.
    if (c < 0xC0) {
        out.reserve_more(1);
        out.v[out.n++] = c;
        return false;
    }
    utf8proc_int32_t buf[16];
    utf8proc_ssize_t k = utf8proc_decompose_char(utf8proc_int32_t(c), buf, 16, UTF8PROC_DECOMPOSE, nullptr);
    if (k <= 0 || k > 16) {
        buf[0] = utf8proc_int32_t(c);
        k = 1;
    }
    out.reserve_more(size_t(k));
    for (utf8proc_ssize_t j = 0; j < k; ++j) out.v[out.n++] = char32_t(buf[j]);
    return true;
}

// Puts out[from..) in canonical order (a stable sort by combining class inside
// each run of marks) and drops the non-spacing marks: NFD without Mn.
void order_and_strip(Buf& out, size_t from) {
    char32_t* v = out.v.data();
    for (size_t i = from + 1; i < out.n; ++i) {
        int cc = combining_class(v[i]);
        if (cc == 0) continue;
        for (size_t j = i; j > from && combining_class(v[j - 1]) > cc; --j) std::swap(v[j - 1], v[j]);
    }
    out.n = size_t(std::remove_if(v + from, v + out.n, is_mn) - v);
}

// Python's `\w`: a letter, a number or "_".
bool is_word_char(char32_t c) {
    if (c < 0x80)
        return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_';
    switch (utf8proc_category(utf8proc_int32_t(c))) {
        case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
            return true;
        default:
            return false;
    }
}

// Context of the final form of sigma (Unicode's Final_Sigma condition).
bool is_cased(char32_t c) {
    switch (utf8proc_category(utf8proc_int32_t(c))) {
        case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
            return true;
        default:
            return c == 0xAA || c == 0xBA || (c >= 0x2160 && c <= 0x217F) || (c >= 0x24B6 && c <= 0x24E9);
    }
}

bool is_case_ignorable(char32_t c) {
    switch (c) {
        case 0x27: case 0x2E: case 0x3A: case 0xB7: case 0x387: case 0x55F: case 0x5F4:
        case 0x2018: case 0x2019: case 0x2024: case 0x2027: case 0xFE13: case 0xFE52:
        case 0xFE55: case 0xFF07: case 0xFF0E: case 0xFF1A:
            return true;
        default:
            break;
    }
    if (c < 0x80) return c == U'^' || c == U'`';  // Sk
    switch (utf8proc_category(utf8proc_int32_t(c))) {
        case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_ME: case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_SK:
            return true;
        default:
            return false;
    }
}

// Capital sigma at the end of a word lower-cases to the final form.
bool final_sigma(std::u32string_view s, size_t i) {
    size_t j = i;
    while (j > 0 && is_case_ignorable(s[j - 1])) --j;
    if (j == 0 || !is_cased(s[j - 1])) return false;
    j = i + 1;
    while (j < s.size() && is_case_ignorable(s[j])) ++j;
    return j == s.size() || !is_cased(s[j]);
}

// Full lower-casing of s[i]. The only one-to-many mapping (U+0130) never gets
// here: it decomposes to I and a combining dot first.
char32_t lower_at(std::u32string_view s, size_t i) {
    char32_t c = s[i];
    if (c < 0x80) return (c >= U'A' && c <= U'Z') ? c + 32 : c;
    if (c == 0x3A3 && final_sigma(s, i)) return 0x3C2;
    return char32_t(utf8proc_tolower(utf8proc_int32_t(c)));
}

// A normalised text as code points, with its words as [begin, end) offsets.
struct Norm {
    std::u32string text;
    std::vector<std::pair<uint32_t, uint32_t>> spans;
    size_t size() const { return spans.size(); }
    std::u32string_view word(size_t i) const {
        return std::u32string_view(text).substr(spans[i].first, spans[i].second - spans[i].first);
    }
};

void normalize_into(std::string_view in, Norm& out) {
    thread_local Buf src, dec;
    decode(in, src);

    // Bracketed directions and the long dashes become blanks; the rest is
    // decomposed as it goes.
    dec.reset(src.n + 8);
    const char32_t* s = src.v.data();
    const size_t n = src.n;
    bool marks = false;
    for (size_t i = 0; i < n;) {
        char32_t c = s[i];
        if (is_open(c)) {
            size_t k = 0;
            while (k <= BRACKET_INNER_MAX && i + 1 + k < n && !is_close(s[i + 1 + k])) ++k;
            if (k <= BRACKET_INNER_MAX && i + 1 + k < n) {
                decompose_one(U' ', dec);
                i += k + 2;
                continue;
            }
        }
        if (c == U'…' || c == U'—' || c == U'–') c = U' ';
        marks |= decompose_one(c, dec);
        ++i;
    }
    // Accents off before lower-casing: the order matters for İ and the like.
    if (marks) order_and_strip(dec, 0);

    // Lower case; anything but word characters and the straight apostrophe
    // separates words, and separators collapse to a single blank. The result is
    // never longer than its source.
    out.text.resize(dec.n);
    out.spans.clear();
    char32_t* w = out.text.data();
    size_t len = 0;
    bool in_word = false;
    const std::u32string_view d = dec.view();
    for (size_t i = 0; i < d.size(); ++i) {
        char32_t c = lower_at(d, i);
        if (is_word_char(c) || c == U'\'') {
            if (!in_word) {
                if (len) w[len++] = U' ';
                out.spans.push_back({uint32_t(len), 0});
                in_word = true;
            }
            w[len++] = c;
        } else if (in_word) {
            out.spans.back().second = uint32_t(len);
            in_word = false;
        }
    }
    if (in_word) out.spans.back().second = uint32_t(len);
    out.text.resize(len);
}

// Words of both texts as small integers (equal words, equal ids), so that the
// word-level matcher compares ints. Returns the number of distinct words.
size_t intern(const Norm& a, const Norm& b, std::vector<int>& ia, std::vector<int>& ib) {
    thread_local std::vector<std::pair<std::u32string_view, uint32_t>> all;
    all.clear();
    for (size_t i = 0; i < a.size(); ++i) all.push_back({a.word(i), uint32_t(i)});
    for (size_t i = 0; i < b.size(); ++i) all.push_back({b.word(i), uint32_t(a.size() + i)});
    std::sort(all.begin(), all.end());
    ia.assign(a.size(), 0);
    ib.assign(b.size(), 0);
    int id = -1;
    for (size_t k = 0; k < all.size(); ++k) {
        if (k == 0 || all[k].first != all[k - 1].first) ++id;
        uint32_t pos = all[k].second;
        if (pos < a.size()) ia[pos] = id;
        else ib[pos - a.size()] = id;
    }
    return size_t(id + 1);
}

// Words shared by the two lists, repetitions included, over the longer length.
double bag_ratio(const std::vector<int>& a, const std::vector<int>& b, size_t distinct) {
    std::vector<int> count(distinct, 0);
    for (int w : a) ++count[size_t(w)];
    size_t shared = 0;
    for (int w : b) {
        if (count[size_t(w)] > 0) {
            --count[size_t(w)];
            ++shared;
        }
    }
    return double(shared) / double(std::max(a.size(), b.size()));
}

std::string join_words(const Norm& n, size_t from, size_t to) {
    if (from >= to) return "";
    return text::to_utf8(std::u32string_view(n.text).substr(n.spans[from].first, n.spans[to - 1].second - n.spans[from].first));
}

// Edit distance of two word lists (substitution, insertion, deletion cost 1).
size_t edit_distance(const std::vector<int>& r, const std::vector<int>& h) {
    std::vector<size_t> row(h.size() + 1);
    for (size_t j = 0; j <= h.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= r.size(); ++i) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= h.size(); ++j) {
            size_t up = row[j];
            size_t sub = diag + (r[i - 1] == h[j - 1] ? 0 : 1);
            row[j] = std::min({sub, up + 1, row[j - 1] + 1});
            diag = up;
        }
    }
    return row[h.size()];
}

// Function words, as written; compared after accent removal.
constexpr std::array<std::string_view, 30> STOP_ES{
    "y", "al", "de", "el", "en", "es", "la", "lo", "me", "no", "se", "su", "te", "un", "yo",
    "con", "del", "las", "los", "mas", "muy", "por", "que", "una", "como", "para", "pero",
    "más", "qué", "está"};
constexpr std::array<std::string_view, 29> STOP_EN{
    "a", "as", "at", "be", "do", "he", "in", "is", "it", "of", "on", "to", "we", "and", "are",
    "but", "for", "not", "she", "the", "was", "you", "have", "that", "they", "this", "what",
    "with", "your"};
constexpr std::array<std::string_view, 21> STOP_PT{
    "a", "e", "o", "as", "da", "de", "do", "em", "os", "se", "um", "com", "mas", "por", "que",
    "uma", "para", "muito", "é", "não", "você"};

struct StopSet {
    std::vector<std::u32string> words;  // accent-free, sorted
    bool has(std::u32string_view w) const { return std::binary_search(words.begin(), words.end(), w); }
};

template <size_t N>
StopSet stop_set(const std::array<std::string_view, N>& table) {
    StopSet s;
    for (auto w : table) s.words.push_back(text::to_u32(strip_accents(w)));
    std::sort(s.words.begin(), s.words.end());
    return s;
}

}  // namespace

std::string strip_accents(std::string_view in) {
    Buf src, out;
    decode(in, src);
    out.reset(src.n);
    for (char32_t c : src.view()) decompose_one(c, out);
    order_and_strip(out, 0);
    return text::to_utf8(out.view());
}

std::string normalize(std::string_view in) {
    Norm n;
    normalize_into(in, n);
    return text::to_utf8(n.text);
}

std::vector<std::string> words(std::string_view in) {
    Norm n;
    normalize_into(in, n);
    std::vector<std::string> out;
    out.reserve(n.size());
    for (size_t i = 0; i < n.size(); ++i) out.push_back(text::to_utf8(n.word(i)));
    return out;
}

double similarity(std::string_view a, std::string_view b) {
    thread_local Norm na, nb;
    thread_local std::vector<int> wa, wb;
    normalize_into(a, na);
    normalize_into(b, nb);
    if (na.size() == 0 && nb.size() == 0) return 1.0;
    if (na.size() == 0 || nb.size() == 0) return 0.0;
    size_t distinct = intern(na, nb, wa, wb);
    if (wa.size() > LARGO_MAXIMO || wb.size() > LARGO_MAXIMO) return bag_ratio(wa, wb, distinct);

    double word_ratio = seqmatch::SequenceMatcher<std::vector<int>>(wa, wb, false).ratio();
    if (wa.size() <= 3 && wb.size() <= 3) {
        // One to three words match all or nothing; letters tell a drawn-out
        // exclamation from another word.
        double letter_ratio = seqmatch::SequenceMatcher<std::u32string>(na.text, nb.text, false).ratio();
        return std::max(word_ratio, letter_ratio);
    }
    return word_ratio;
}

double wer(std::string_view reference, std::string_view hypothesis) {
    Norm nr, nh;
    normalize_into(reference, nr);
    normalize_into(hypothesis, nh);
    if (nr.size() == 0) return nh.size() == 0 ? 0.0 : 1.0;
    std::vector<int> r, h;
    size_t distinct = intern(nr, nh, r, h);
    if (r.size() > LARGO_MAXIMO || h.size() > LARGO_MAXIMO) return 1.0 - bag_ratio(r, h, distinct);
    return double(edit_distance(r, h)) / double(r.size());
}

std::vector<DiffEntry> diff(std::string_view reference, std::string_view hypothesis) {
    Norm nr, nh;
    normalize_into(reference, nr);
    normalize_into(hypothesis, nh);
    // Longer texts are compared on their first words only.
    if (nr.size() > LARGO_MAXIMO) nr.spans.resize(LARGO_MAXIMO);
    if (nh.size() > LARGO_MAXIMO) nh.spans.resize(LARGO_MAXIMO);
    std::vector<int> r, h;
    intern(nr, nh, r, h);
    seqmatch::SequenceMatcher<std::vector<int>> m(r, h, false);
    std::vector<DiffEntry> out;
    for (const auto& op : m.get_opcodes()) {
        switch (op.tag) {
            case seqmatch::Tag::EQUAL: out.push_back({"eq", join_words(nr, op.i1, op.i2), std::nullopt}); break;
            case seqmatch::Tag::DELETE: out.push_back({"falta", join_words(nr, op.i1, op.i2), std::nullopt}); break;
            case seqmatch::Tag::INSERT: out.push_back({"sobra", join_words(nh, op.j1, op.j2), std::nullopt}); break;
            case seqmatch::Tag::REPLACE:
                out.push_back({"cambia", join_words(nr, op.i1, op.i2), join_words(nh, op.j1, op.j2)});
                break;
        }
    }
    return out;
}

Json to_json(const std::vector<DiffEntry>& entries) {
    Json out = Json::array();
    for (const auto& e : entries) {
        Json j = Json::object();
        j["op"] = e.op;
        j["text"] = e.text;
        if (e.by) j["by"] = *e.by;
        out.push_back(std::move(j));
    }
    return out;
}

std::string guess_lang(std::string_view text) {
    return guess_lang(std::vector<std::string>{std::string(text)});
}

std::string guess_lang(const std::vector<std::string>& texts) {
    static const std::array<StopSet, 3> STOP{stop_set(STOP_ES), stop_set(STOP_EN), stop_set(STOP_PT)};
    static const std::array<const char*, 3> LANGS{"es", "en", "pt"};
    std::array<size_t, 3> count{0, 0, 0};
    size_t total = 0;
    Norm n;
    for (const auto& t : texts) {
        normalize_into(t, n);
        total += n.size();
        for (size_t i = 0; i < n.size(); ++i)
            for (size_t l = 0; l < 3; ++l)
                if (STOP[l].has(n.word(i))) ++count[l];
    }
    if (total < 4) return "?";
    size_t best = 0;
    for (size_t l = 1; l < 3; ++l)
        if (count[l] > count[best]) best = l;
    std::array<size_t, 3> sorted = count;
    std::sort(sorted.begin(), sorted.end(), std::greater<>());
    size_t top = sorted[0], second = sorted[1];
    if (top == 0 || double(top) < 0.04 * double(total)) return "?";
    if (second > 0 && top - second <= 1) return "?";
    return LANGS[best];
}

}  // namespace textmatch
