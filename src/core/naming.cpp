/*
 * Turns a loosely typed JSON rule into a normalised Rule and uses it on file names: to build a
 * lower-cased match key under which an original and its localized file compare equal, and to
 * choose the name the localized file is delivered under. merge reads every field tolerantly,
 * dropping values of the wrong type one by one, and compiles the regular-expression replacements
 * into an opaque cache that clean_stem uses only when the cached pattern text still matches.
 * clean_stem applies replacements, then removals, squeezes separator runs, trims and sets case.
 * match_key, delivery_name, is_localized and describe all share the same sub-extension handling
 * through norm_sub and strip_sub.
 */
#include "core/naming.hpp"

#include <climits>
#include <optional>

#include "util/regex.hpp"
#include "util/text.hpp"

namespace naming {

namespace {

// The user's regular expressions of one merged rule, compiled once. Each slot
// remembers its source so a rule edited after merge is never served stale.
struct Compiled {
    struct Slot {
        std::string de;
        std::optional<rx::Regex> re;  // nullopt: the expression does not compile
    };
    std::vector<Slot> slots;  // one per entry of `reemplazar`
};

// One slot per replacement, in the same order, so clean_stem can find a rule entry's regex by
// index; literal entries get an empty slot that is never read. Returned as a pointer to const void
// so Rule does not expose the regex type.
std::shared_ptr<const void> compile_rule(const std::vector<Replacement>& reps) {
    auto c = std::make_shared<Compiled>();
    for (const auto& r : reps) c->slots.push_back({r.de, r.regex ? rx::Regex::compile(r.de) : std::nullopt});
    return c;
}

// Whitespace-only text counts as blank, so "  " is dropped like "".
bool blank(const std::string& s) { return text::strip(s).empty(); }

// Text field of the overlaid rule: a value of another type counts as absent.
std::string text_field(const Json& rule, const char* key, const std::string& def) {
    // A non-object rule, a missing key or a non-string value all yield the default.
    if (!rule.is_object()) return def;
    auto it = rule.find(key);
    return it != rule.end() && it->is_string() ? it->get<std::string>() : def;
}

// Points into `rule`, so the result is valid only while `rule` is; null for a missing key or a
// non-array.
const Json* list_field(const Json& rule, const char* key) {
    if (!rule.is_object()) return nullptr;
    auto it = rule.find(key);
    return it != rule.end() && it->is_array() ? &*it : nullptr;
}

// A whole number written in decimal digits, blanks around it allowed.
std::optional<long long> field_position(const Json& v) {
    // Integers go through their text form, so a negative such as -2 fails the digit check below; "
    // 3 " gives 3, while "3.0", "x" and true give nullopt.
    std::string s;
    if (v.is_number_integer()) s = v.dump();
    else if (v.is_string()) s = text::strip(v.get<std::string>());
    else return std::nullopt;
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    try {
        return std::stoll(s);
    } catch (const std::out_of_range&) {
        return LLONG_MAX;  // beyond any field: ignores nothing, as positions past the end do
    }
}

// Checked on code points, so non-ASCII blanks are trimmed too.
bool is_trim_char(char32_t c) { return text::is_space(c) || c == U'_' || c == U'-' || c == U'.'; }
// All three are ASCII, so no byte of a multi-byte UTF-8 character ever matches.
bool is_run_char(char c) { return c == '_' || c == '-' || c == '.'; }

// An empty `de` leaves the text as is.
std::string replace_text(const std::string& s, const std::string& de, const std::string& a) {
    if (de.empty() || s.find(de) == std::string::npos) return s;
    return text::replace_all(s, de, a);
}

// Only the needle is lowered here; the caller passes an already lowered haystack. An empty needle
// never matches, so an empty `agregar` marks nothing.
bool contains_lower(const std::string& hay_lower, const std::string& needle) {
    return !needle.empty() && hay_lower.find(text::lower(needle)) != std::string::npos;
}

}  // namespace

// The same values merge falls back to for each absent field.
Json DEFAULT() {
    return Json{{"quitar", Json::array()},     {"agregar", ""},
                {"reemplazar", Json::array()}, {"sep", "_"},
                {"ignorar_campos", Json::array()}, {"caso", ""},
                {"entrega_desde", "original"}, {"con_sub", false}};
}

// A present list keeps its valid entries and drops the rest: "quitar": ["ES", 3, " "] gives
// ["ES"].
Rule merge(const Json& rule) {
    // Anything but an object is an absent rule: the defaults.
    const Json& r = rule.is_object() ? rule : Json::object();
    Rule out;
    if (const Json* q = list_field(r, "quitar"))
        for (const auto& v : *q)
            if (v.is_string() && !blank(v.get<std::string>())) out.quitar.push_back(v.get<std::string>());
    out.agregar = text_field(r, "agregar", "");
    if (const Json* reps = list_field(r, "reemplazar")) {
        for (const auto& v : *reps) {
            if (!v.is_object()) continue;
            // A replacement needs a non-blank `de`; a missing or non-string `a` means replace with
            // nothing.
            std::string de = text_field(v, "de", "");
            if (blank(de)) continue;
            auto reg = v.find("regex");
            out.reemplazar.push_back({de, text_field(v, "a", ""), reg != v.end() && jsonu::truthy(*reg)});
        }
    }
    out.sep = text_field(r, "sep", "_");
    if (const Json* ic = list_field(r, "ignorar_campos"))
        for (const auto& v : *ic)
            if (auto p = field_position(v)) out.ignorar_campos.push_back(*p);
    out.caso = text_field(r, "caso", "");
    out.entrega_desde = text_field(r, "entrega_desde", "original");
    auto cs = r.find("con_sub");
    out.con_sub = cs != r.end() && jsonu::truthy(*cs);
    // Compiled after `reemplazar` is final, so slot i matches entry i.
    out.compiled = compile_rule(out.reemplazar);
    return out;
}

// The compiled cache is not written; merge rebuilds it from these fields.
Json to_json(const Rule& r) {
    Json reps = Json::array();
    for (const auto& x : r.reemplazar) reps.push_back({{"de", x.de}, {"a", x.a}, {"regex", x.regex}});
    return Json{{"quitar", r.quitar},         {"agregar", r.agregar},
                {"reemplazar", reps},         {"sep", r.sep},
                {"ignorar_campos", r.ignorar_campos}, {"caso", r.caso},
                {"entrega_desde", r.entrega_desde}, {"con_sub", r.con_sub}};
}

// Leading dots and blanks are removed, trailing blanks only: " .las " gives "las".
std::string norm_sub(const std::string& sub) {
    std::u32string u = text::to_u32(sub);
    size_t b = 0, e = u.size();
    while (b < e && (text::is_space(u[b]) || u[b] == U'.')) ++b;
    while (e > b && text::is_space(u[e - 1])) --e;
    return text::to_utf8(u.substr(b, e - b));
}

// The extension keeps its dot: "a.b.wav" gives ("a.b", ".wav"). A name whose only dots lead it,
// such as ".wav", has no extension.
std::pair<std::string, std::string> split_ext(const std::string& name) {
    size_t dot = name.rfind('.');
    if (dot == std::string::npos || name.find_first_not_of('.') >= dot) return {name, ""};
    return {name.substr(0, dot), name.substr(dot)};
}

// Only the last dot-separated part is compared, case-insensitively: stem "Take_01.LAS" with sub
// "las" gives ("Take_01", "LAS"); "Take_01.las.x" is left whole.
std::pair<std::string, std::string> strip_sub(const std::string& stem, const std::string& sub) {
    std::string s = norm_sub(sub);
    if (s.empty()) return {stem, ""};
    size_t dot = stem.rfind('.');
    if (dot == std::string::npos) return {stem, ""};
    std::string part = stem.substr(dot + 1);
    if (text::lower(part) != text::lower(s)) return {stem, ""};
    return {stem.substr(0, dot), part};
}

// Runs the replacements in rule order, each on the previous one's output, then removals, run
// squeezing, trimming and case.
std::string clean_stem(const std::string& stem, const Rule& rule) {
    std::string s = stem;
    const auto* comp = static_cast<const Compiled*>(rule.compiled.get());
    for (size_t i = 0; i < rule.reemplazar.size(); ++i) {
        const Replacement& r = rule.reemplazar[i];
        if (r.de.empty()) continue;
        if (!r.regex) {
            s = replace_text(s, r.de, r.a);
            continue;
        }
        std::optional<rx::Regex> local;
        const std::optional<rx::Regex>* re = nullptr;
        // The cached regex is used only if its slot holds the same pattern text; otherwise the
        // pattern is compiled for this call alone, so a Rule built or edited outside merge still
        // works.
        if (comp && i < comp->slots.size() && comp->slots[i].de == r.de) {
            re = &comp->slots[i].re;
        } else {
            local = rx::Regex::compile(r.de);
            re = &local;
        }
        if (!*re) continue;  // does not compile: skipped
        // A failed replacement leaves the text unchanged.
        if (auto out = (*re)->replace_all(s, r.a)) s = std::move(*out);
    }
    // Removals are literal and case-sensitive, and run after every replacement.
    for (const auto& q : rule.quitar) s = replace_text(s, q, "");

    // Runs of "_", "-", "." shrink to their first character.
    std::string squeezed;
    squeezed.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // Compares with the unsqueezed previous byte, so a whole run collapses to its first
        // character: "a__-b" gives "a_b".
        if (is_run_char(s[i]) && i > 0 && is_run_char(s[i - 1])) continue;
        squeezed += s[i];
    }

    // Trimming follows squeezing: "-_take_" becomes "-take_", then "take".
    std::u32string u = text::to_u32(squeezed);
    size_t b = 0, e = u.size();
    while (b < e && is_trim_char(u[b])) ++b;
    while (e > b && is_trim_char(u[e - 1])) --e;
    std::string out = text::to_utf8(u.substr(b, e - b));

    // Any other `caso` value keeps the case as written.
    if (rule.caso == "minusculas") return text::lower(out);
    if (rule.caso == "mayusculas") return text::upper(out);
    return out;
}

// Example with sep "_" and ignorar_campos [2]: "Take_01_ES.las.wav" with sub "las" becomes stem
// "Take_01_ES", then fields Take, 01, ES, drops the second, and gives "take_es".
std::string match_key(const std::string& name, const Rule& rule, const std::string& sub) {
    std::string stem = strip_sub(split_ext(name).first, sub).first;
    std::string key = clean_stem(stem, rule);
    // An empty separator disables field dropping.
    if (!rule.ignorar_campos.empty() && !rule.sep.empty()) {
        std::vector<std::string> fields = text::split(key, rule.sep), kept;
        for (size_t i = 0; i < fields.size(); ++i) {
            long long pos = (long long)i + 1;
            bool drop = false;
            // Positions are 1-based; one past the field count drops nothing.
            for (long long p : rule.ignorar_campos) drop = drop || p == pos;
            if (!drop) kept.push_back(std::move(fields[i]));
        }
        key = text::join(kept, rule.sep);
    }
    return text::lower(key);
}

// The extension comes from the incoming file unless it has none. Only "entrante" cleans the
// incoming stem; any other value keeps the original stem as written. Example: original
// "Take_01.wav", incoming "take_01.LAS.wav", sub "las", con_sub on gives "Take_01.las.wav", with
// the sub as normalised.
std::string delivery_name(const std::string& original_name, const std::string& incoming_name,
                          const Rule& rule, const std::string& sub) {
    auto [in_stem, in_ext] = split_ext(incoming_name);
    auto [orig_stem, orig_ext] = split_ext(original_name);
    std::string ext = in_ext.empty() ? orig_ext : in_ext;
    std::string stem = rule.entrega_desde == "entrante" ? clean_stem(strip_sub(in_stem, sub).first, rule)
                                                        : orig_stem;
    if (!rule.agregar.empty()) stem += rule.agregar;
    std::string s = norm_sub(sub);
    if (rule.con_sub && !s.empty()) stem += "." + s;
    return stem + ext;
}

std::string describe(const Rule& rule, const std::string& sub) {
    std::vector<std::string> pieces;
    if (!rule.quitar.empty()) pieces.push_back("quita " + text::join(rule.quitar, ", "));
    // An empty replacement is shown as ∅.
    for (const auto& r : rule.reemplazar) pieces.push_back(r.de + " → " + (r.a.empty() ? "∅" : r.a));
    if (!rule.ignorar_campos.empty()) {
        std::vector<std::string> pos;
        for (long long p : rule.ignorar_campos) pos.push_back(std::to_string(p));
        pieces.push_back("empareja ignorando el campo " + text::join(pos, ", "));
    }
    pieces.push_back(std::string("nombre del ") +
                     (rule.entrega_desde == "original" ? "original" : "archivo entrante"));
    if (!rule.agregar.empty()) pieces.push_back("agrega " + rule.agregar);
    std::string s = norm_sub(sub);
    if (rule.con_sub && !s.empty()) pieces.push_back("agrega ." + s);
    return text::join(pieces, " · ");
}

// True when the name ends in the sub-extension, or contains any removal token or the `agregar`
// text, all case-insensitively.
bool is_localized(const std::string& name, const Rule& rule, const std::string& sub) {
    std::string stem = split_ext(name).first;
    if (!norm_sub(sub).empty() && !strip_sub(stem, sub).second.empty()) return true;
    std::string low = text::lower(stem);
    for (const auto& q : rule.quitar)
        if (contains_lower(low, q)) return true;
    return contains_lower(low, rule.agregar);
}

// Tells whether anything in the rule or sub could set a localized name apart.
bool has_marker(const Rule& rule, const std::string& sub) {
    if (!norm_sub(sub).empty() || !rule.agregar.empty()) return true;
    // Entries are checked for emptiness because a Rule may come from somewhere other than merge.
    for (const auto& q : rule.quitar)
        if (!q.empty()) return true;
    return false;
}

}  // namespace naming
