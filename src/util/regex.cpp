// Wraps PCRE2 with 8-bit code units. compile builds a shared Impl that holds the compiled pattern
// and its group count, and search runs one match and copies the groups out. find_all, full_match
// and replace_all are built on search. Copies of a Regex share one compiled pattern through the
// shared_ptr, and each search makes its own match data.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "util/regex.hpp"

#include <pcre2.h>

#include <stdexcept>

namespace rx {

struct Regex::Impl {
    pcre2_code* code = nullptr;
    uint32_t groups = 0;
    ~Impl() { if (code) pcre2_code_free(code); }
};

namespace {
struct MatchData {
    pcre2_match_data* md;
    explicit MatchData(const pcre2_code* c) : md(pcre2_match_data_create_from_pattern(c, nullptr)) {}
    ~MatchData() { pcre2_match_data_free(md); }
};
}  // namespace

std::optional<Regex> Regex::compile(std::string_view pattern, unsigned flags) {
    // UCP makes \w, \d and similar classes follow Unicode properties, and MATCH_INVALID_UTF lets
    // subjects with broken UTF-8 be searched instead of failing.
    uint32_t opts = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
    if (flags & ICASE) opts |= PCRE2_CASELESS;
    if (flags & MULTILINE) opts |= PCRE2_MULTILINE;
    if (flags & DOTALL) opts |= PCRE2_DOTALL;
    int err = 0;
    PCRE2_SIZE off = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     opts, &err, &off, nullptr);
    if (!code) return std::nullopt;
    // The JIT result is not checked; when JIT is unavailable, pcre2_match uses the interpreter.
    pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
    auto impl = std::make_shared<Impl>();
    impl->code = code;
    // The capture count excludes group 0, so a pattern with two groups yields three slots in
    // Match::groups.
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &impl->groups);
    Regex r;
    r.impl_ = impl;
    return r;
}

Regex::Regex(std::string_view pattern, unsigned flags) {
    auto r = compile(pattern, flags);
    if (!r) throw std::invalid_argument("expresión regular inválida: " + std::string(pattern));
    impl_ = r->impl_;
}

bool Regex::search(std::string_view subject, Match* m, size_t from) const {
    MatchData md(impl_->code);
    int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                         from, 0, md.md, nullptr);
    if (rc < 0) return false;
    if (m) {
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.md);
        m->start = ov[0];
        m->end = ov[1];
        m->groups.clear();
        // rc is one more than the highest group that took part, so groups past it, or unset within
        // it, become nullopt.
        for (uint32_t g = 0; g <= impl_->groups; ++g) {
            if ((int)g < rc && ov[2 * g] != PCRE2_UNSET)
                m->groups.emplace_back(std::string(subject.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g])));
            else
                m->groups.emplace_back(std::nullopt);
        }
    }
    return true;
}

bool Regex::full_match(std::string_view subject) const {
    Match m;
    // Takes the first match and requires it to cover everything; "a|ab" on "ab" finds "a" first
    // and so reports false.
    return search(subject, &m) && m.start == 0 && m.end == subject.size();
}

std::vector<Match> Regex::find_all(std::string_view subject) const {
    std::vector<Match> out;
    size_t pos = 0;
    while (pos <= subject.size()) {
        Match m;
        if (!search(subject, &m, pos)) break;
        if (m.end == m.start) {
            // an empty match: step over one whole character
            out.push_back(m);
            if (m.end >= subject.size()) break;
            // Continuation bytes have the form 10xxxxxx, so an empty match before a two-byte "é"
            // moves pos two bytes on, never into the middle of a character.
            size_t step = 1;
            while (m.end + step < subject.size() && (static_cast<unsigned char>(subject[m.end + step]) & 0xC0) == 0x80) ++step;
            pos = m.end + step;
        } else {
            // A non-empty match resumes at its end, so matches never overlap.
            pos = m.end;
            out.push_back(std::move(m));
        }
    }
    return out;
}

std::optional<std::string> Regex::replace_all(std::string_view subject, std::string_view repl) const {
    // Parse the replacement once into literal pieces and group references.
    struct Piece { std::string lit; int group = -1; };
    std::vector<Piece> pieces;
    std::string lit;
    auto flush = [&] { if (!lit.empty()) { pieces.push_back({lit, -1}); lit.clear(); } };
    for (size_t i = 0; i < repl.size(); ++i) {
        char c = repl[i];
        if (c != '\\' || i + 1 >= repl.size()) { lit += c; continue; }
        char n = repl[i + 1];
        if (n >= '0' && n <= '9') {
            int g = n - '0';
            size_t j = i + 2;
            // Two digits are read only when they name an existing group; with five groups, "\12"
            // means group 1 followed by a literal "2".
            if (j < repl.size() && repl[j] >= '0' && repl[j] <= '9' && g * 10 + (repl[j] - '0') <= (int)impl_->groups) {
                g = g * 10 + (repl[j] - '0');
                ++j;
            }
            flush();
            pieces.push_back({"", g});
            i = j - 1;
        } else if (n == 'g' && i + 2 < repl.size() && repl[i + 2] == '<') {
            size_t close = repl.find('>', i + 3);
            // An unterminated \g< or an unknown group name makes the whole replacement fail.
            if (close == std::string_view::npos) return std::nullopt;
            std::string name(repl.substr(i + 3, close - i - 3));
            int g = -1;
            if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) {
                g = std::stoi(name);
            } else {
                int num = pcre2_substring_number_from_name(impl_->code, reinterpret_cast<PCRE2_SPTR>(name.c_str()));
                if (num < 0) return std::nullopt;
                g = num;
            }
            flush();
            pieces.push_back({"", g});
            i = close;
        } else {
            switch (n) {
                case 'n': lit += '\n'; break;
                case 't': lit += '\t'; break;
                case 'r': lit += '\r'; break;
                case '\\': lit += '\\'; break;
                // Unknown escapes stay as written, backslash included.
                default: lit += '\\'; lit += n; break;
            }
            ++i;
        }
    }
    flush();
    // A numbered reference beyond the group count makes the replacement fail with nullopt.
    for (const auto& p : pieces)
        if (p.group > (int)impl_->groups) return std::nullopt;

    std::string out;
    size_t pos = 0;
    for (const Match& m : find_all(subject)) {
        out.append(subject.substr(pos, m.start - pos));
        for (const auto& p : pieces) {
            // A group that did not take part in the match inserts nothing.
            if (p.group < 0) out += p.lit;
            else if (m.groups[p.group]) out += *m.groups[p.group];
        }
        pos = m.end;
    }
    // The text after the last match is copied unchanged; with no match, the whole subject comes
    // back.
    out.append(subject.substr(pos));
    return out;
}

}  // namespace rx
