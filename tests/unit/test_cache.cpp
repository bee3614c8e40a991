// The analysis cache: stamps, kinds, misses and clearing.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <thread>

#include "core/cache.hpp"
#include "support/testenv.hpp"
#include "support/wavgen.hpp"

namespace {
// Sets both the access and the modification time of path to t, split into whole seconds and
// nanoseconds: 1700000000.25 becomes 1700000000 s and 250000000 ns.
void set_mtime(const std::string& path, double t) {
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = (time_t)t;
    ts[0].tv_nsec = ts[1].tv_nsec = (long)((t - (double)(time_t)t) * 1e9);
    utimensat(AT_FDCWD, path.c_str(), ts, 0);
}
}  // namespace

// Records are keyed by kind and path, and are served only while the file's size and modification
// time still match the stamp taken at put.
TEST(Cache, StampRulesKindsAndClear) {
    testenv::TempHome h;
    cache::use_db(h.dir.sub("cache.db"));
    std::string f = h.dir.sub("a.wav");
    wavgen::write_file(f, "12345678");
    set_mtime(f, 1700000000.25);

    Json rec = {{"duration", 1.5}};
    EXPECT_EQ(cache::put("probe", f, rec), rec);
    EXPECT_EQ(cache::get("probe", f), rec);
    // Each kind is its own entry, so a stored probe record does not answer analyze:900.
    EXPECT_FALSE(cache::get("analyze:900", f));
    cache::put("analyze:900", f, Json{{"n", 900}});
    cache::put("analyze:300", f, Json{{"n", 300}});
    EXPECT_EQ((*cache::get("analyze:300", f))["n"], 300);
    EXPECT_EQ((*cache::get("analyze:900", f))["n"], 900);

    // A stamp within a microsecond still hits; beyond it, or a new size, misses.
    fsu::Stat st = *fsu::stat_path(f);
    // Half a microsecond past the real stamp still hits.
    st.mtime += 0.0000005;
    EXPECT_TRUE(cache::get("probe", f, &st));
    // Now 2.5 µs off in total, so it misses.
    st.mtime += 0.000002;
    EXPECT_FALSE(cache::get("probe", f, &st));
    // The file is one byte longer but the old time is restored, so the size alone makes it miss.
    wavgen::write_file(f, "123456789");
    set_mtime(f, 1700000000.25);
    EXPECT_FALSE(cache::get("probe", f));
    // The size is back to 8 bytes but the time is one second later, so the time alone makes it
    // miss.
    wavgen::write_file(f, "12345678");
    set_mtime(f, 1700000001.25);
    EXPECT_FALSE(cache::get("probe", f));

    // A path that does not exist: never served, never stored, record given back.
    std::string gone = h.dir.sub("gone.wav");
    EXPECT_EQ(cache::put("probe", gone, rec), rec);
    EXPECT_FALSE(cache::get("probe", gone));

    // The rewrites left every entry stale, so all three kinds are stored again before clearing.
    cache::put("probe", f, rec);
    cache::put("analyze:300", f, Json{{"n", 300}});
    cache::put("analyze:900", f, Json{{"n", 900}});
    // Clearing one kind leaves the other kinds; clear() with no kind empties everything.
    cache::clear(std::string("analyze:900"));
    EXPECT_FALSE(cache::get("analyze:900", f));
    EXPECT_TRUE(cache::get("analyze:300", f));
    cache::clear();
    EXPECT_FALSE(cache::get("probe", f));
    EXPECT_FALSE(cache::get("analyze:300", f));
}

// Each of 8 threads puts files t, t+8, t+16 and so on, so every file is written exactly once. Each
// thread also reads all 64 files while the others are still writing. Those racing reads may miss,
// so only the state after the joins is checked.
TEST(Cache, ManyThreadsWriteAndRead) {
    testenv::TempHome h;
    cache::use_db(h.dir.sub("c2.db"));
    std::vector<std::string> files;
    for (int i = 0; i < 64; ++i) {
        files.push_back(h.dir.sub("f" + std::to_string(i)));
        wavgen::write_file(files.back(), std::string(i + 1, 'x'));
    }
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([&, t] {
            for (int i = t; i < 64; i += 8) cache::put("probe", files[i], Json{{"i", i}});
            for (int i = 0; i < 64; ++i) cache::get("probe", files[i]);
        });
    for (auto& t : ts) t.join();
    for (int i = 0; i < 64; ++i) EXPECT_EQ((*cache::get("probe", files[i]))["i"], i);
}

TEST(Cache, PutManyStoresWithEachStamp) {
    testenv::TempHome h;
    cache::use_db(h.dir.sub("c3.db"));
    std::vector<cache::Item> items;
    for (int i = 0; i < 3; ++i) {
        std::string f = h.dir.sub("m" + std::to_string(i));
        wavgen::write_file(f, std::string(i + 1, 'x'));
        items.push_back({f, Json{{"i", i}}, *fsu::stat_path(f)});
    }
    // put_many stores the stamp given with each item instead of statting now. The third item's
    // size is one byte off, so its record misses.
    items[2].st.size += 1;  // measured on an older version of the file: stored, but stale
    cache::put_many("probe", items);
    EXPECT_EQ((*cache::get("probe", items[0].path))["i"], 0);
    EXPECT_EQ((*cache::get("probe", items[1].path))["i"], 1);
    EXPECT_FALSE(cache::get("probe", items[2].path));
}
