// Settings file, progress, allowed folders, trimmed rows and the summary.
#include <gtest/gtest.h>

#include "app/state.hpp"
#include "support/testenv.hpp"
#include "util/fs.hpp"

using testenv::TempHome;

// save_state merges the patch into the stored file. The patch key "foo" is dropped because it is
// not a setting, while keys already in the file, "extra" included, pass through untouched. The
// returned object is exactly what is written back.
TEST(Settings, PatchKeysAreFilteredAndFileKeysKept) {
    TempHome h;
    // With no settings file yet, loading gives exactly the defaults.
    EXPECT_EQ(app::load_state(), app::DEFAULT_STATE());
    fsu::make_dirs(fsu::data_dir());
    fsu::write_file_atomic(app::state_path(), R"({"sub": "es", "extra": [1, 2]})");
    // "7" is a string where a number might be expected, and it is kept as given.
    Json st = app::save_state(Json{{"foo", 1}, {"warn_pct", "7"}});
    EXPECT_FALSE(st.contains("foo"));
    EXPECT_EQ(st["warn_pct"], "7");  // stored without checks
    EXPECT_EQ(st["sub"], "es");
    EXPECT_EQ(st["extra"], (Json{1, 2}));
    Json again = Json::parse(*fsu::read_file(app::state_path()));
    EXPECT_EQ(again, st);
    // key order: the defaults' order, then the file's own keys
    EXPECT_EQ(again.begin().key(), "source");
    EXPECT_EQ((--again.end()).key(), "extra");
    // A null patch changes nothing and just returns the current merged state.
    EXPECT_EQ(app::save_state(nullptr), st);
}

// Each content is either not JSON, cut short, empty, a non-object value or non-text bytes, and
// every one of them loads as the defaults instead of failing.
TEST(Settings, UnreadableFilesReadAsDefaults) {
    TempHome h;
    fsu::make_dirs(fsu::data_dir());
    for (const char* content : {"[1, 2, 3]", "{\"source\": \"/a", "", "\"text\"", "\xff\xfe"}) {
        fsu::write_file_atomic(app::state_path(), content);
        EXPECT_EQ(app::load_state(), app::DEFAULT_STATE()) << content;
    }
    // the next save replaces the damaged file with a whole one
    Json st = app::save_state(Json{{"source", "/x"}});
    EXPECT_EQ(Json::parse(*fsu::read_file(app::state_path())), st);
}

// _avisar takes done, total and an optional phase, and progreso reports them as fase, hecho and
// total. An omitted phase keeps the last one, while an empty string clears it.
TEST(Progress, PhaseKeptWhenOmittedAndClearedWhenEmpty) {
    app::_avisar(0, 0, std::string("leyendo"));
    app::_avisar(3, 10);
    EXPECT_EQ(app::progreso(), (Json{{"fase", "leyendo"}, {"hecho", 3}, {"total", 10}}));
    app::_avisar(0, 0, std::string());
    EXPECT_EQ(app::progreso()["fase"], "");
}

// The empty root adds nothing: if it matched every path, a/bc/x.wav would be allowed. Matching is
// by whole folder, so a/b does not cover a/bc, ".." is resolved before matching, and a path that
// does not exist yet under a root still counts.
TEST(Allowed, RootsAndPrefixes) {
    TempHome h;
    EXPECT_FALSE(app::_allowed("/a/b/x.wav"));  // nothing is allowed before roots are set
    testenv::TempDir d;
    fsu::make_dirs(d.sub("a/b"));
    fsu::make_dirs(d.sub("a/bc"));
    app::set_roots({"", d.sub("a/b")});
    struct {
        std::string path;
        bool allowed;
    } cases[] = {{d.sub("a/b"), true},       {d.sub("a/b/x.wav"), true}, {d.sub("a/bc/x.wav"), false},
                 {d.sub("a/b/../bc/x"), false}, {"", false},              {d.sub("a/b/new/y.wav"), true}};
    for (auto& c : cases) EXPECT_EQ(app::_allowed(c.path), c.allowed) << c.path;
    // Restores the empty root list the test began with.
    app::set_roots({});
}

// _livianas shortens each row. Paths under the saved source or target folder become relative to it
// and others stay whole, while keys such as base and the content's texto are dropped.
TEST(Rows, TrimmedRowsAndSummary) {
    TempHome h;
    app::save_state(Json{{"source", "/a/b/"}, {"target", "/t"}});
    std::vector<Json> rows = {
        Json{{"base", "x"}, {"source", "/a/b/c/x.wav"}, {"target", "/t/x.las.wav"}, {"status", "ok"},
             {"content", Json{{"has_script", false}, {"texto", "no viaja"}, {"no_verbal", true}}}},
        Json{{"source", "/elsewhere/y.wav"}, {"target", nullptr}, {"status", "fail"}, {"name_status", "fail"},
             {"alerta", true}, {"loud_status", "fail"}},
        Json{{"source", "/a/b"}, {"status", "warn"}},
    };
    Json lite = app::_livianas(rows);
    EXPECT_EQ(lite[0], (Json{{"source", "c/x.wav"}, {"target", "x.las.wav"}, {"status", "ok"},
                             {"content", Json{{"has_script", false}, {"no_verbal", true}}}}));
    EXPECT_EQ(lite[1]["source"], "/elsewhere/y.wav");
    EXPECT_TRUE(lite[1]["target"].is_null());
    // "/a/b" is the source folder itself without its slash, and it is left unchanged rather than
    // becoming an empty path.
    EXPECT_EQ(lite[2]["source"], "/a/b");

    // summary_of gives these 13 counters in this order. Here row 0 has has_script false and
    // no_verbal true, and row 1 carries alerta and loud_status "fail", hence the ones below.
    Json s = app::summary_of(rows);
    std::vector<std::string> keys;
    for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"total", "ok", "warn", "fail", "missing_target", "orphan_target",
                                               "name_fail", "dur_fail", "content_fail", "loud_fail", "sin_guion",
                                               "no_verbal", "alerta"}));
    EXPECT_EQ(s["total"], 3);
    EXPECT_EQ(s["sin_guion"], 1);
    EXPECT_EQ(s["no_verbal"], 1);
    EXPECT_EQ(s["alerta"], 1);
    EXPECT_EQ(s["loud_fail"], 1);
    // With no rows every counter is still present, at 0.
    Json none = app::summary_of({});
    EXPECT_EQ(none.size(), 13u);
    for (auto& [k, v] : none.items()) EXPECT_EQ(v, 0) << k;
}

// _cfg fills an fps of 0 with 24 and cols with an empty object, leaves a null sub null, and keeps
// a nonzero fps such as 25.0 as given.
TEST(Cfg, DefaultsForEmptyValues) {
    Json st = app::DEFAULT_STATE();
    st["fps"] = 0;
    st["sub"] = nullptr;
    Json cfg = app::_cfg(st);
    EXPECT_EQ(cfg["fps"], 24);
    EXPECT_TRUE(cfg["sub"].is_null());
    EXPECT_EQ(cfg["cols"], Json::object());
    st["fps"] = 25.0;
    EXPECT_EQ(app::_cfg(st)["fps"], 25.0);
}
