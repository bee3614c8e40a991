/*
 * Converts between UTF-8 and code-point strings with utf8proc, and builds case mapping,
 * white-space trimming, code-point slicing and log quoting on top of that. Code-point helpers
 * decode to a u32string, work by index and encode again, so malformed input comes back with one
 * U+FFFD for each byte that cannot start a valid sequence. starts_with, ends_with, replace_all,
 * split and join work on raw bytes and never decode.
 */
#include "util/text.hpp"

#include <utf8proc.h>

namespace text {

std::u32string to_u32(std::string_view s) {
    std::u32string out;
    // A string never has more code points than bytes, so this reservation is always enough.
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    utf8proc_ssize_t left = (utf8proc_ssize_t)s.size();
    while (left > 0) {
        utf8proc_int32_t cp;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        // On a decoding error only one byte is skipped, so the bytes after it are tried again; for
        // example, a lone lead byte followed by 'A' gives U+FFFD and then 'A'.
        if (n <= 0) {
            out.push_back(0xFFFD);
            n = 1;
        } else {
            out.push_back((char32_t)cp);
        }
        p += n;
        left -= n;
    }
    return out;
}

std::string to_utf8(std::u32string_view s) {
    std::string out;
    // This is only a lower bound, since each code point takes 1 to 4 bytes.
    out.reserve(s.size());
    utf8proc_uint8_t buf[4];
    for (char32_t c : s) {
        utf8proc_ssize_t n = utf8proc_encode_char((utf8proc_int32_t)c, buf);
        out.append(reinterpret_cast<char*>(buf), n);
    }
    return out;
}

size_t length(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
    utf8proc_ssize_t left = (utf8proc_ssize_t)s.size();
    while (left > 0) {
        utf8proc_int32_t cp;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        if (n <= 0) return false;
        p += n;
        left -= n;
    }
    return true;
}

namespace {
// Full case mappings that differ from the simple one-to-one tables.
void lower_one(char32_t c, std::u32string& out) {
    if (c == 0x130) {  // capital I with dot above -> i + combining dot
        out.push_back(U'i');
        out.push_back(0x307);
        return;
    }
    // utf8proc_tolower maps one code point to one code point, so any mapping that expands has to
    // be handled above this line.
    out.push_back((char32_t)utf8proc_tolower((utf8proc_int32_t)c));
}
}  // namespace

std::string lower(std::string_view s) {
    bool ascii = true;
    for (unsigned char c : s)
        if (c >= 0x80) { ascii = false; break; }
    // ASCII-only input skips decoding, and only A–Z change.
    if (ascii) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        return out;
    }
    std::u32string out;
    for (char32_t c : to_u32(s)) lower_one(c, out);
    return to_utf8(out);
}

std::string upper(std::string_view s) {
    std::u32string out;
    for (char32_t c : to_u32(s)) {
        // The output can be longer than the input: "straße" has 6 code points and gives "STRASSE"
        // with 7.
        if (c == 0xDF) {  // sharp s upper-cases to SS
            out += U"SS";
            continue;
        }
        out.push_back((char32_t)utf8proc_toupper((utf8proc_int32_t)c));
    }
    return to_utf8(out);
}

bool is_space(char32_t c) {
    switch (c) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D:
        case 0x1E: case 0x1F: case 0x20: case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            // U+2000 to U+200A are the typographic spaces; U+200B falls outside this range and is
            // not treated as space.
            return c >= 0x2000 && c <= 0x200A;
    }
}

std::string strip(std::string_view s) {
    std::u32string u = to_u32(s);
    size_t b = 0, e = u.size();
    while (b < e && is_space(u[b])) ++b;
    while (e > b && is_space(u[e - 1])) --e;
    return to_utf8(std::u32string_view(u).substr(b, e - b));
}

std::string strip_chars(std::string_view s, std::u32string_view chars) {
    std::u32string u = to_u32(s);
    size_t b = 0, e = u.size();
    while (b < e && chars.find(u[b]) != std::u32string_view::npos) ++b;
    while (e > b && chars.find(u[e - 1]) != std::u32string_view::npos) --e;
    return to_utf8(std::u32string_view(u).substr(b, e - b));
}

std::string lstrip_chars(std::string_view s, std::u32string_view chars) {
    std::u32string u = to_u32(s);
    size_t b = 0;
    while (b < u.size() && chars.find(u[b]) != std::u32string_view::npos) ++b;
    return to_utf8(std::u32string_view(u).substr(b));
}

// substr clamps to the size of s, so a p longer than s compares unequal, and an empty p always
// matches.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    // Searching for an empty pattern would match at every position without advancing pos.
    if (from.empty()) return std::string(s);
    std::string out;
    size_t pos = 0;
    for (;;) {
        // Matches are found left to right and do not overlap: replacing "aa" in "aaa" leaves "xa"
        // when to is "x".
        size_t f = s.find(from, pos);
        if (f == std::string_view::npos) break;
        out.append(s.substr(pos, f - pos));
        out.append(to);
        pos = f + from.size();
    }
    out.append(s.substr(pos));
    return out;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
    std::vector<std::string> out;
    // With a non-empty sep, n separators give n+1 pieces, empty ones included: split(",a,", ",")
    // gives "", "a", "".
    if (sep.empty()) {
        out.emplace_back(s);
        return out;
    }
    size_t pos = 0;
    for (;;) {
        size_t f = s.find(sep, pos);
        if (f == std::string_view::npos) break;
        out.emplace_back(s.substr(pos, f - pos));
        pos = f + sep.size();
    }
    out.emplace_back(s.substr(pos));
    return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out.append(sep);
        out.append(parts[i]);
    }
    return out;
}

std::string last_chars(std::string_view s, size_t n) {
    std::u32string u = to_u32(s);
    // A short string is returned as its original bytes, so malformed UTF-8 is changed to U+FFFD
    // only when it gets cut.
    if (u.size() <= n) return std::string(s);
    return to_utf8(std::u32string_view(u).substr(u.size() - n));
}

std::string first_chars(std::string_view s, size_t n) {
    std::u32string u = to_u32(s);
    if (u.size() <= n) return std::string(s);
    return to_utf8(std::u32string_view(u).substr(0, n));
}

std::string quoted(std::string_view s) {
    // Single quotes unless the text holds one and no double quote.
    bool has_single = s.find('\'') != std::string_view::npos;
    bool has_double = s.find('"') != std::string_view::npos;
    // Only the chosen quote is escaped: the text a'b"c holds both quotes, so it stays in single
    // quotes and comes out as 'a\'b"c'.
    char q = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, q);
    for (char c : s) {
        // Backslashes are doubled so that the escapes added below cannot be mistaken for text;
        // bytes at or above 0x80 are copied unchanged.
        if (c == '\\') out += "\\\\";
        else if (c == q) { out += '\\'; out += c; }
        else if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    out += q;
    return out;
}

}  // namespace text
