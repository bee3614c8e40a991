// Resampling and EBU R128 loudness: the filter constants, reference sine
// values, the block/window bookkeeping against a plain reference, the edge
// cases, and agreement with numpy (resampling), libebur128 and ffmpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>

#include "core/audio.hpp"
#include "core/dsp.hpp"
#include "formats/wav_write.hpp"
#include "support/testenv.hpp"
#include "util/fs.hpp"
#include "util/numfmt.hpp"
#include "util/proc.hpp"

#ifdef SONDERAL_HAVE_EBUR128
#include <ebur128.h>
#endif

using dsp::Channels;

namespace {

constexpr double PI = 3.14159265358979323846;

// The length is seconds × fs rounded to the nearest sample, so 0.2 s at 48000 gives 9600 samples.
std::vector<float> sine(double seconds, int64_t fs, double freq, double amp) {
    std::vector<float> x(size_t(std::llround(seconds * double(fs))));
    for (size_t i = 0; i < x.size(); ++i) x[i] = float(amp * std::sin(2 * PI * freq * double(i) / double(fs)));
    return x;
}

// Pink-ish noise (Paul Kellet's economy filter) at `level_db(t)`.
template <class Level>
std::vector<float> pink(double seconds, int64_t fs, unsigned seed, Level level_db) {
    // The fixed seed makes every run produce the same noise. The level is turned from dB to a
    // linear gain, so -20 dB becomes 0.1. The gain is updated only every 64 samples.
    std::mt19937 rng(seed);
    std::normal_distribution<double> white(0.0, 1.0);
    double b0 = 0, b1 = 0, b2 = 0;
    // The length truncates here, unlike sine, which rounds.
    std::vector<float> x(size_t(seconds * double(fs)));
    double gain = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        if (i % 64 == 0) gain = std::pow(10.0, level_db(double(i) / double(fs)) / 20.0);
        double w = white(rng);
        b0 = 0.99765 * b0 + w * 0.0990460;
        b1 = 0.96300 * b1 + w * 0.2965164;
        b2 = 0.57000 * b2 + w * 1.0526913;
        // The three one-pole states and a direct share of the white sample are summed, then scaled
        // down before the level gain is applied.
        double p = (b0 + b1 + b2 + w * 0.1848) * 0.05;
        x[i] = float(p * gain);
    }
    return x;
}

// Level stepping every `seg` seconds through `levels_db`: both gates have work.
std::vector<float> stepped_pink(double seconds, int64_t fs, const std::vector<double>& levels_db, double seg,
                                unsigned seed) {
    // The segment index wraps around the level list. With seg 1.7 and four levels, t = 5.2 gives
    // index 3, and t = 7.0 gives index 4 % 4 = 0.
    return pink(seconds, fs, seed, [&](double t) { return levels_db[size_t(t / seg) % levels_db.size()]; });
}

// Level sweeping up and down in a triangle between `low_db` and `high_db`:
// the short-term values then spread evenly and densely, where percentiles by
// interpolation (ours) and by nearest rank (libebur128) meet within 0.1 LU.
std::vector<float> sweeping_pink(double seconds, int64_t fs, double low_db, double high_db, double period,
                                 unsigned seed) {
    return pink(seconds, fs, seed, [&](double t) {
        // The phase runs over [0, 1) in each period. The level rises for the first half and falls
        // for the second: ph 0.25 and ph 0.75 both land halfway between low_db and high_db.
        double ph = std::fmod(t / period, 1.0);
        return low_db + (high_db - low_db) * (ph < 0.5 ? 2 * ph : 2 - 2 * ph);
    });
}

// Raised-cosine fades at both ends, as recorded takes have: the FFT method of
// the true peak sees the file as periodic, and an abrupt loud edge rings.
std::vector<float> faded(std::vector<float> x, int64_t fs, double seconds = 0.02) {
    // The fade is capped at half the signal so the two ends never overlap. 20 ms at 48000 is 960
    // samples. The gain rises from 0 at each edge toward 1 at the inside.
    const size_t n = std::min(x.size() / 2, size_t(seconds * double(fs)));
    for (size_t i = 0; i < n; ++i) {
        float g = float(0.5 - 0.5 * std::cos(PI * double(i) / double(n)));
        x[i] *= g;
        x[x.size() - 1 - i] *= g;
    }
    return x;
}

// ---- plain references for the block bookkeeping ----------------------------------

double naive_power(const std::vector<std::vector<double>>& kw, int64_t start, int64_t len) {
    // Mean square of each K-weighted channel over [start, start+len), multiplied by that channel's
    // weight and summed over channels.
    double p = 0;
    for (size_t c = 0; c < kw.size(); ++c) {
        double s = 0;
        for (int64_t i = start; i < start + len; ++i) s += kw[c][size_t(i)] * kw[c][size_t(i)];
        p += dsp::channel_weight(c) * (s / double(len));
    }
    return p;
}
// The 1e-20 floor keeps log10 finite, so silence gives about -200.7 instead of -inf.
double lk(double p) { return -0.691 + 10 * std::log10(std::max(p, 1e-20)); }

struct Naive {
    std::optional<double> lufs;
    std::vector<double> short_term;
};
// Works straight from the definitions, with no running sums. Blocks are 400 ms, stepped by 100 ms,
// and only whole blocks count. The absolute gate is -70, and the relative gate sits 10 below the
// loudness of the mean kept power. Short-term values use ungated 3 s windows stepped by 1 s.
// Lengths truncate to whole samples, so at 11025 Hz the block is 4410 while four steps are 4408.
Naive naive(const Channels& ch, int64_t fs) {
    std::vector<std::vector<double>> kw;
    for (auto& c : ch) kw.push_back(dsp::_k_weight(c, double(fs)));
    const int64_t n = int64_t(ch[0].size());
    const int64_t block = int64_t(0.4 * double(fs)), step = int64_t(0.1 * double(fs));
    std::vector<double> pw;
    for (int64_t s = 0; s + block <= n; s += step) pw.push_back(naive_power(kw, s, block));
    Naive out;
    std::vector<double> kept, gated;
    for (double p : pw)
        if (lk(p) > -70) kept.push_back(p);
    // If every block falls under the absolute gate, lufs stays empty.
    if (!kept.empty()) {
        double m = 0;
        for (double p : kept) m += p;
        double thr = lk(m / double(kept.size())) - 10;
        for (double p : kept)
            if (lk(p) > thr) gated.push_back(p);
        double g = 0;
        for (double p : gated) g += p;
        out.lufs = -0.691 + 10 * std::log10(g / double(gated.size()));
    }
    const int64_t win = int64_t(3.0 * double(fs)), sstep = int64_t(1.0 * double(fs));
    for (int64_t s = 0; s + win <= n; s += sstep) out.short_term.push_back(lk(naive_power(kw, s, win)));
    return out;
}

// ---- numpy -------------------------------------------------------------------------------

bool have_numpy() {
    // Exit status 0 means the import succeeded.
    return proc::run({"/usr/bin/python3", "-c", "import numpy"}).status == 0;
}

// One resampling task: the samples to convert, from rate a to rate b.
struct Job {
    std::vector<float> x;
    int64_t a, b;
};

// numpy's rfft/irfft resampling of every job, in one run of the interpreter.
std::vector<std::vector<float>> numpy_resample(const testenv::TempDir& dir, const std::vector<Job>& jobs) {
    // Arguments come in groups of four: input file, a, b, output file. The output length is
    // round(n·b/a). The spectrum is cut off or zero-padded to n_out//2+1 bins, inverted, and
    // scaled by n_out/n_in so amplitudes are kept.
    const char* script =
        "import sys, numpy as np\n"
        "for i in range(1, len(sys.argv), 4):\n"
        "    x = np.fromfile(sys.argv[i], dtype=np.float32).astype(np.float64)\n"
        "    a, b = int(sys.argv[i + 1]), int(sys.argv[i + 2])\n"
        "    n_in = len(x); n_out = int(round(n_in * b / a))\n"
        "    X = np.fft.rfft(x)\n"
        "    Y = np.zeros(n_out // 2 + 1, dtype=complex)\n"
        "    k = min(len(X), len(Y)); Y[:k] = X[:k]\n"
        "    (np.fft.irfft(Y, n_out) * (n_out / n_in)).astype(np.float32).tofile(sys.argv[i + 3])\n";
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
    for (size_t j = 0; j < jobs.size(); ++j) {
        const std::string in = dir.sub("in" + std::to_string(j)), out = dir.sub("out" + std::to_string(j));
        // The samples go out as raw float32 in native byte order, 4 bytes each, which np.fromfile
        // reads directly.
        std::ofstream(in, std::ios::binary)
            .write(reinterpret_cast<const char*>(jobs[j].x.data()), std::streamsize(jobs[j].x.size() * 4));
        argv.insert(argv.end(), {in, std::to_string(jobs[j].a), std::to_string(jobs[j].b), out});
    }
    // One interpreter run covers all jobs, so the start-up cost is paid once.
    auto r = proc::run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::vector<float>> outs;
    for (size_t j = 0; j < jobs.size(); ++j) {
        // A missing output file reads as empty, which gives a zero-length result that the caller's
        // size check then rejects.
        std::string bytes = fsu::read_file(dir.sub("out" + std::to_string(j))).value_or("");
        outs.emplace_back(bytes.size() / 4);
        std::memcpy(outs.back().data(), bytes.data(), outs.back().size() * 4);
    }
    return outs;
}

}  // namespace

// ---- filter ------------------------------------------------------------------------------

TEST(KWeight, CoefficientsAt48kMatchTheTabulatedOnes) {
    // Two biquad stages at 48 kHz. The second stage's numerator must be exactly 1, -2, 1; every
    // other coefficient must agree to 1e-13.
    auto k = dsp::_k_coeffs(48000);
    const double tol = 1e-13;
    EXPECT_NEAR(k[0].b0, 1.53512485958697, tol);
    EXPECT_NEAR(k[0].b1, -2.69169618940638, tol);
    EXPECT_NEAR(k[0].b2, 1.19839281085285, tol);
    EXPECT_NEAR(k[0].a1, -1.69065929318241, tol);
    EXPECT_NEAR(k[0].a2, 0.73248077421585, tol);
    EXPECT_EQ(k[1].b0, 1.0);
    EXPECT_EQ(k[1].b1, -2.0);
    EXPECT_EQ(k[1].b2, 1.0);
    EXPECT_NEAR(k[1].a1, -1.99004745483398, tol);
    EXPECT_NEAR(k[1].a2, 0.99007225036621, tol);
}

// The reference runs the difference equation of each stage in turn on double-precision copies of
// the samples, starting from a zero state. Every output sample must agree to 1e-12.
TEST(KWeight, IsTwoBiquadsInSeriesFromRest) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1, 1);
    std::vector<float> x(5000);
    for (float& v : x) v = u(rng);
    auto k = dsp::_k_coeffs(44100);
    // y[n] = b0 x[n] + b1 x[n-1] + b2 x[n-2] - a1 y[n-1] - a2 y[n-2], twice.
    std::vector<double> s(x.begin(), x.end());
    for (const auto& q : k) {
        std::vector<double> y(s.size());
        for (size_t n = 0; n < s.size(); ++n) {
            // Samples before the start count as zero, which is what "from rest" means.
            auto at = [&](const std::vector<double>& v, size_t back) { return n >= back ? v[n - back] : 0.0; };
            y[n] = q.b0 * s[n] + q.b1 * at(s, 1) + q.b2 * at(s, 2) - q.a1 * at(y, 1) - q.a2 * at(y, 2);
        }
        s = y;
    }
    auto got = dsp::_k_weight(x, 44100);
    ASSERT_EQ(got.size(), s.size());
    for (size_t i = 0; i < s.size(); ++i) ASSERT_NEAR(got[i], s[i], 1e-12) << i;
}

// ---- loudness: reference values and rules ----------------------------------------------------

TEST(Loudness, ReferenceSineValues) {
    // A full-scale stereo sine reads 0.00 and a mono one reads 3.01 less. Amplitude 0.1 is another
    // 20 dB down, giving -23.01. The values are compared exactly because loudness is reported
    // rounded to two decimals.
    struct Case {
        int channels;
        double amp;
        double lufs;
    } cases[] = {{1, 1.0, -3.01}, {2, 1.0, 0.0}, {1, 0.1, -23.01}};
    for (const Case& c : cases) {
        Channels ch(size_t(c.channels), sine(3.0, 48000, 997, c.amp));
        auto l = dsp::loudness(ch, 48000);
        ASSERT_TRUE(l.lufs) << c.channels << " " << c.amp;
        EXPECT_EQ(*l.lufs, c.lufs) << c.channels << " " << c.amp;
        EXPECT_FALSE(l.lra);  // one short-term value only
        ASSERT_TRUE(l.true_peak);
        EXPECT_NEAR(*l.true_peak, 20 * std::log10(c.amp), 0.01);
    }
}

TEST(Loudness, BlocksAndWindowsMatchAPlainReference) {
    // Rates whose block is not four steps (11025: 4410 vs 4 × 1102) included.
    for (int64_t fs : {48000, 44100, 11025}) {
        // Each channel has its own level schedule and seed. The -80 segments fall below the
        // absolute gate, and the changing levels give the relative gate blocks to drop.
        Channels ch = {stepped_pink(8.3, fs, {-20, -35, -12, -80}, 1.7, unsigned(fs)),
                       stepped_pink(8.3, fs, {-25, -18, -40}, 2.3, unsigned(fs + 1))};
        Naive ref = naive(ch, fs);
        auto st = dsp::_short_term(ch, fs);
        ASSERT_TRUE(st);
        ASSERT_EQ(st->size(), ref.short_term.size()) << fs;
        // At 48000, 8.3 s holds 398400 samples, so the 3 s windows start at 0, 1, … 5 s, which
        // makes six values.
        for (size_t i = 0; i < st->size(); ++i) EXPECT_NEAR((*st)[i], ref.short_term[i], 1e-9) << fs << " " << i;
        auto l = dsp::loudness(ch, fs);
        ASSERT_TRUE(l.lufs && ref.lufs);
        EXPECT_NEAR(*l.lufs, *ref.lufs, 0.005 + 1e-9) << fs;
        // The reported value must be the reference rounded to two decimals, not just close to it.
        EXPECT_EQ(*l.lufs, numfmt::round_to(*ref.lufs, 2)) << fs;
    }
}

TEST(Loudness, EdgeCases) {
    const int64_t fs = 48000;
    auto padded = sine(0.2, fs, 997, 0.5);
    // 19200 samples is exactly one 400 ms block at 48000: 200 ms of sine followed by zeros.
    padded.resize(19200, 0.0f);
    struct Case {
        const char* what;
        Channels ch;
        bool lufs, lra, tp;
    } cases[] = {
        {"no channels", {}, false, false, false},
        {"empty channel", {std::vector<float>()}, false, false, false},
        {"zeros", {std::vector<float>(5 * fs, 0.0f)}, false, false, false},
        {"200 ms", {sine(0.2, fs, 997, 0.5)}, true, false, true},
        {"2.9 s", {sine(2.9, fs, 997, 0.5)}, true, false, true},
        {"below the absolute gate", {sine(5, fs, 997, 0.00005)}, false, false, true},
        {"steady 10 s", {sine(10, fs, 997, 0.5)}, true, true, true},
    };
    for (const Case& c : cases) {
        auto l = dsp::loudness(c.ch, fs);
        EXPECT_EQ(bool(l.lufs), c.lufs) << c.what;
        EXPECT_EQ(bool(l.lra), c.lra) << c.what;
        EXPECT_EQ(bool(l.true_peak), c.tp) << c.what;
    }
    // 200 ms is measured as one block of 400 ms with its zeros.
    auto short_one = dsp::loudness({sine(0.2, fs, 997, 0.5)}, fs);
    auto as_block = dsp::loudness({padded}, fs);
    EXPECT_EQ(short_one.lufs, as_block.lufs);
    EXPECT_EQ(short_one.true_peak, as_block.true_peak);
    // -3.01 for a mono full-scale sine, -6.02 for half the amplitude, and -3.01 more because half
    // of the block is zero, which halves the power.
    EXPECT_NEAR(*short_one.lufs, -3.01 - 6.02 - 3.01, 0.02);
    // A steady sine has no range.
    EXPECT_EQ(*dsp::loudness({sine(10, fs, 997, 0.5)}, fs).lra, 0.0);
}

// Only channel k carries the tone and the rest are silent. Positions 3 and 4 weigh 1.41, which is
// about +1.49 dB against the front positions.
TEST(Loudness, ChannelWeightsByPosition) {
    const int64_t fs = 48000;
    auto tone = sine(4, fs, 997, 0.25);
    std::vector<float> quiet(tone.size(), 0.0f);
    auto only = [&](size_t k, size_t count) {
        Channels ch(count, quiet);
        ch[k] = tone;
        return *dsp::loudness(ch, fs).lufs;
    };
    const double front = only(0, 6);
    EXPECT_EQ(only(1, 6), front);
    EXPECT_EQ(only(2, 6), front);
    EXPECT_NEAR(only(3, 6) - front, 10 * std::log10(1.41), 0.011);
    EXPECT_NEAR(only(4, 6) - front, 10 * std::log10(1.41), 0.011);
    EXPECT_EQ(only(5, 6), front);  // a sixth channel counts like a front one
    EXPECT_EQ(only(0, 1), front);  // silent channels add nothing
}

TEST(TruePeak, OversamplesByFftAndTakesShortChannelsAsTheyAre) {
    // Fewer than 8 samples: the sample peak, no oversampling.
    EXPECT_EQ(*dsp::_true_peak({{0.1f, -0.5f, 0.25f, 0.0f, 0.2f}}, 48000), numfmt::round_to(20 * std::log10(0.5), 2));
    EXPECT_FALSE(dsp::_true_peak({std::vector<float>(100, 0.0f)}, 48000));
    // Otherwise the largest value of the 4x FFT resampling of each channel,
    // at a round length and at a prime one (FFTW's own and chirp-z).
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-0.6f, 0.6f);
    // 4800 and 4801 are the round and the prime lengths. Every length is checked against the
    // largest absolute sample of resample to 4× the rate, across all three channels, in rounded
    // dB.
    for (size_t n : {4800, 4801, 4803}) {
        Channels ch(3, std::vector<float>(n));
        for (auto& c : ch)
            for (float& v : c) v = u(rng);
        float top = 0;
        for (auto& c : ch)
            for (float v : dsp::resample(c, 48000, 192000)) top = std::max(top, std::fabs(v));
        EXPECT_EQ(*dsp::_true_peak(ch, 48000), numfmt::round_to(20 * std::log10(double(top)), 2)) << n;
    }
    // An inter-sample peak: a sine at fs/4 sampled 45 degrees off its crests.
    std::vector<float> x(4800);
    // Every sample is ±0.7071 while the curve between samples reaches 1, so true peak reads about
    // 0 dB where the sample peak would be -3.01.
    for (size_t i = 0; i < x.size(); ++i) x[i] = float(std::sin(PI / 2 * double(i) + PI / 4));
    EXPECT_NEAR(*dsp::_true_peak({x}, 48000), 0.0, 0.01);  // its samples peak at -3.01 dB
}

// ---- resampling -----------------------------------------------------------------------------

TEST(Resample, LengthsAndConstants) {
    // A constant signal stays constant after resampling. The same rate returns the input
    // unchanged, and empty input gives empty output.
    std::vector<float> c(48000, 0.25f);
    auto y = dsp::resample(c, 48000, 16000);
    ASSERT_EQ(y.size(), 16000u);
    for (float v : y) ASSERT_NEAR(v, 0.25f, 1e-6);
    EXPECT_EQ(dsp::resample(c, 48000, 48000), c);
    EXPECT_TRUE(dsp::resample({}, 48000, 16000).empty());
    struct Case {
        int64_t n, a, b, out;
    } cases[] = {{5, 2, 1, 2} /* 2.5: even */, {7, 2, 1, 4} /* 3.5 */, {3, 44100, 16000, 1}, {10, 3, 4, 13}};
    for (const Case& k : cases) EXPECT_EQ(dsp::resampled_length(k.n, k.a, k.b), k.out) << k.n << " " << k.a;
}

TEST(Resample, AgreesWithNumpy) {
    // The test is skipped, not failed, when python3 cannot import numpy.
    if (!have_numpy()) GTEST_SKIP() << "/usr/bin/python3 sin numpy (python3-numpy)";
    testenv::TempDir dir;
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1, 1);
    const std::pair<size_t, std::pair<int64_t, int64_t>> cases[] = {
        {48000, {48000, 16000}}, {48001, {48000, 16000}}, {44101, {44100, 16000}}, {9999, {22050, 48000}},
        {10000, {16000, 44100}}, {4801, {48000, 192000}},  {7, {3, 2}},           {1, {8000, 16000}},
        {10007, {44100, 48000}}, {4999, {1000, 2000}},    {4998, {44100, 16000}}};
    std::vector<Job> jobs;
    for (auto& [n, rates] : cases) {
        Job j{std::vector<float>(n), rates.first, rates.second};
        for (float& v : j.x) v = u(rng);
        jobs.push_back(std::move(j));
    }
    auto refs = numpy_resample(dir, jobs);
    ASSERT_EQ(refs.size(), jobs.size());
    for (size_t k = 0; k < jobs.size(); ++k) {
        auto ours = dsp::resample(jobs[k].x, jobs[k].a, jobs[k].b);
        ASSERT_EQ(ours.size(), refs[k].size()) << k;
        double worst = 0;
        for (size_t i = 0; i < ours.size(); ++i) worst = std::max(worst, std::fabs(double(ours[i]) - refs[k][i]));
        // The largest absolute difference from numpy over the whole output must stay under 1e-6.
        EXPECT_LT(worst, 1e-6) << jobs[k].x.size() << " " << jobs[k].a << "->" << jobs[k].b;
    }
}

// ---- independent references -------------------------------------------------------------------

namespace {

struct Ref {
    double lufs, lra, tp;
};

// The channels as a 24-bit WAV, read back by our reader: both sides then
// measure exactly the same samples.
Channels through_wav(const Channels& ch, int64_t fs, const std::string& path) {
    std::vector<int64_t> inter;
    for (size_t i = 0; i < ch[0].size(); ++i)
        for (auto& c : ch) inter.push_back(std::llround(double(std::clamp(c[i], -1.0f, 1.0f)) * 8388607.0));
    fsu::write_file_atomic(path, formats::wav_pcm_bytes(inter, int(fs), int(ch.size()), 24));
    return audio::read_channels(path).channels;
}

#ifdef SONDERAL_HAVE_EBUR128
// Up to five channels are mapped in order to left, right, center, left surround and right
// surround; any further channel counts as left. The true peak is the largest over all channels,
// converted to dB.
Ref ebur(const Channels& ch, int64_t fs) {
    const unsigned C = unsigned(ch.size());
    ebur128_state* st = ebur128_init(C, (unsigned long)fs, EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK);
    const int map[] = {EBUR128_LEFT, EBUR128_RIGHT, EBUR128_CENTER, EBUR128_LEFT_SURROUND, EBUR128_RIGHT_SURROUND};
    for (unsigned c = 0; c < C; ++c) ebur128_set_channel(st, c, c < 5 ? map[c] : EBUR128_LEFT);
    std::vector<float> inter;
    for (size_t i = 0; i < ch[0].size(); ++i)
        for (auto& c : ch) inter.push_back(c[i]);
    // The frame count is samples per channel, not the length of the interleaved buffer.
    ebur128_add_frames_float(st, inter.data(), ch[0].size());
    Ref r{};
    ebur128_loudness_global(st, &r.lufs);
    ebur128_loudness_range(st, &r.lra);
    double top = 0;
    for (unsigned c = 0; c < C; ++c) {
        double p = 0;
        ebur128_true_peak(st, c, &p);
        top = std::max(top, p);
    }
    r.tp = 20 * std::log10(top);
    ebur128_destroy(&st);
    return r;
}
#endif

// ffmpeg's summary, printed to one decimal.
std::optional<Ref> ffmpeg_ebur(const std::string& path) {
    auto r = proc::run({"ffmpeg", "-nostats", "-hide_banner", "-nostdin", "-i", path, "-af", "ebur128=peak=true",
                        "-f", "null", "-"});
    if (r.status != 0) return std::nullopt;
    auto last = [&](const std::string& key) {
        size_t at = r.err.rfind(key);
        return at == std::string::npos ? NAN : std::strtod(r.err.c_str() + at + key.size(), nullptr);
    };
    return Ref{last(" I:"), last(" LRA:"), last(" Peak:")};
}

struct Signal {
    std::string name;
    Channels ch;
    int64_t fs;
    bool range = true;  // long enough for a range that both sides define alike
};

// Speech is added only when espeak-ng is on the path, using the sample rate of the WAV it writes.
std::vector<Signal> reference_signals(const testenv::TempDir& dir) {
    std::vector<Signal> s;
    s.push_back({"sine mono", {sine(6, 48000, 997, 0.5)}, 48000});
    s.push_back({"sine stereo", {sine(6, 44100, 1000, 0.3), sine(6, 44100, 440, 0.6)}, 44100});
    Channels five;
    for (int c = 0; c < 5; ++c) five.push_back(sine(6, 48000, 200.0 + 300 * c, 0.1 + 0.15 * c));
    s.push_back({"sine 5 channels", five, 48000});
    s.push_back({"pink noise", {sweeping_pink(240, 16000, -30, -20, 80, 1)}, 16000});
    s.push_back({"pink stereo", {sweeping_pink(150, 16000, -28, -16, 50, 2), sweeping_pink(150, 16000, -30, -22, 40, 3)},
                 16000});
    // 2.9 s has no complete 3 s window, so no range is expected on either side.
    s.push_back({"2.9 s", {faded(sine(2.9, 48000, 997, 0.4), 48000)}, 48000, false});
    if (proc::which("espeak-ng")) {
        const std::string wav = dir.sub("voz.wav");
        proc::run({"espeak-ng", "-w", wav,
                   "Buenos días. Esta es una prueba de voz para medir la sonoridad integrada, "
                   "el rango de sonoridad y el pico verdadero de un archivo de diálogo doblado. "
                   "Las pausas entre frases también cuentan para la medición."});
        auto sp = audio::read_channels(wav);
        s.push_back({"speech", sp.channels, sp.sample_rate});
    }
    return s;
}

}  // namespace

TEST(LoudnessReference, AgreesWithLibebur128AndFfmpeg) {
    testenv::TempDir dir;
    if (!proc::which("espeak-ng")) std::fprintf(stderr, "aviso: sin espeak-ng, se omite la voz\n");
    for (Signal& s : reference_signals(dir)) {
        const std::string wav = dir.sub(s.name + ".wav");
        // Each signal is measured through the same 24-bit WAV that ffmpeg reads. We must agree
        // with libebur128 within 0.1 LU and 0.2 dB of true peak.
        Channels ch = through_wav(s.ch, s.fs, wav);
        dsp::Loudness ours = dsp::loudness(ch, s.fs);
        ASSERT_TRUE(ours.lufs && ours.true_peak) << s.name;
        EXPECT_EQ(bool(ours.lra), s.range) << s.name;
#ifdef SONDERAL_HAVE_EBUR128
        Ref e = ebur(ch, s.fs);
        EXPECT_NEAR(*ours.lufs, e.lufs, 0.1) << s.name;
        if (s.range) {
            EXPECT_NEAR(*ours.lra, e.lra, 0.1) << s.name;
        }
        EXPECT_NEAR(*ours.true_peak, e.tp, 0.2) << s.name;
#endif
        // ffmpeg prints one decimal: half a tenth more leeway.
        auto f = ffmpeg_ebur(wav);
        ASSERT_TRUE(f) << s.name;
        EXPECT_NEAR(*ours.lufs, f->lufs, 0.15) << s.name;
        EXPECT_NEAR(*ours.true_peak, f->tp, 0.25) << s.name;
    }
#ifndef SONDERAL_HAVE_EBUR128
    // Without libebur128 the ffmpeg comparisons still run, and the test is then marked skipped.
    GTEST_SKIP() << "sin libebur128 (libebur128-dev): solo se comparó con ffmpeg";
#endif
}

TEST(LoudnessReference, ZerosAndShortFilesFollowOurOwnRules) {
    const int64_t fs = 48000;
    // Silent channels give no loudness, no range and no true peak.
    auto zeros = dsp::loudness({std::vector<float>(fs * 4, 0.0f), std::vector<float>(fs * 4, 0.0f)}, fs);
    EXPECT_FALSE(zeros.lufs || zeros.lra || zeros.true_peak);
#ifdef SONDERAL_HAVE_EBUR128
    // libebur128 has no block in 200 ms; we measure the one padded block.
    Channels short_one = {sine(0.2, fs, 997, 0.5)};
    // libebur128 has no complete block in 200 ms and reports -inf, while we measure one
    // zero-padded block.
    EXPECT_TRUE(std::isinf(ebur(short_one, fs).lufs));
    EXPECT_TRUE(dsp::loudness(short_one, fs).lufs);
    EXPECT_TRUE(std::isinf(ebur({std::vector<float>(fs, 0.0f)}, fs).lufs));
#endif
}
