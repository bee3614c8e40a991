#pragma once
// The naming rule: when two files are the same take (the match key) and under
// which name a localized file is delivered.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace naming {

struct Replacement {
    std::string de;
    std::string a;
    bool regex = false;
};

// A normalised rule (see merge). Compiled regular expressions are cached inside.
struct Rule {
    std::vector<std::string> quitar;
    std::string agregar;
    std::vector<Replacement> reemplazar;
    std::string sep = "_";
    std::vector<long long> ignorar_campos;
    std::string caso;
    std::string entrega_desde = "original";
    bool con_sub = false;
    std::shared_ptr<const void> compiled;  // implementation detail of clean_stem
};

Json DEFAULT();                 // the defaults as the settings store them
Rule merge(const Json& rule);   // defaults overlaid with `rule`, then normalised; any JSON accepted
Json to_json(const Rule& r);

std::string norm_sub(const std::string& sub);  // blanks and leading dots trimmed
std::pair<std::string, std::string> split_ext(const std::string& name);
// (stem without the sub-extension, the removed part as written or "")
std::pair<std::string, std::string> strip_sub(const std::string& stem, const std::string& sub);
std::string clean_stem(const std::string& stem, const Rule& rule);
std::string match_key(const std::string& name, const Rule& rule, const std::string& sub = "");
std::string delivery_name(const std::string& original_name, const std::string& incoming_name,
                          const Rule& rule, const std::string& sub);
std::string describe(const Rule& rule, const std::string& sub);
bool is_localized(const std::string& name, const Rule& rule, const std::string& sub);
bool has_marker(const Rule& rule, const std::string& sub);

}  // namespace naming
