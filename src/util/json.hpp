#pragma once
// Records that cross modules or reach the page keep their key order.
#include <nlohmann/json.hpp>

using Json = nlohmann::ordered_json;

namespace jsonu {
// Value of `key` when `j` is an object holding it, else `def`; a null value gives `def`.
inline std::string str(const Json& j, const char* key, const std::string& def = "") {
    if (!j.is_object()) return def;
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return def;
    return it->get<std::string>();
}
// Number from a number, a numeric text or a boolean; `def` otherwise.
double num(const Json& j, const char* key, double def = 0.0);
// Truthiness in the loose sense the settings use (true, non-zero, non-empty).
bool truthy(const Json& v);
bool flag(const Json& j, const char* key, bool def);
// Serialise for the wire: UTF-8 kept as is, invalid bytes replaced.
std::string dump(const Json& j, int indent = -1);
}  // namespace jsonu
