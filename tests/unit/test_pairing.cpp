/*
 * Exercises the pairing of original audio files with localized ones: folder scanning, name
 * splitting, the JSON rows build_rows produces, suggestions for unpaired files, the delivery mode,
 * progress reports, and the status and summary helpers. A global environment points HOME and the
 * analysis cache at temporary folders before any test runs. Each test makes its own pair of
 * sibling folders with Dirs and fills them with short generated WAVs through wav(). It then calls
 * build_rows and checks rows looked up by base, by file name or by position. A null field marks
 * the side a row lacks, and names() shows it as "-".
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>

#include "core/cache.hpp"
#include "core/pairing.hpp"
#include "support/testenv.hpp"
#include "support/wavgen.hpp"

namespace {

// HOME and the analysis cache in temporary folders for the whole run.
struct Env : ::testing::Environment {
    // Created in SetUp and deleted in TearDown, so the temporary HOME lasts exactly as long as the
    // whole test run.
    testenv::TempHome* home = nullptr;
    void SetUp() override {
        home = new testenv::TempHome();
        // The cache database goes inside the temporary home, so home must exist first. Every
        // analysis the tests run then reads and writes only this file.
        cache::use_db(home->dir.path + "/cache.db");
    }
    void TearDown() override { delete home; }
};
// Registered during static initialisation, before the tests run. gtest takes ownership of the Env,
// and the variable exists only for that side effect.
[[maybe_unused]] auto* const ENV = ::testing::AddGlobalTestEnvironment(new Env);

// Small WAVs at 1000 Hz so durations and differences are exact.
void wav(const std::string& path, double seconds = 1.0, int rate = 1000, int channels = 1) {
    // At 1000 samples per second a 10.5 s file holds 10500 samples, so durations read back exactly
    // and differences such as +5 % need no rounding.
    wavgen::Spec s;
    s.sample_rate = rate;
    s.channels = channels;
    s.seconds = seconds;
    wavgen::write_wav(path, s);
}

// Two sibling folders, orig and loc, created inside one temporary folder that the object owns.
struct Dirs {
    testenv::TempDir tmp;
    // These initialisers run in declaration order, so tmp already exists when orig and loc take
    // their paths from it.
    std::string orig = tmp.sub("orig"), loc = tmp.sub("loc");
    Dirs() {
        std::filesystem::create_directories(orig);
        std::filesystem::create_directories(loc);
    }
};

// Takes one field of every row as a string, writing "-" for a null field, so rows that lack a side
// still compare position by position.
std::vector<std::string> names(const std::vector<Json>& rows, const char* field) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r[field].is_null() ? "-" : r[field].get<std::string>());
    return out;
}

using Strs = std::vector<std::string>;

// The row's original file name, or its localized one when it has no original.
std::string file_of(const Json& r) {
    return (r["source_name"].is_null() ? r["target_name"] : r["source_name"]).get<std::string>();
}

}  // namespace

// scan_folder matches audio extensions in any case and skips hidden files, hidden folders, other
// extensions and names without one. It enters subfolders only when asked and sorts paths by their
// bytes, so "Z.WAV" precedes "a.flac" and the UTF-8 "ñ.aiff" comes last.
TEST(Pairing, ScanFolder) {
    testenv::TempDir t;
    std::string d = t.sub("d");
    // Every file holds the single byte "x"; only names and links matter here.
    for (const char* f : {"b.wav", "Z.WAV", "ñ.aiff", "a.flac", "notes.txt", ".hidden.wav", "sub/c.wav",
                          "sub/deeper/e.mp3", ".dir/x.wav", "noext"})
        wavgen::write_file(d + "/" + f, "x");
    std::filesystem::create_directories(t.sub("outside"));
    // Three bytes, so a size of 3 in the link's stat shows that the stat followed the link to this
    // file.
    wavgen::write_file(t.sub("outside/linked.wav"), "xyz");
    symlink(t.sub("outside").c_str(), (d + "/folderlink").c_str());        // not followed
    symlink(t.sub("outside/linked.wav").c_str(), (d + "/link.wav").c_str());  // taken, stat follows
    symlink(t.sub("missing.wav").c_str(), (d + "/broken.wav").c_str());      // taken, no status

    // The last argument enters subfolders: the flat scan below passes false and loses sub/c.wav
    // and sub/deeper/e.mp3.
    auto all = pairing::scan_folder(d, audio::AUDIO_EXTS, true);
    EXPECT_EQ(all.paths, (Strs{d + "/Z.WAV", d + "/a.flac", d + "/b.wav", d + "/broken.wav", d + "/link.wav",
                               d + "/sub/c.wav", d + "/sub/deeper/e.mp3", d + "/ñ.aiff"}));
    // stats holds one entry per returned path, even for an entry that cannot be examined.
    ASSERT_EQ(all.stats.size(), all.paths.size());
    EXPECT_FALSE(all.stats.at(d + "/broken.wav").has_value());
    ASSERT_TRUE(all.stats.at(d + "/link.wav").has_value());
    EXPECT_EQ(all.stats.at(d + "/link.wav")->size, 3);

    // A trailing slash on the folder gives no doubled slash, and the lower-case ".wav" still
    // matches "Z.WAV".
    auto flat = pairing::scan_folder(d + "/", {".wav"}, false);
    EXPECT_EQ(flat.paths, (Strs{d + "/Z.WAV", d + "/b.wav", d + "/broken.wav", d + "/link.wav"}));
    // An empty path, a missing folder and a path naming a file each give an empty result, not an
    // error.
    EXPECT_TRUE(pairing::scan_folder("", audio::AUDIO_EXTS, true).paths.empty());
    EXPECT_TRUE(pairing::scan_folder(t.sub("nope"), audio::AUDIO_EXTS, true).paths.empty());
    EXPECT_TRUE(pairing::scan_folder(d + "/b.wav", audio::AUDIO_EXTS, true).paths.empty());
}

// split_name returns base, sub-extension and extension. The wanted sub-extension is trimmed,
// stripped of its dot and matched without regard to case. The returned sub-extension keeps the
// file's case while the extension is lower-cased, and an absent or empty setting leaves the whole
// stem in the base.
TEST(Pairing, SplitName) {
    EXPECT_EQ(pairing::split_name("abt-004.a.LAS.Wav", " .las"), std::make_tuple("abt-004.a", "LAS", ".wav"));
    EXPECT_EQ(pairing::split_name("abt-004.a.Wav", "las"), std::make_tuple("abt-004.a", "", ".wav"));
    EXPECT_EQ(pairing::split_name("abt-004.a.las.wav", ""), std::make_tuple("abt-004.a.las", "", ".wav"));
}

TEST(Pairing, SubExtension) {
    struct C {
        Strs loc;
        const char* sub;
        Strs targets, name_status;
        std::vector<Strs> issues;
    };
    // Each case gives localized files and a sub-extension setting, then per row the target name,
    // the name status and the issues. In the last case the blank setting removes nothing, so
    // "abt-004.a.las" matches no original. Both rows fail, each suggests the other file, and the
    // row without a localized file comes first.
    std::vector<C> cases = {
        {{"abt-004.a.las.wav"}, "las", {"abt-004.a.las.wav"}, {"ok"}, {{}}},
        {{"ABT-004.A.LAS.wav"}, " .las ", {"ABT-004.A.LAS.wav"}, {"ok"}, {{}}},
        {{"abt-004.a.wav"}, "las", {"abt-004.a.wav"}, {"fail"}, {{"falta la sub-extensión .las"}}},
        {{"abt-004.a.las.wav", "abt-004.a.wav"}, "las",
         {"abt-004.a.las.wav", "abt-004.a.wav"}, {"ok", "fail"}, {{}, {"sin original"}}},
        // No sub-extension in use: nothing removed, no name ever failed for it.
        {{"abt-004.a.wav"}, "", {"abt-004.a.wav"}, {"ok"}, {{}}},
        {{"abt-004.a.las.wav"}, " ", {"-", "abt-004.a.las.wav"}, {"fail", "fail"},
         {{"sin localizado", "¿será abt-004.a.las.wav?"}, {"sin original", "¿será abt-004.a.wav?"}}},
    };
    for (const auto& c : cases) {
        // A fresh pair of folders per case, so files from one case never pair in the next.
        Dirs d;
        wav(d.orig + "/abt-004.a.wav");
        for (const auto& f : c.loc) wav(d.loc + "/" + f);
        // Defaults for every argument after the sub-extension.
        auto res = pairing::build_rows(d.orig, d.loc, c.sub);
        ASSERT_FALSE(res.error);
        // Labels each failure with the case's first file and its setting.
        std::string what = c.loc[0] + " sub=" + c.sub;
        EXPECT_EQ(names(res.rows, "target_name"), c.targets) << what;
        EXPECT_EQ(names(res.rows, "name_status"), c.name_status) << what;
        std::vector<Strs> issues;
        for (const auto& r : res.rows) issues.push_back(r["issues"].get<Strs>());
        EXPECT_EQ(issues, c.issues) << what;
    }
}

// diff_pct is (target − source) / source × 100, for example (10.5 − 10) / 10 × 100 = 5. The
// thresholds apply to the size of the difference and are inclusive: +5 % against 5 % gives "warn",
// and −10 % against 10 % gives "fail".
TEST(Pairing, RowFieldsDurationsAndFormat) {
    Dirs d;
    // Removing this token from localized names gives VO_F54_GB_001_02_esLA-cm.wav the original's
    // base.
    Json rule = {{"quitar", {"_esLA-cm"}}};
    wav(d.orig + "/VO_F54_GB_001_02.wav", 10.0);
    wav(d.loc + "/VO_F54_GB_001_02_esLA-cm.wav", 10.5);  // +5 %: exactly warn_pct
    wav(d.orig + "/minus.wav", 10.0);
    wav(d.loc + "/minus.las.wav", 9.0);  // -10 %: exactly fail_pct
    wav(d.orig + "/rate.wav", 1.0, 48000, 1);
    wav(d.loc + "/rate.las.wav", 1.0, 44100, 2);
    wavgen::write_file(d.orig + "/broken.wav", "not a wav");
    wav(d.loc + "/broken.las.wav", 1.0);
    wav(d.orig + "/gone.wav", 2.0);
    wavgen::write_file(d.loc + "/gone.las.wav", "not a wav");

    // 5.0 and 10.0 are the warning and failure percentages, and true enters subfolders.
    auto res = pairing::build_rows(d.orig, d.loc, "las", 5.0, 10.0, audio::AUDIO_EXTS, true, rule);
    ASSERT_FALSE(res.error);
    std::map<std::string, Json> by;
    // Rows are indexed by base, which each pair here shares between its two files.
    for (const auto& r : res.rows) by[r["base"].get<std::string>()] = r;
    ASSERT_EQ(by.size(), 5u);

    const Json& vo = by["VO_F54_GB_001_02"];
    std::vector<std::string> keys;
    // The check compares field order as well, so adding or reordering a row field changes this
    // list.
    for (auto it = vo.begin(); it != vo.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (Strs{"base", "key", "source", "source_name", "source_dur", "source_sr", "source_ch",
                          "source_bits", "target", "target_name", "target_dur", "target_sr", "target_ch",
                          "target_bits", "diff_pct", "suggestion", "name_status", "sin_referencia",
                          "misma_carpeta", "tech_status", "dur_status", "status", "issues"}));
    EXPECT_EQ(vo["key"], "vo_f54_gb_001_02");
    EXPECT_EQ(vo["source"], d.orig + "/VO_F54_GB_001_02.wav");
    EXPECT_EQ(vo["source_dur"], 10.0);
    EXPECT_EQ(vo["target_dur"], 10.5);
    EXPECT_EQ(vo["source_sr"], 1000);
    EXPECT_EQ(vo["source_bits"], 16);
    EXPECT_EQ(vo["diff_pct"], 5.0);
    EXPECT_EQ(vo["dur_status"], "warn");
    EXPECT_EQ(vo["name_status"], "fail");  // no .las on the localized file
    EXPECT_EQ(vo["issues"], Json({"falta la sub-extensión .las"}));
    // The row status is the worst of its parts, so the failed name outweighs the duration warning.
    EXPECT_EQ(vo["status"], "fail");
    EXPECT_EQ(vo["sin_referencia"], false);
    EXPECT_EQ(vo["misma_carpeta"], false);
    EXPECT_TRUE(vo["suggestion"].is_null());

    EXPECT_EQ(by["minus"]["diff_pct"], -10.0);
    EXPECT_EQ(by["minus"]["dur_status"], "fail");

    const Json& rate = by["rate"];
    // Both files last 1 s, so only the rate and channel differences count, and those only warn.
    EXPECT_EQ(rate["issues"], Json({"sample rate 48000 vs 44100", "canales 1 vs 2"}));
    EXPECT_EQ(rate["tech_status"], "warn");
    EXPECT_EQ(rate["dur_status"], "ok");
    EXPECT_EQ(rate["status"], "warn");

    // Unreadable original: no difference; unreadable localized file: -100 %.
    EXPECT_EQ(by["broken"]["source_dur"], 0.0);
    EXPECT_TRUE(by["broken"]["diff_pct"].is_null());
    EXPECT_EQ(by["broken"]["dur_status"], "na");
    // An "na" duration counts as ok in the overall status, and the unreadable original raises no
    // format issue.
    EXPECT_EQ(by["broken"]["status"], "ok");
    // The unreadable localized file reads as 0 s: (0 − 2) / 2 × 100 = −100 %.
    EXPECT_EQ(by["gone"]["diff_pct"], -100.0);
    EXPECT_EQ(by["gone"]["dur_status"], "fail");
}

// ignorar_campos [3] with separator "_" drops the third field of each name. VO_F54_GB_001_02,
// VO_F54_US_001_02 and VO_F54_ES_001_02 all become vo_f54_001_02, so both originals pair with the
// one localized file.
TEST(Pairing, IgnoredFieldAndSharedLocalizedFile) {
    Dirs d;
    wav(d.orig + "/VO_F54_GB_001_02.wav");
    wav(d.orig + "/VO_F54_US_001_02.wav");
    wav(d.loc + "/VO_F54_ES_001_02.las.wav");
    auto res = pairing::build_rows(d.orig, d.loc, "las", 5, 10, audio::AUDIO_EXTS, true,
                                   {{"ignorar_campos", {3}}, {"sep", "_"}});
    ASSERT_EQ(res.rows.size(), 2u);  // candidates are not used up
    for (const auto& r : res.rows) {
        EXPECT_EQ(r["key"], "vo_f54_001_02");
        EXPECT_EQ(r["target_name"], "VO_F54_ES_001_02.las.wav");
        EXPECT_EQ(r["status"], "ok");
    }
}

// An unpaired file gets a suggestion from the other side when the bases are close enough. The
// scores fit twice the shared characters over both lengths: take_0012 and take_0014 share 8 of 9
// characters, 16 / 18 ≈ 0.889. line_0012 shares only "e_0012", 12 / 18 ≈ 0.667, which is too low.
TEST(Pairing, Suggestions) {
    Dirs d;
    for (const char* f : {"take_0012.wav", "line_0012.wav", "zeta_0012.wav"}) wav(d.orig + "/" + f);
    // Two candidates tie with take_0012 at 0.889: the greater one wins.
    for (const char* f : {"take_0013.las.wav", "take_0014.las.wav", "zeta_0021.las.wav", "line_9999.las.wav"})
        wav(d.loc + "/" + f);
    // Default settings: the .las files lose their sub-extension, so bases such as take_0013 are
    // what get compared.
    auto res = pairing::build_rows(d.orig, d.loc);
    std::map<std::string, Json> by;
    for (const auto& r : res.rows) by[file_of(r)] = r;

    EXPECT_EQ(by["take_0012.wav"]["suggestion"], "take_0014.las.wav");
    EXPECT_EQ(by["take_0012.wav"]["issues"], Json({"sin localizado", "¿será take_0014.las.wav?"}));
    // The chosen localized file gets the suggestion back. take_0013 scores the same but was not
    // chosen, so it gets none.
    EXPECT_EQ(by["take_0014.las.wav"]["suggestion"], "take_0012.wav");
    EXPECT_EQ(by["take_0014.las.wav"]["issues"], Json({"sin original", "¿será take_0012.wav?"}));
    EXPECT_EQ(by["take_0014.las.wav"]["status"], "fail");
    EXPECT_TRUE(by["line_0012.wav"]["suggestion"].is_null());  // 0.667 against the take_ files
    EXPECT_TRUE(by["take_0013.las.wav"]["suggestion"].is_null());
    EXPECT_EQ(by["zeta_0012.wav"]["suggestion"], "zeta_0021.las.wav");  // 0.889
    EXPECT_TRUE(by["line_9999.las.wav"]["suggestion"].is_null());

    // TAKE_0021 and take_0021.las share a normalised base: the later row holds it.
    Dirs e;
    wav(e.orig + "/take_0012.wav");
    wav(e.loc + "/TAKE_0021.wav");
    wav(e.loc + "/take_0021.las.wav");
    // Both localized files normalise to take_0021, so the original's suggestion names only the
    // file whose row holds that base.
    res = pairing::build_rows(e.orig, e.loc);
    by.clear();
    for (const auto& r : res.rows) by[file_of(r)] = r;
    EXPECT_EQ(by["take_0012.wav"]["suggestion"], "take_0021.las.wav");
    EXPECT_TRUE(by["TAKE_0021.wav"]["suggestion"].is_null());
}

// Suggestions are skipped altogether once originals times localized files exceed 250000. 501 × 500
// = 250500 gives none, and 500 × 500 = 250000 still gives some.
TEST(Pairing, SuggestionsCappedAtQuarterMillionPairs) {
    Dirs d;
    wavgen::Spec tiny;
    tiny.sample_rate = 1000;
    tiny.seconds = 0.001;
    // One byte string shared by all 1001 files: 0.001 s at 1000 Hz is a single sample.
    std::string bytes = wavgen::wav_bytes(tiny);
    // o_ and l_ names never share a base, so every file stays unpaired and is a suggestion
    // candidate.
    for (int i = 0; i < 500; ++i) {
        char n[32];
        snprintf(n, sizeof n, "/o_%04d.wav", i);
        wavgen::write_file(d.orig + n, bytes);
        snprintf(n, sizeof n, "/l_%04d.las.wav", i);
        wavgen::write_file(d.loc + n, bytes);
    }
    wavgen::write_file(d.orig + "/zz_extra.wav", bytes);  // 501 x 500 > 250000
    // Counts the rows with a suggestion in a fresh build of the folders as they are now.
    auto count = [&] {
        int n = 0;
        for (const auto& r : pairing::build_rows(d.orig, d.loc).rows) n += !r["suggestion"].is_null();
        return n;
    };
    EXPECT_EQ(count(), 0);
    std::filesystem::remove(d.orig + "/zz_extra.wav");  // 500 x 500: allowed
    EXPECT_GT(count(), 0);
}

// The "entrega" mode builds rows from localized files only. take_0012.wav has no localized file
// and gets no row. take_0021.las.wav has no original and is reported, but it does not fail.
TEST(Pairing, EntregaMode) {
    Dirs d;
    wav(d.orig + "/take_0012.wav");
    wav(d.orig + "/a.wav");
    wav(d.loc + "/a.las.wav", 1.2);
    wav(d.loc + "/take_0021.las.wav");
    // A null naming rule, then the mode.
    auto res = pairing::build_rows(d.orig, d.loc, "las", 5, 10, audio::AUDIO_EXTS, true, Json(), "entrega");
    ASSERT_EQ(res.rows.size(), 2u);
    EXPECT_EQ(names(res.rows, "target_name"), (Strs{"a.las.wav", "take_0021.las.wav"}));
    EXPECT_EQ(res.rows[0]["sin_referencia"], false);
    // 1.2 s against 1 s is +20 %, past the 10 % failure threshold.
    EXPECT_EQ(res.rows[0]["status"], "fail");  // +20 %
    const Json& lone = res.rows[1];
    EXPECT_EQ(lone["base"], "take_0021");
    EXPECT_EQ(lone["key"], "take_0021");
    EXPECT_TRUE(lone["source"].is_null());
    EXPECT_EQ(lone["sin_referencia"], true);
    EXPECT_EQ(lone["name_status"], "ok");
    EXPECT_EQ(lone["status"], "ok");
    EXPECT_EQ(lone["issues"], Json({"sin original de referencia"}));
    EXPECT_TRUE(lone["suggestion"].is_null());
}

TEST(Pairing, SortByBaseThenLocalizedName) {
    Dirs d;
    // Take_esLA pairs (key "take"), take_esla stays alone (key "take_esla"):
    // same lower-cased base, and the row without a localized file goes first.
    wav(d.orig + "/Take_esLA.wav");
    wav(d.orig + "/take_esla.wav");
    wav(d.loc + "/take.las.wav");
    wav(d.orig + "/C_1.wav");
    wav(d.orig + "/b_1.wav");
    // The removal is case-sensitive: "_esLA" leaves take_esla.wav as it is.
    auto res = pairing::build_rows(d.orig, d.loc, "las", 5, 10, audio::AUDIO_EXTS, true,
                                   {{"quitar", {"_esLA"}}});
    // Bases sort without regard to case, so b_1 precedes C_1.
    EXPECT_EQ(names(res.rows, "source_name"), (Strs{"b_1.wav", "C_1.wav", "take_esla.wav", "Take_esLA.wav"}));
    EXPECT_EQ(names(res.rows, "target_name"), (Strs{"-", "-", "-", "take.las.wav"}));
}

// One folder can serve both sides only when a sub-extension or a removed token tells the localized
// files apart. Otherwise build_rows returns this error instead of rows.
TEST(Pairing, OneFolderAndProgress) {
    Dirs d;
    const std::string err =
        "Original y Localizado apuntan a la misma carpeta y no hay nada que distinga al localizado. "
        "Poné la sub-extensión arriba, o el token en Estructura → Quitar del nombre. "
        "Si son carpetas distintas, revisá las rutas.";
    wav(d.orig + "/a.wav");
    wav(d.orig + "/a.las.wav", 1.5);
    wav(d.orig + "/b.wav");
    symlink(d.orig.c_str(), d.tmp.sub("alias").c_str());
    // An empty localized path counts as the original folder.
    EXPECT_EQ(pairing::build_rows(d.orig, "", "").error, err);
    // A symlink to the same folder is caught too, and " . " trims to no sub-extension.
    EXPECT_EQ(pairing::build_rows(d.orig, d.tmp.sub("alias"), " . ").error, err);

    std::vector<std::tuple<int64_t, int64_t, std::string>> calls;
    // Records each report. "?" would mark a report without a phase, and none is expected.
    Progress p = [&](int64_t h, int64_t t, std::optional<std::string> f) { calls.emplace_back(h, t, f.value_or("?")); };
    // With "las" the shared folder works: a.las.wav pairs with a.wav at (1.5 − 1) / 1 × 100 = 50
    // %, and b.wav stays unpaired.
    auto res = pairing::build_rows(d.orig, d.tmp.sub("alias"), "las", 5, 10, audio::AUDIO_EXTS, true, Json(),
                                   "cotejo", p);
    ASSERT_FALSE(res.error);
    ASSERT_EQ(res.rows.size(), 2u);
    EXPECT_EQ(res.rows[0]["target_name"], "a.las.wav");
    EXPECT_EQ(res.rows[0]["diff_pct"], 50.0);
    EXPECT_EQ(res.rows[1]["issues"], Json({"sin localizado"}));
    for (const auto& r : res.rows) EXPECT_EQ(r["misma_carpeta"], true);
    using T = std::tuple<int64_t, int64_t, std::string>;
    // One report per phase, with done equal to total: no count while searching, then 2 originals
    // (a.wav, b.wav), 1 localized file, and finally all 3 files paired.
    EXPECT_EQ(calls, (std::vector<T>{T{0, 0, "buscando archivos"}, T{2, 2, "leyendo los audios originales"},
                                     T{1, 1, "leyendo los audios localizados"}, T{3, 3, "emparejando"}}));
}

// _dur_status compares the size of the difference with both thresholds, inclusive, and gives "na"
// when there is no difference. combine returns the worst status: two "na" give "ok", and an
// unknown status such as "raro" does not outrank "warn".
TEST(Pairing, StatusesAndSummary) {
    EXPECT_EQ(pairing::_dur_status(std::nullopt, 5, 10), "na");
    EXPECT_EQ(pairing::_dur_status(4.999, 5, 10), "ok");
    EXPECT_EQ(pairing::_dur_status(-5.0, 5, 10), "warn");
    EXPECT_EQ(pairing::_dur_status(-10.0, 5, 10), "fail");
    EXPECT_EQ(pairing::combine({"na", "na"}), "ok");
    EXPECT_EQ(pairing::combine({"ok", "raro", "warn"}), "warn");
    EXPECT_EQ(pairing::combine({"warn", "fail", "ok"}), "fail");

    std::vector<Json> rows = {
        {{"source", "a"}, {"target", nullptr}, {"name_status", "fail"}, {"dur_status", "na"}, {"status", "fail"}},
        {{"source", nullptr}, {"target", "b"}, {"name_status", "fail"}, {"dur_status", "na"}, {"status", "fail"}},
        {{"source", "c"}, {"target", "c"}, {"name_status", "ok"}, {"dur_status", "fail"}, {"status", "na"}},
        {{"source", "d"}, {"target", "d"}, {"name_status", "ok"}, {"dur_status", "ok"}, {"status", "ok"}},
        {{"source", "e"}, {"target", "e"}, {"name_status", "ok"}, {"dur_status", "ok"}, {"status", "na"}},
    };
    // ok and na count rows by their status. missing_target counts rows with a source and no
    // target, and orphan_target counts the reverse. name_fail and dur_fail count failed name and
    // duration statuses, and the keys are dumped in this order.
    EXPECT_EQ(pairing::summarize(rows).dump(),
              R"({"total":5,"ok":1,"warn":0,"fail":2,"missing_target":1,"orphan_target":1,"name_fail":2,)"
              R"("dur_fail":1,"na":2})");
}
