/*
 * Checks how timing tolerances are read from spreadsheet cells and applied to durations. parse
 * turns a cell into a Tolerance of kind pct or sec with a max and a warn level, using a category
 * table that user settings can extend. to_json and from_json round-trip that record. status judges
 * a source and target duration against it, or against fixed percentages when there is none.
 */
#include <gtest/gtest.h>

#include "core/tolerance.hpp"

using tolerance::parse;
using tolerance::status;
using tolerance::Tolerance;

namespace {

// A null kind means parse must return nothing; cat is the expected "cat" field, null when no
// category matched.
struct ParseCase {
    Json cell;
    double fps;
    const char* kind;  // nullptr: no record
    double max;
    double warn;
    Json cat;
};

// The warn level is 0.6 of max throughout (3 → 1.8, 0.4 → 0.24). Signs and ± are dropped, a comma
// is a decimal point and a bare number is a percentage. Milliseconds become seconds, and frames
// are divided by fps when it is usable: 12 fr at 24 fps gives 0.5 s, while fps 0, 0.5 or NaN keep
// 12.
TEST(Tolerance, ParsesCellsWrittenByHand) {
    const double nan = std::nan("");
    const ParseCase cases[] = {
        {"3 %", 24, "pct", 3.0, 1.8, nullptr},
        {"3%", 24, "pct", 3.0, 1.8, nullptr},
        {"+3", 24, "pct", 3.0, 1.8, nullptr},
        {"±3", 24, "pct", 3.0, 1.8, nullptr},
        {"\u22123 %", 24, "pct", 3.0, 1.8, nullptr},
        {"  -3  ", 24, "pct", 3.0, 1.8, nullptr},
        {"3,5 %", 24, "pct", 3.5, 2.1, nullptr},
        {3, 24, "pct", 3.0, 1.8, nullptr},
        {2.5, 24, "pct", 2.5, 1.5, nullptr},
        {"0,4 s", 24, "sec", 0.4, 0.24, nullptr},
        {"0.4 segundos", 24, "sec", 0.4, 0.24, nullptr},
        {"0.4 SEG", 24, "sec", 0.4, 0.24, nullptr},
        {"400 ms", 24, "sec", 0.4, 0.24, nullptr},
        {"12 fr", 24, "sec", 0.5, 0.3, nullptr},
        {"12 fr", 0, "sec", 12.0, 7.2, nullptr},
        {"12 f", 0.5, "sec", 12.0, 7.2, nullptr},
        {"12 fotogramas", nan, "sec", 12.0, 7.2, nullptr},
        {"10 frames", 24, "sec", 10.0 / 24.0, 0.25, nullptr},
        {"\u0663 %", 24, "pct", 3.0, 1.8, nullptr},  // Arabic-Indic three
        {"LIP", 24, "pct", 2.0, 1.2, "lip"},
        {"Wild.", 24, "pct", 25.0, 15.0, "wild"},
        {"- Off: ", 24, "pct", 15.0, 9.0, "off"},
        {"EN CÁMARA", 24, "pct", 5.0, 3.0, "en cámara"},
        {"lip sync", 24, "pct", 2.0, 1.2, "lip"},
        {"Voice over", 24, "pct", 15.0, 9.0, "vo"},
        {"constrained", 24, "pct", 5.0, 3.0, "on"},
        {"Time-constrained (±10%)", 24, "pct", 10.0, 6.0, nullptr},
        {"aprox. 0,5 s de margen", 24, "sec", 0.5, 0.3, nullptr},
        {"lip 10 frames", 24, "pct", 2.0, 1.2, "lip"},
        {"3.", 24, nullptr, 0, 0, nullptr},
        {"3 kg", 24, nullptr, 0, 0, nullptr},
        {"", 24, nullptr, 0, 0, nullptr},
        {"   ", 24, nullptr, 0, 0, nullptr},
        {nullptr, 24, nullptr, 0, 0, nullptr},
        {Json::array({"3 %"}), 24, nullptr, 0, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cell.dump() + " at " + std::to_string(c.fps) + " fps");
        // An empty user table, so only the built-in categories apply.
        auto t = parse(c.cell, Json(), c.fps);
        if (!c.kind) {
            EXPECT_FALSE(t.has_value());
            continue;
        }
        ASSERT_TRUE(t.has_value());
        EXPECT_EQ(t->kind, c.kind);
        EXPECT_EQ(t->max, c.max);
        EXPECT_EQ(t->warn, c.warn);
        EXPECT_EQ(tolerance::to_json(*t)["cat"], c.cat);
    }
}

// raw holds the cell text trimmed of surrounding spaces. Without an fps argument, frames are taken
// at 24 fps: 10/24 = 0.41666…, with warn 0.25.
TEST(Tolerance, RecordShape) {
    auto t = parse("  Wild. ");
    ASSERT_TRUE(t);
    EXPECT_EQ(tolerance::to_json(*t).dump(),
              R"({"kind":"pct","max":25.0,"warn":15.0,"raw":"Wild.","cat":"wild"})");
    auto s = parse(" 10 frames");
    ASSERT_TRUE(s);
    EXPECT_EQ(tolerance::to_json(*s).dump(),
              R"({"kind":"sec","max":0.4166666666666667,"warn":0.25,"raw":"10 frames","cat":null})");
    // Feeding to_json back through from_json rebuilds an equal record, while a record with only
    // kind is rejected.
    auto back = tolerance::from_json(tolerance::to_json(*t));
    ASSERT_TRUE(back);
    EXPECT_EQ(tolerance::to_json(*back), tolerance::to_json(*t));
    EXPECT_FALSE(tolerance::from_json(Json{{"kind", "pct"}}));
}

TEST(Tolerance, WarnIsRoundedOnTheStoredValue) {
    // Judged on the stored product, not on its shortest decimal form: 0.00075 * 0.6
    // prints as 0.00045 but is stored below it, 0.00125 * 0.6 is stored above 0.00075.
    EXPECT_EQ(parse("0.00075 s")->warn, 0.0004);
    EXPECT_EQ(parse("0.00125 s")->warn, 0.0008);
    // One frame at 3 fps is 1/3 s, and four-decimal rounding of its 0.6 share gives 0.2. At 7 fps,
    // 0.6/7 = 0.085714… keeps 0.0857.
    EXPECT_EQ(parse("1 fr", Json(), 3.0)->warn, 0.2);
    EXPECT_EQ(parse("7 ms")->warn, 0.0042);
    EXPECT_EQ(parse("1 fr", Json(), 7.0)->warn, 0.0857);
}

TEST(Tolerance, UserCategoriesOverlayTheBuiltInTable) {
    Json user = Json::parse(R"({"lip": "4,0", "wild": " 30 ", "doblaje": 7, "Grito": 9,
                                "raro": [1], "nulo": null, "si": true, "vo": "x", "off": 16})");
    // Numeric values or numeric text override a built-in entry in place, and new names are
    // appended after the built-ins. Only two of the nine keys are new, and "4,0", the array, null,
    // true and "x" are all skipped.
    auto table = tolerance::category_table(user);
    ASSERT_EQ(table.size(), tolerance::DEFAULT_CATEGORIES.size() + 2);
    EXPECT_EQ(table[0].name, "lip");
    EXPECT_EQ(table[0].pct, 2.0);  // "4,0" is not a number: ignored
    EXPECT_EQ(table[9].name, "wild");
    EXPECT_EQ(table[9].pct, 30.0);
    EXPECT_EQ(table[13].pct, 16.0);
    EXPECT_EQ(table[15].pct, 15.0);  // "vo": "x" ignored
    EXPECT_EQ(table[18].name, "doblaje");
    EXPECT_EQ(table[19].name, "Grito");

    EXPECT_EQ(parse("WILD", user)->max, 30.0);
    EXPECT_EQ(parse("Doblaje", user)->max, 7.0);
    // Built-in names are tried before user ones, so "libre" in the same cell wins over "doblaje".
    EXPECT_EQ(*parse("doblaje libre", user)->cat, "libre");  // built-in names come first
    EXPECT_EQ(*parse("es doblaje", user)->cat, "doblaje");
    EXPECT_FALSE(parse("grito", user));  // stored with a capital: never matches
    // A user value that is not an object is ignored, and the built-in lip of 2 % stays.
    EXPECT_EQ(parse("LIP", Json::array({1, 2}))->max, 2.0);
    EXPECT_EQ(parse("LIP", "lip")->max, 2.0);
}

// An empty tol stands for a line with no tolerance; src and tgt are the durations, and either may
// be missing.
struct StatusCase {
    std::optional<Tolerance> tol;
    std::optional<double> src, tgt;
    const char* status;
    const char* detail;
};

// With no tolerance, the last two arguments act as warn and fail percentages: 10 → 10.5 is 5 % and
// warns, 11 is 10 % and fails. A value equal to warn warns and one equal to max fails. A zero
// source or a missing duration gives na with no detail. Percent details use two decimals; second
// details show the deviation with three and max with two.
TEST(Tolerance, JudgesDurations) {
    auto pct2 = parse("2 %");
    auto sec01 = parse("0.1 s");
    auto pct10 = parse("10%");  // warn 6
    const StatusCase cases[] = {
        {pct2, 2.0, 2.05, "fail", "2.50 % / 2.00 % permitidos"},
        {sec01, 2.0, 2.05, "ok", "0.050 s / 0.10 s permitidos"},
        {sec01, 2.0, 1.9, "fail", "0.100 s / 0.10 s permitidos"},
        {sec01, 1.0, 1.07, "warn", "0.070 s / 0.10 s permitidos"},
        {pct10, 100.0, 106.0, "warn", "6.00 % / 10.00 % permitidos"},  // exactly warn
        {pct10, 100.0, 110.0, "fail", "10.00 % / 10.00 % permitidos"},  // exactly max
        {pct10, 100.0, 94.5, "ok", "5.50 % / 10.00 % permitidos"},
        {sec01, 0.5, 0.56, "warn", "0.060 s / 0.10 s permitidos"},  // 0.06000000000000005
        {std::nullopt, 10.0, 10.5, "warn", ""},
        {std::nullopt, 10.0, 11.0, "fail", ""},
        {std::nullopt, 10.0, 10.4, "ok", ""},
        {pct2, 0.0, 1.0, "na", ""},
        {std::nullopt, 0.0, 0.0, "na", ""},
        {pct2, std::nullopt, 1.0, "na", ""},
        {sec01, 1.0, std::nullopt, "na", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tol ? c.tol->raw : "none") + " " + std::to_string(c.src.value_or(-1)) +
                     " -> " + std::to_string(c.tgt.value_or(-1)));
        auto [st, detail] = status(c.tol, c.src, c.tgt, 5.0, 10.0);
        EXPECT_EQ(st, c.status);
        EXPECT_EQ(detail, c.detail);
    }
}

}  // namespace
