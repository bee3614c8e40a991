/*
 * Exercises the naming rules. merge turns any JSON into a Rule, keeping well-typed fields and
 * falling back to defaults for the rest, and the other functions apply that Rule to file names.
 * split_ext and strip_sub cut a name into stem, sub-extension and extension. clean_stem tidies a
 * stem. match_key builds the lowercase key that pairs an incoming file with its original, and
 * delivery_name builds the name handed back. describe, has_marker and is_localized summarise a
 * rule or test a name against it.
 */
#include <gtest/gtest.h>

#include "core/naming.hpp"

using naming::merge;

// Every input here, whether it is not an object or is an object whose every field has the wrong
// type, must serialise back exactly as naming::DEFAULT().
TEST(Naming, MergeNormalisesAndSurvivesAnyJson) {
    Json def = naming::DEFAULT();
    // Not an object, or fields of the wrong type: the defaults.
    for (const Json& bad : {Json(), Json(3), Json("x"), Json::array({1, 2}),
                            Json{{"quitar", "_es"}, {"reemplazar", 5}, {"sep", 7},
                                 {"ignorar_campos", "3"}, {"caso", Json::array()},
                                 {"entrega_desde", nullptr}, {"agregar", {{"a", 1}}}}})
        EXPECT_EQ(naming::to_json(merge(bad)), def) << bad.dump();

    Json r = {{"quitar", {"_esLA", "  ", "", 4, nullptr, " x "}},
              {"reemplazar", {{{"de", " "}, {"a", "-"}}, {{"de", "a"}}, "text", 3,
                              {{"de", "(\\d)"}, {"a", "\\1"}, {"regex", true}}, {{"de", 5}}}},
              {"ignorar_campos", {3, " 4 ", "5a", -1, 2.0, "", "٣", true, "12"}},
              {"con_sub", true}};
    naming::Rule m = merge(r);
    EXPECT_EQ(m.quitar, (std::vector<std::string>{"_esLA", " x "}));  // entries not trimmed
    // Of the six replacement entries only two remain: the blank-from entry, the bare string, the
    // number and the entry whose de is 5 are dropped, and the entry with no a gets an empty a.
    ASSERT_EQ(m.reemplazar.size(), 2u);
    EXPECT_EQ(m.reemplazar[0].de, "a");
    EXPECT_EQ(m.reemplazar[0].a, "");
    EXPECT_FALSE(m.reemplazar[0].regex);
    EXPECT_TRUE(m.reemplazar[1].regex);
    // Only the int 3 and the strings " 4 " and "12", which are ASCII digits once trimmed, become
    // field numbers; -1, 2.0, true, "5a", the empty string and the non-ASCII digit are dropped.
    EXPECT_EQ(m.ignorar_campos, (std::vector<long long>{3, 4, 12}));
    EXPECT_TRUE(m.con_sub);
    // Fields absent from the input keep their defaults.
    EXPECT_EQ(m.sep, "_");
    EXPECT_EQ(m.entrega_desde, "original");
}

TEST(Naming, SplitExtAndSubExtension) {
    struct C { const char* name; const char* stem; const char* ext; };
    // A leading dot does not start an extension, a trailing dot is an extension of its own, and
    // case is kept.
    for (const C& c : std::vector<C>{{"a.b.wav", "a.b", ".wav"}, {".wav", ".wav", ""},
                                     {"..wav", "..wav", ""}, {"noext", "noext", ""},
                                     {"x.", "x", "."}, {"A.WAV", "A", ".WAV"}, {"", "", ""}}) {
        auto [s, e] = naming::split_ext(c.name);
        EXPECT_EQ(s, c.stem) << c.name;
        EXPECT_EQ(e, c.ext) << c.name;
    }
    // The sub argument is normalised, with spaces and leading dots trimmed and case ignored, while
    // the returned sub-extension keeps the case found in the name, e.g. "Las".
    for (const char* sub : {"las", ".las", "  las ", "LAS", " ..las"}) {
        EXPECT_EQ(naming::strip_sub("abt-004.a.las", sub), std::make_pair(std::string("abt-004.a"), std::string("las"))) << sub;
        EXPECT_EQ(naming::strip_sub("ABT-004.A.Las", sub).second, "Las") << sub;
    }
    EXPECT_EQ(naming::norm_sub(" ..las "), "las");
    for (const char* sub : {"", "  ", "."})  // no sub-extension in use
        EXPECT_EQ(naming::strip_sub("abt-004.a.las", sub).second, "") << sub;
    EXPECT_EQ(naming::strip_sub("las", "las").second, "");         // no dot: not a sub-extension
    EXPECT_EQ(naming::strip_sub("abt.lasx", "las").second, "");
}

TEST(Naming, CleanStem) {
    naming::Rule def = merge(Json());
    // Defaults collapse runs of separators and trim them from both ends; in the second name the
    // run "-_." between a and b becomes "-".
    EXPECT_EQ(naming::clean_stem("VO__F54--x.", def), "VO_F54-x");
    EXPECT_EQ(naming::clean_stem(" _-.a-_.b._ ", def), "a-b");

    Json reps = Json::array({Json{{"de", "take(\\d+)"}, {"a", "t\\1"}, {"regex", true}},
                             Json{{"de", "([bad"}, {"a", "X"}, {"regex", true}},
                             Json{{"de", "(o)"}, {"a", "\\2"}, {"regex", true}},
                             Json{{"de", "+"}, {"a", "plus"}}});
    // Here "take12" becomes "t12" through group 1, "_esLA" is removed, "+" becomes "plus", and
    // mayusculas upper-cases the whole result.
    naming::Rule r = merge({{"reemplazar", reps}, {"quitar", {"_esLA"}}, {"caso", "mayusculas"}});
    // bad expression and bad group reference skipped; plain text replaced as text
    EXPECT_EQ(naming::clean_stem("take12_esLA+([bad_o", r), "T12PLUS([BAD_O");
    r.caso = "minusculas";
    EXPECT_EQ(naming::clean_stem("ÁRBOL_esLA", r), "árbol");
    // A rule edited after merge is not served the old compiled expressions.
    r.reemplazar[0].de = "a(b)";
    EXPECT_EQ(naming::clean_stem("xab", r), "xtb") << "compiled slot must follow the edited entry";
}

TEST(Naming, MatchKey) {
    struct C { Json rule; const char* name; const char* sub; const char* key; };
    // Keys are lower-cased, with the quitar marker and any given sub-extension removed.
    // ignorar_campos drops 1-based fields split on sep, so field 3 (GB or US) vanishes and both
    // names share one key, while field 9 past the end and an empty sep leave the key whole.
    std::vector<C> cases = {
        {{{"quitar", {"_esLA-cm"}}}, "VO_F54_GB_001_02.wav", "", "vo_f54_gb_001_02"},
        {{{"quitar", {"_esLA-cm"}}}, "VO_F54_GB_001_02_esLA-cm.wav", "las", "vo_f54_gb_001_02"},
        {{{"ignorar_campos", {3}}, {"sep", "_"}}, "VO_F54_GB_001_02.wav", "", "vo_f54_001_02"},
        {{{"ignorar_campos", {3}}, {"sep", "_"}}, "VO_F54_US_001_02.wav", "", "vo_f54_001_02"},
        {{{"ignorar_campos", {9}}}, "VO_F54_US.wav", "", "vo_f54_us"},
        {{{"ignorar_campos", {1}}, {"sep", ""}}, "VO_F54.wav", "", "vo_f54"},
        {Json(), "abt-004.a.las.wav", "las", "abt-004.a"},
        {Json(), "ABT-004.A.LAS.wav", ".las", "abt-004.a"},
        {Json(), "abt-004.a.las.wav", "", "abt-004.a.las"},
        {Json(), "ÑANDÚ.wav", "", "ñandú"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(naming::match_key(c.name, merge(c.rule), c.sub), c.key) << c.name << " " << c.rule.dump();
}

TEST(Naming, DeliveryName) {
    // Unless entrega_desde is entrante, the stem comes from the original. The extension comes from
    // the incoming file when it has one (.WAV stays upper-case) and from the original otherwise.
    // agregar goes before the extension, and so does the normalised .las when con_sub is set and
    // sub is non-blank.
    const std::string orig = "VO_F54_GB_001_02.wav", in = "VO_F54_GB_001_02_esLA-cm.wav";
    struct C { Json rule; std::string incoming; const char* sub; const char* want; };
    std::vector<C> cases = {
        {Json(), in, "las", "VO_F54_GB_001_02.wav"},
        {{{"agregar", "_es"}}, in, "las", "VO_F54_GB_001_02_es.wav"},
        {{{"con_sub", true}}, in, " .las", "VO_F54_GB_001_02.las.wav"},
        {{{"con_sub", true}}, in, "", "VO_F54_GB_001_02.wav"},
        {{{"entrega_desde", "entrante"}, {"quitar", {"_esLA-cm"}}}, in, "las", "VO_F54_GB_001_02.wav"},
        {{{"entrega_desde", "entrante"}}, "VO_F54_GB_001_02.LAS.WAV", "las", "VO_F54_GB_001_02.WAV"},
        {Json(), "VO_F54_GB_001_02_ESLA-CM.WAV", "las", "VO_F54_GB_001_02.WAV"},
        {Json(), "sin_extension", "las", "VO_F54_GB_001_02.wav"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(naming::delivery_name(orig, c.incoming, merge(c.rule), c.sub), c.want) << c.rule.dump();
}

TEST(Naming, Describe) {
    // Parts are joined with " · ", a replacement with no target shows ∅, and the sub-extension
    // part appears only when con_sub is set and sub is non-blank.
    EXPECT_EQ(naming::describe(merge(Json()), "las"), "nombre del original");
    Json r = {{"quitar", {"_esLA", "-cm"}},
              {"reemplazar", {{{"de", "GB"}, {"a", "ES"}}, {{"de", "_x"}}}},
              {"ignorar_campos", {3, "5"}},
              {"entrega_desde", "entrante"},
              {"agregar", "_es"},
              {"con_sub", true}};
    EXPECT_EQ(naming::describe(merge(r), " .las"),
              "quita _esLA, -cm · GB → ES · _x → ∅ · empareja ignorando el campo 3, 5 · "
              "nombre del archivo entrante · agrega _es · agrega .las");
    EXPECT_EQ(naming::describe(merge(r), ""),
              "quita _esLA, -cm · GB → ES · _x → ∅ · empareja ignorando el campo 3, 5 · "
              "nombre del archivo entrante · agrega _es");
}

TEST(Naming, LocalizedMarks) {
    naming::Rule def = merge(Json());
    // has_marker holds for a sub that is non-blank after normalisation, or for any quitar or
    // agregar text; " . " normalises to nothing.
    EXPECT_FALSE(naming::has_marker(def, ""));
    EXPECT_FALSE(naming::has_marker(def, " . "));
    EXPECT_TRUE(naming::has_marker(def, "las"));
    EXPECT_TRUE(naming::has_marker(merge({{"quitar", {"_es"}}}), ""));
    EXPECT_TRUE(naming::has_marker(merge({{"agregar", "_es"}}), ""));

    // The sub must appear as a dot-segment of the stem, in any case, so "las.wav", with no dot
    // before las, does not count.
    EXPECT_TRUE(naming::is_localized("a.LAS.wav", def, "las"));
    EXPECT_FALSE(naming::is_localized("a.wav", def, "las"));
    EXPECT_FALSE(naming::is_localized("las.wav", def, "las"));
    naming::Rule q = merge({{"quitar", {"_esLA"}}, {"agregar", "_FR"}});
    // Markers are compared without regard to case: _ESla matches _esLA and _fr matches _FR.
    EXPECT_TRUE(naming::is_localized("vo_001_ESla.wav", q, ""));
    EXPECT_TRUE(naming::is_localized("vo_001_fr.wav", q, ""));
    EXPECT_FALSE(naming::is_localized("vo_001.wav", q, ""));
    EXPECT_FALSE(naming::is_localized("vo_001.wav_esla", q, "")) << "only the stem is looked at";
}
