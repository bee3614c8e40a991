#pragma once
// Per-line duration tolerance: reading a script's tolerance cell ("3 %", "0,4 s",
// "12 fr", "LIP", ...) and judging a pair of durations against it.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.hpp"

namespace tolerance {

inline constexpr double WARN_FACTOR = 0.6;

struct Category {
    std::string name;
    double pct = 0.0;
};

struct BuiltinCategory {
    std::string_view name;
    double pct;
};

// Built-in categories; the order decides the search by containment.
inline constexpr std::array<BuiltinCategory, 18> DEFAULT_CATEGORIES{{
    {"lip", 2.0},
    {"lipsync", 2.0},
    {"labial", 2.0},
    {"sync", 2.0},
    {"sinc", 2.0},
    {"time-constrained", 2.0},
    {"time constrained", 2.0},
    {"loose-constrained", 10.0},
    {"loose constrained", 10.0},
    {"wild", 25.0},
    {"on", 5.0},
    {"on camera", 5.0},
    {"en cámara", 5.0},
    {"off", 15.0},
    {"fuera de cámara", 15.0},
    {"vo", 15.0},
    {"narración", 20.0},
    {"libre", 25.0},
}};

// The tolerance record.
struct Tolerance {
    std::string kind;                // "pct" or "sec"
    double max = 0.0;                // limit for "fail"
    double warn = 0.0;               // limit for "warn": max * WARN_FACTOR to 4 decimals
    std::string raw;                 // the cell's text, trimmed
    std::optional<std::string> cat;  // category name when the limit came from one
};

// {kind, max, warn, raw, cat} in that order; cat is null when there is none.
Json to_json(const Tolerance& t);
// Back from a record as stored in a row; nullopt unless it has a kind and a numeric max.
std::optional<Tolerance> from_json(const Json& j);

// The built-in table with the user's categories (an object name -> percent) laid
// over it: known names keep their place, new ones follow in the user's order.
// Percents given as text are read as numbers; entries of any other kind are skipped.
std::vector<Category> category_table(const Json& user);

// Reads a tolerance cell (text or number). Absent, null or blank -> nullopt.
std::optional<Tolerance> parse(const Json& value, const Json& categories = Json(), double fps = 24.0);

// Duration status ("ok", "warn", "fail" or "na") and its detail for the user.
std::pair<std::string, std::string> status(const std::optional<Tolerance>& tol,
                                           std::optional<double> source_dur,
                                           std::optional<double> target_dur,
                                           double fallback_warn, double fallback_fail);

}  // namespace tolerance
