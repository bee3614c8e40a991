// Loudness specs: presets, the custom spec, judging and describing.
#include <gtest/gtest.h>

#include "core/specs.hpp"

namespace {

// Looks a preset up by key with no custom spec, so the result is the table's own spec, or null for
// "", unknown or non-text keys.
Json preset(const char* key) { return specs::resolve(key, nullptr); }

// Builds a non-silent analysis record with no clipped samples. rms_active_db defaults to -15.0,
// inside the post range of -18 to -12, so most cases only move the peak.
Json an(double peak, double rms = -15.0) {
    return Json{{"peak_db", peak}, {"rms_active_db", rms}, {"silent", false}, {"clipped_samples", 0}};
}

// Loudness record whose true_peak and lra default to null, standing for values that were not
// measured.
Json ld(Json lufs, Json tp = nullptr, Json lra = nullptr) {
    return Json{{"lufs", lufs}, {"lra", lra}, {"true_peak", tp}};
}

}  // namespace

TEST(Specs, PresetTableInOrderWithTheLabelsAsWritten) {
    std::vector<std::string> keys;
    // Keys are read straight from PRESETS(), so the expected vector fixes both the set and the
    // order; the lookups by index 4 and 1 below rely on it.
    for (const auto& p : specs::PRESETS()) keys.push_back(p.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"", "post", "post_estricto", "post_lufs", "r128", "atsc", "streaming",
                                              "web", "game"}));
    // U+2212 minus signs and U+2264 in the labels, unlike the messages.
    EXPECT_EQ(specs::PRESETS()[4].spec["label"], "EBU R128 \xC2\xB7 \xE2\x88\x92" "23 LUFS \xC2\xB1" "1, true peak \xE2\x89\xA4 \xE2\x88\x92" "1");
    EXPECT_EQ(specs::PRESETS()[1].spec["label"],
              "post house · medio −18 a −12 dB, picos −6 a −3 dBFS (estimado)");

    // The page list has one record per preset in the same order. The "" entry carries only key and
    // label, r128 carries lra_max 20, and the entry at index 5 has no "orientativa" key at all.
    Json page = specs::presets_for_page();
    ASSERT_EQ(page.size(), 9u);
    EXPECT_EQ(page[0], (Json{{"key", ""}, {"label", "sin specs (sólo mudos y muy bajos)"}}));
    EXPECT_EQ(page[4]["key"], "r128");
    EXPECT_EQ(page[4]["lra_max"], 20.0);
    EXPECT_FALSE(page[5].contains("orientativa"));

    // The "" preset, an unknown key and a non-text key are no spec; a found one is a copy.
    EXPECT_TRUE(preset("").is_null());
    EXPECT_TRUE(specs::resolve(nullptr, nullptr).is_null());
    EXPECT_TRUE(preset("nada").is_null());
    EXPECT_TRUE(specs::resolve(3, nullptr).is_null());
    // Clearing the checks of the returned spec must leave the table untouched: a second resolve of
    // "r128" still has its 2 checks.
    Json r = preset("r128");
    r["checks"].clear();
    EXPECT_EQ(preset("r128")["checks"].size(), 2u);
    // A true-peak check with only an upper bound stores min as null, not as a missing key.
    EXPECT_EQ(preset("r128")["checks"][1], (Json{{"metric", "true"}, {"min", nullptr}, {"max", -1.0}}));
}

// _f turns text or a number into an optional double. Surrounding spaces, one leading "+" and
// exponent notation are accepted. A comma decimal, the Unicode minus, doubled signs, dashes and
// non-scalar values give no number.
TEST(Specs, NumberRule) {
    struct Case {
        Json in;
        std::optional<double> out;
    } cases[] = {
        {nullptr, std::nullopt}, {"", std::nullopt},  {"—", std::nullopt},   {"abc", std::nullopt},
        {" ", std::nullopt},     {Json::array(), std::nullopt}, {"-18", -18.0}, {" -12.5 ", -12.5},
        {"+3", 3.0},             {"1e1", 10.0},        {-6, -6.0},           {0, 0.0},
        {"-18,5", std::nullopt}, {"−18", std::nullopt}, {"+-3", std::nullopt}, {"++3", std::nullopt},
    };
    // The dump of the input labels any failing case.
    for (const auto& c : cases) EXPECT_EQ(specs::_f(c.in), c.out) << c.in.dump();
}

TEST(Specs, CustomSpec) {
    // Bounds that do not read are dropped, and so is a check left without any.
    Json custom{{"activa", true},
                {"checks", {{{"metric", "rms"}, {"min", "—"}, {"max", ""}}}},
                {"lra_max", 15}};
    // With activa set, the custom spec replaces the preset even though "r128" is passed. Its only
    // check loses both bounds, so no check is left and the result is null despite lra_max 15.
    EXPECT_TRUE(specs::resolve("r128", custom).is_null());

    // Mixed input: the lufs check keeps -24 and drops "x", and the "volumen" check and the
    // non-object entry are dropped. The true check gets a null min, lra_max "—" becomes null,
    // orientativa 1 reads as true and margen 0 becomes 1.0.
    custom = Json{{"activa", true},
                  {"checks",
                   {{{"metric", "lufs"}, {"min", "-24"}, {"max", "x"}},
                    {{"metric", "volumen"}, {"min", -1}, {"max", 1}},
                    "no es un registro",
                    {{"metric", "true"}, {"max", -1}}}},
                  {"lra_max", "—"},
                  {"orientativa", 1},
                  {"margen", 0}};
    EXPECT_EQ(specs::resolve("r128", custom),
              (Json{{"label", "propias"},
                    {"checks", {{{"metric", "lufs"}, {"min", -24.0}, {"max", nullptr}},
                                {{"metric", "true"}, {"min", nullptr}, {"max", -1.0}}}},
                    {"orientativa", true},
                    {"margen", 1.0},
                    {"lra_max", nullptr}}));

    // Not active: the preset rules.
    custom["activa"] = false;
    // Once activa is false the custom spec is ignored entirely and the result equals the preset.
    EXPECT_EQ(specs::resolve("r128", custom), preset("r128"));
    // A margin of 0 behaves as 1.0: 0.8 outside an estimated range only warns.
    custom = Json{{"activa", "sí"}, {"checks", {{{"metric", "rms"}, {"min", -18}, {"max", -12}}}},
                  {"orientativa", true}, {"margen", 0}};
    // -18.8 lies 0.8 below the min of -18, within the margin of 1.0, so the estimated spec gives
    // warn rather than fail, and the issue names that distance.
    auto v = specs::evaluate(nullptr, an(-5.0, -18.8), specs::resolve("", custom));
    EXPECT_EQ(v.status, "warn");
    EXPECT_EQ(v.issues, (std::vector<std::string>{"nivel medio -18.8 dB · por debajo de -18.0 (0.8 dentro del margen estimado)"}));
}

TEST(Specs, Evaluate) {
    using V = std::vector<std::string>;
    // Clipped counts of 8 and 9 bracket the limit: 8 still passes with no spec, while 9 fails even
    // when nothing else is measured.
    Json clipped9 = an(-5.0);
    clipped9["clipped_samples"] = 9;
    Json clipped8 = an(-5.0);
    clipped8["clipped_samples"] = 8;
    Json silent = an(-20.0);
    silent["silent"] = true;
    // A record with only a sample peak and no rms_active_db. Under r128, whose checks are lufs and
    // true peak, nothing of the spec is measured, so the result is na.
    Json only_peak{{"peak_db", -8.0}};
    struct Case {
        const char* what;
        Json loud, analysis, spec;
        const char* status;
        V issues;
    } cases[] = {
        {"silent under any spec", ld(-23.0), silent, preset("r128"), "fail", {"sin audio"}},
        {"peak at -60 is mute", nullptr, an(-60.0), nullptr, "fail", {"sin audio"}},
        {"nothing measured", nullptr, nullptr, preset("r128"), "na", {}},
        {"an error record is no value", nullptr, Json{{"error", "AIFF ilegible"}, {"peaks", Json::array()}, {"duration", 0}},
         preset("post"), "na", {}},
        {"very low, no spec", nullptr, an(-50.0), nullptr, "fail", {"volumen muy bajo (pico -50.0 dBFS)"}},
        {"very low, r128 not measured", nullptr, an(-50.0), preset("r128"), "na",
         {"volumen muy bajo (pico -50.0 dBFS)"}},
        {"peak -45 is very low", nullptr, an(-45.0), nullptr, "fail", {"volumen muy bajo (pico -45.0 dBFS)"}},
        {"only loudness, no spec", ld(-23.0), nullptr, nullptr, "ok", {}},
        {"r128 edge -22.2", ld(-22.2, -3.0), an(-3.0), preset("r128"), "warn",
         {"integrado -22.2 LUFS · al filo del rango"}},
        {"r128 edge -22.0", ld(-22.0, -3.0), an(-3.0), preset("r128"), "warn",
         {"integrado -22.0 LUFS · al filo del rango"}},
        {"r128 edge at the low end", ld(-24.0, -3.0), an(-3.0), preset("r128"), "warn",
         {"integrado -24.0 LUFS · al filo del rango"}},
        {"r128 inside", ld(-23.0, -3.0), an(-3.0), preset("r128"), "ok", {}},
        {"r128 above", ld(-21.9, -3.0), an(-3.0), preset("r128"), "fail",
         {"integrado -21.9 LUFS · por encima de -22.0"}},
        {"r128 true peak", ld(-23.0, -0.5), an(-3.0), preset("r128"), "fail",
         {"true peak -0.5 dBTP · por encima de -1.0"}},
        {"true peak on its edge", ld(-23.0, -1.2), an(-3.0), preset("r128"), "warn",
         {"true peak -1.2 dBTP · al filo del rango"}},
        {"lra at the limit", ld(-23.0, -3.0, 20.0), an(-3.0), preset("r128"), "ok", {}},
        {"lra above", ld(-23.0, -3.0, 20.1), an(-3.0), preset("r128"), "fail", {"rango 20.1 LU · máximo 20.0"}},
        {"lra alone is not a measured check", Json{{"lra", 25.0}}, an(-3.0), preset("r128"), "fail",
         {"rango 25.0 LU · máximo 20.0"}},
        {"post -18.6 warns", nullptr, an(-4.0, -18.6), preset("post"), "warn",
         {"nivel medio -18.6 dB · por debajo de -18.0 (0.6 dentro del margen estimado)"}},
        {"post -19.2 fails", nullptr, an(-4.0, -19.2), preset("post"), "fail",
         {"nivel medio -19.2 dB · por debajo de -18.0"}},
        {"post -17.8: no edge rule when estimated", nullptr, an(-4.0, -17.8), preset("post"), "ok", {}},
        {"post_estricto -17.8 is on the edge", nullptr, an(-4.0, -17.8), preset("post_estricto"), "warn",
         {"nivel medio -17.8 dB · al filo del rango"}},
        {"post_estricto -18.6 fails", nullptr, an(-4.0, -18.6), preset("post_estricto"), "fail",
         {"nivel medio -18.6 dB · por debajo de -18.0"}},
        {"warn then fail stays fail", nullptr, an(-1.5, -18.6), preset("post"), "fail",
         {"nivel medio -18.6 dB · por debajo de -18.0 (0.6 dentro del margen estimado)",
          "pico -1.5 dBFS · por encima de -3.0"}},
        {"very low under post: the checks decide", nullptr, an(-46.0, -50.0), preset("post"), "fail",
         {"volumen muy bajo (pico -46.0 dBFS)", "nivel medio -50.0 dB · por debajo de -18.0",
          "pico -46.0 dBFS · por debajo de -6.0"}},
        {"8 clipped pass", nullptr, clipped8, nullptr, "ok", {}},
        {"9 clipped fail, nothing measured", nullptr, clipped9, preset("r128"), "fail", {"9 muestras clipeadas"}},
        {"peak alone under r128", nullptr, only_peak, preset("r128"), "na", {}},
    };
    // Status is the worst of ok, warn and fail. na means no check of the spec could be measured,
    // though "volumen muy bajo" (peak -45 or lower) is still listed, and a peak of -60 counts as
    // no audio. Exact specs warn on a value at a bound or 0.2 inside it (-22.2, -22.0 and -24.0
    // against -24..-22), while -23.0 is ok. Estimated specs skip that edge rule but warn up to the
    // margin outside. lra equal to lra_max passes.
    for (const auto& c : cases) {
        auto v = specs::evaluate(c.loud, c.analysis, c.spec);
        EXPECT_EQ(v.status, c.status) << c.what;
        EXPECT_EQ(v.issues, c.issues) << c.what;
    }
}

// describe prints each bound with one decimal (-6.25 as -6.2) and uses ≥ or ≤ for one-sided
// checks. It adds the lra maximum when set and appends the margin note only for estimated specs; a
// null spec gets a fixed text.
TEST(Specs, Describe) {
    struct Case {
        Json spec;
        const char* text;
    } cases[] = {
        {nullptr, "sin specs: sólo se marcan mudos y muy bajos"},
        {preset("r128"), "integrado entre -24.0 y -22.0 LUFS · true peak ≤ -1.0 dBTP · rango ≤ 20.0 LU"},
        {preset("post"),
         "nivel medio entre -18.0 y -12.0 dB · pico entre -6.0 y -3.0 dBFS — estimado: hasta 1.0 dB afuera es aviso, no error"},
        {preset("streaming"), "integrado entre -29.0 y -25.0 LUFS · true peak ≤ -2.0 dBTP"},
        {Json{{"label", "propias"},
              {"checks", {{{"metric", "sample"}, {"min", -6.25}, {"max", nullptr}}}},
              {"orientativa", true},
              {"margen", 2.5},
              {"lra_max", nullptr}},
         "pico ≥ -6.2 dBFS — estimado: hasta 2.5 dB afuera es aviso, no error"},
    };
    for (const auto& c : cases) EXPECT_EQ(specs::describe(c.spec), c.text) << c.spec.dump();
}
