// Helper of bench/run-audio: writes the benchmark's audio files and times our
// own loudness and level analysis. One JSON line per command on stdout.
//
//   tool_audio make-long FILE SECONDS CHANNELS     noise at a wandering level, 16-bit 48 kHz
//   tool_audio make-takes DIR COUNT                3-second speech-like takes, 16-bit 48 kHz mono
//   tool_audio raw FILE OUT                        the samples as interleaved float32 (for libebur128)
//   tool_audio loudness FILE                       read, then measure twice (plans made, then kept)
//   tool_audio takes DIR                           read the bytes and analyse (empty cache), alternating
//                                                  three rounds, from the disk when root can empty the
//                                                  page cache (best round of each); then warm figures
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/audio.hpp"
#include "core/cache.hpp"
#include "core/dsp.hpp"
#include "formats/wav_write.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void write_wav16(const std::string& path, const std::vector<int16_t>& inter, int rate, int channels) {
    std::string head = "RIFF";
    auto le = [&](uint64_t v, int n) {
        for (int i = 0; i < n; ++i) head.push_back(char((v >> (8 * i)) & 0xFF));
    };
    const uint64_t data = inter.size() * 2;
    le(36 + data, 4);
    head += "WAVEfmt ";
    le(16, 4);
    le(1, 2);
    le(uint64_t(channels), 2);
    le(uint64_t(rate), 4);
    le(uint64_t(rate) * uint64_t(channels) * 2, 4);
    le(uint64_t(channels) * 2, 2);
    le(16, 2);
    head += "data";
    le(data, 4);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(head.data(), std::streamsize(head.size()));
    f.write(reinterpret_cast<const char*>(inter.data()), std::streamsize(data));
}

// Low-passed noise whose level wanders slowly over about 20 dB, different on
// each channel, never clipped: every gate and the range have work to do.
int make_long(const std::string& path, double seconds, int channels) {
    const int rate = 48000;
    const size_t n = size_t(seconds * rate);
    std::vector<int16_t> inter(n * size_t(channels));
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> white(-1.0f, 1.0f);
    for (int c = 0; c < channels; ++c) {
        double lp = 0, lp2 = 0, gain = 0;
        for (size_t i = 0; i < n; ++i) {
            if (i % 480 == 0) {
                double t = double(i) / rate;
                double db = -23 + 8 * std::sin(t / (7.0 + c)) + 3 * std::sin(t / 1.3);
                gain = std::pow(10.0, db / 20.0) * 6.0;
            }
            // Two one-pole low passes: most energy well below 2 kHz, as in speech,
            // little near Nyquist where oversampling filters part ways.
            lp = 0.9 * lp + 0.1 * white(rng);
            lp2 = 0.9 * lp2 + 0.1 * lp;
            // 50 ms fades: a take starts and ends quietly, and the FFT method of
            // the true peak would ring on an abrupt loud edge.
            double fade = std::min(1.0, double(std::min(i, n - 1 - i)) / (0.05 * rate));
            double v = std::clamp(lp2 * gain * fade, -1.0, 1.0);
            inter[i * size_t(channels) + size_t(c)] = int16_t(std::lrint(v * 32767));
        }
    }
    write_wav16(path, inter, rate, channels);
    std::printf("{\"written\":\"%s\"}\n", path.c_str());
    return 0;
}

// Words as tone bursts with pauses, a little silence at both ends.
int make_takes(const std::string& dir, int count) {
    fsu::make_dirs(dir);
    const int rate = 48000;
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(0, 1);
    for (int k = 0; k < count; ++k) {
        std::vector<int16_t> x(size_t(3 * rate), 0);
        size_t i = size_t((0.1 + 0.2 * u(rng)) * rate);
        while (i + rate / 5 < x.size() - rate / 10) {
            size_t len = size_t((0.1 + 0.25 * u(rng)) * rate);
            double f = 120 + 200 * u(rng), a = 0.1 + 0.4 * u(rng);
            for (size_t j = 0; j < len && i + j < x.size(); ++j)
                x[i + j] = int16_t(std::lrint(32767 * a * std::sin(2 * M_PI * f * double(j) / rate) *
                                              std::sin(M_PI * double(j) / double(len))));
            i += len + size_t(0.05 * rate + 0.2 * u(rng) * rate);
        }
        char name[32];
        std::snprintf(name, sizeof name, "/toma_%04d.wav", k);
        write_wav16(dir + name, x, rate, 1);
    }
    std::printf("{\"written\":%d}\n", count);
    return 0;
}

int raw(const std::string& path, const std::string& out) {
    auto s = audio::read_channels(path);
    std::vector<float> inter;
    inter.reserve(s.channels.size() * s.channels[0].size());
    for (size_t i = 0; i < s.channels[0].size(); ++i)
        for (auto& c : s.channels) inter.push_back(c[i]);
    std::ofstream(out, std::ios::binary).write(reinterpret_cast<const char*>(inter.data()),
                                               std::streamsize(inter.size() * sizeof(float)));
    std::printf("{\"channels\":%zu,\"sample_rate\":%lld}\n", s.channels.size(), (long long)s.sample_rate);
    return 0;
}

int loudness(const std::string& path) {
    double t0 = now();
    auto s = audio::read_channels(path);
    double t1 = now();
    dsp::Loudness first = dsp::loudness(s.channels, s.sample_rate);
    double t2 = now();
    dsp::Loudness again = dsp::loudness(s.channels, s.sample_rate);
    double t3 = now();
    Json j = {{"read_s", t1 - t0}, {"measure_s", t2 - t1}, {"measure_again_s", t3 - t2},
              {"record", dsp::to_json(first)}, {"same", dsp::to_json(first) == dsp::to_json(again)}};
    std::printf("%s\n", j.dump().c_str());
    return 0;
}

// Empties the kernel's page cache (root only), so reading goes to the disk.
bool drop_caches() {
    ::sync();
    std::ofstream f("/proc/sys/vm/drop_caches");
    f << "3\n";
    return bool(f.flush());
}

// Reading the bytes and analysing (empty analysis cache) alternate for three
// rounds, each from the disk when the page cache can be emptied; the best
// round of each counts, so a burst of other disk work does not decide the
// ratio. Then the warm figures: samples only, analysis, cache look-ups.
int takes(const std::string& dir) {
    std::vector<std::string> paths;
    for (auto& e : fsu::list_dir(dir).value_or(std::vector<fsu::DirEntry>{}))
        if (audio::ext_of(e.name) == ".wav") paths.push_back(dir + "/" + e.name);
    std::sort(paths.begin(), paths.end());
    bool cold = true;
    size_t bytes = 0, errors = 0;
    Json read_runs = Json::array(), analyze_runs = Json::array();
    double read_s = 1e300, analyze_s = 1e300;
    for (int round = 0; round < 3; ++round) {
        cold = drop_caches() && cold;
        double t0 = now();
        bytes = 0;
        for (auto& p : paths) bytes += fsu::read_file(p).value_or("").size();
        double t1 = now();
        cache::clear("analyze:900");
        cold = drop_caches() && cold;
        double t2 = now();
        for (auto& p : paths) errors += audio::analyze(p).contains("error");
        double t3 = now();
        read_runs.push_back(t1 - t0);
        analyze_runs.push_back(t3 - t2);
        read_s = std::min(read_s, t1 - t0);
        analyze_s = std::min(analyze_s, t3 - t2);
    }
    double t0 = now();
    size_t samples = 0;
    for (auto& p : paths) samples += audio::read_mono(p).samples.size();
    double t1 = now();
    size_t hits = 0;
    for (auto& p : paths) hits += cache::get("analyze:900", p).has_value();
    double t2 = now();
    cache::clear("analyze:900");
    double t3 = now();
    for (auto& p : paths) errors += audio::analyze(p).contains("error");
    double t4 = now();
    Json j = {{"files", paths.size()},    {"bytes", bytes},           {"cold", cold},
              {"read_bytes_s", read_s},   {"analyze_s", analyze_s},   {"read_runs_s", read_runs},
              {"analyze_runs_s", analyze_runs}, {"read_mono_warm_s", t1 - t0}, {"analyze_warm_s", t4 - t3},
              {"errors", errors},         {"cache_hits", hits},       {"cache_read_s", t2 - t1},
              {"samples", samples}};
    std::printf("%s\n", j.dump().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    try {
        if (a.size() == 4 && a[0] == "make-long") return make_long(a[1], std::atof(a[2].c_str()), std::atoi(a[3].c_str()));
        if (a.size() == 3 && a[0] == "make-takes") return make_takes(a[1], std::atoi(a[2].c_str()));
        if (a.size() == 3 && a[0] == "raw") return raw(a[1], a[2]);
        if (a.size() == 2 && a[0] == "loudness") return loudness(a[1]);
        if (a.size() == 2 && a[0] == "takes") return takes(a[1]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tool_audio: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "uso: tool_audio make-long|make-takes|raw|loudness|takes ...\n");
    return 2;
}
