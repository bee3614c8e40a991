// Script index timings for bench/run-scripts: cold build (no cache file), build
// from the cache file, 22,000 lookups (a third through the suffix search) and the
// similarity of two 15-word lines. Prints one JSON object.
//
//     tool_scripts FOLDER [--repeat N]
// HOME should point at a scratch folder: the cache file goes to ~/.sonderal.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/scripts_index.hpp"
#include "core/textmatch.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace si = scripts_index;

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Runs `prepare` (untimed), then `f` (timed), `n` times; the times sorted. The
// value `f` assigns is released before the next round, outside the timing.
template <class P, class F>
std::vector<double> times(int n, P&& prepare, F&& f) {
    std::vector<double> out;
    for (int i = 0; i < n; ++i) {
        prepare();
        double t0 = now();
        f();
        out.push_back(now() - t0);
    }
    std::sort(out.begin(), out.end());
    return out;
}

Json summary(const std::vector<double>& t) { return Json{{"min_s", t.front()}, {"median_s", t[t.size() / 2]}}; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "uso: tool_scripts CARPETA [--repeat N]\n");
        return 2;
    }
    std::string folder = argv[1];
    int repeat = argc >= 4 && std::string(argv[2]) == "--repeat" ? std::max(1, std::atoi(argv[3])) : 3;
    std::string cache = si::_cache_path(folder);

    // Only the build is timed: the index it returns is kept (and freed) outside.
    size_t rows = 0, keys = 0;
    si::Index kept;
    auto cold = times(
        repeat, [&] { kept = si::Index{}, ::unlink(cache.c_str()); }, [&] { kept = si::build(folder); });
    rows = kept.rows.size();
    keys = kept.keys.size();
    auto warm = times(repeat + 2, [&] { kept = si::Index{}; }, [&] { kept = si::build(folder); });
    if (kept.rows.size() != rows) std::abort();

    // Names: two thirds exact (the file column without its extension), one third
    // that only the suffix search finds (a language prefix, or the first part cut).
    si::Index idx = si::build(folder);
    std::vector<std::string> base;
    for (const si::ScriptRow& r : idx.rows)
        if (r.n > 1 && !r.cells.empty()) base.push_back(std::string(si::drop_audio_suffix(r.cells[0])));
    std::vector<std::string> names;
    size_t suffix = 0;
    for (size_t i = 0; names.size() < 22000; ++i) {
        const std::string& b = base[i % base.size()];
        if (i % 3 == 2) {
            names.push_back(i % 2 ? "es_" + b : b.substr(3));  // "es_VO_CH01_..." / "CH01_..."
            ++suffix;
        } else {
            names.push_back(i % 2 ? b + ".wav" : b);
        }
    }
    // Each pass on a fresh index, so the reversed key list is built inside the timing.
    size_t found = 0;
    std::vector<double> finds;
    for (int k = 0; k < repeat; ++k) {
        si::Index fresh = si::build(folder);
        found = 0;
        double t0 = now();
        for (const std::string& n : names) found += !si::find(&fresh, n).hits.empty();
        finds.push_back(now() - t0);
    }
    std::sort(finds.begin(), finds.end());

    const std::string a = "We are going to find you before the night falls and then run back home";
    const std::string b = "We are going to find them before night falls and then we run back home";
    const int N = 200000;
    double sink = 0;
    double t0 = now();
    for (int i = 0; i < N; ++i) sink += textmatch::similarity(a, b);
    double sim = (now() - t0) / N;

    Json out = {{"rows", rows},
                {"keys", keys},
                {"cold_build", summary(cold)},
                {"cache_hit", summary(warm)},
                {"finds", {{"names", names.size()}, {"suffix_names", suffix}, {"found", found},
                           {"min_s", finds.front()}, {"median_s", finds[finds.size() / 2]}}},
                {"similarity_us", sim * 1e6},
                {"similarity_value", sink / N}};
    std::printf("%s\n", out.dump().c_str());
    return 0;
}
