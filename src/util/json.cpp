/*
 * Loose readers for JSON settings records that turn numbers, numeric text and booleans into the
 * type asked for, falling back to a default.
 */
#include "util/json.hpp"

#include <cstdlib>

namespace jsonu {

double num(const Json& j, const char* key, double def) {
    if (!j.is_object()) return def;
    auto it = j.find(key);
    if (it == j.end()) return def;
    if (it->is_number()) return it->get<double>();
    if (it->is_boolean()) return it->get<bool>() ? 1.0 : 0.0;
    if (it->is_string()) {
        const std::string& s = it->get_ref<const std::string&>();
        char* end = nullptr;
        double v = std::strtod(s.c_str(), &end);
        // strtod skips leading blanks, and trailing blanks are allowed too, so "12 " gives 12
        // while "12x" gives def.
        if (end != s.c_str()) {
            while (*end == ' ' || *end == '\t') ++end;
            if (*end == '\0') return v;
        }
    }
    return def;
}

bool truthy(const Json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    // Floats are tested as doubles, so 0.5 counts as true instead of being truncated to 0.
    if (v.is_number_float()) return v.get<double>() != 0.0;
    if (v.is_number()) return v.get<long long>() != 0;
    if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
    return false;
}

bool flag(const Json& j, const char* key, bool def) {
    if (!j.is_object()) return def;
    auto it = j.find(key);
    if (it == j.end()) return def;
    return truthy(*it);
}

std::string dump(const Json& j, int indent) {
    // Replacing bad UTF-8 instead of throwing keeps one stray byte from failing the whole answer.
    return j.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace jsonu
