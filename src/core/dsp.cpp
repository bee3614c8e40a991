#include "core/dsp.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/dsp_fft.hpp"
#include "util/numfmt.hpp"

namespace dsp {

namespace {

constexpr double PI = 3.14159265358979323846;

// ---- K-weighting -------------------------------------------------------------

struct KState {
    Biquad s1, s2;
    double x1 = 0, x2 = 0;  // stage 1 input history
    double m1 = 0, m2 = 0;  // stage 1 output = stage 2 input history
    double y1 = 0, y2 = 0;  // stage 2 output history
    explicit KState(double fs) {
        auto k = _k_coeffs(fs);
        s1 = k[0];
        s2 = k[1];
    }
    // a1·y[n−1] goes last: the recursion's critical path is then one multiply
    // and one subtraction; the two stages overlap across samples.
    inline double step(double x) {
        double m = (s1.b0 * x + s1.b1 * x1 + s1.b2 * x2 - s1.a2 * m2) - s1.a1 * m1;
        double y = (s2.b0 * m + s2.b1 * m1 + s2.b2 * m2 - s2.a2 * y2) - s2.a1 * y1;
        x2 = x1;
        x1 = x;
        m2 = m1;
        m1 = m;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// ---- Blocks and windows from segment sums ---------------------------------------

// Every 400 ms block and every 3 s short-term window, as ranges of elementary
// segments: the sample indices where any block or window starts or ends cut
// the signal into segments, each channel is K-weighted once and its squares
// summed per segment, and a block or window adds up its segments. Each sum
// starts afresh, so quiet blocks after loud ones keep their precision.
struct Grid {
    int64_t block = 0, step = 0, win = 0, sstep = 0;
    std::vector<int64_t> bounds;                    // sorted, starting at 0
    std::vector<std::pair<size_t, size_t>> blocks;  // segment ranges [first, last)
    std::vector<std::pair<size_t, size_t>> windows;
};

int64_t samples_of(double seconds, int64_t fs) { return std::max<int64_t>(1, int64_t(seconds * double(fs))); }

Grid make_grid(int64_t n, int64_t fs) {
    Grid g;
    g.block = samples_of(BLOCK_S, fs);
    g.step = samples_of(BLOCK_STEP_S, fs);
    g.win = samples_of(SHORT_S, fs);
    g.sstep = samples_of(SHORT_STEP_S, fs);
    const int64_t nb = n >= g.block ? 1 + (n - g.block) / g.step : 0;
    const int64_t ns = n >= g.win ? 1 + (n - g.win) / g.sstep : 0;
    g.bounds.reserve(size_t(2 * (nb + ns) + 1));
    g.bounds.push_back(0);
    for (int64_t k = 0; k < nb; ++k) {
        g.bounds.push_back(k * g.step);
        g.bounds.push_back(k * g.step + g.block);
    }
    for (int64_t j = 0; j < ns; ++j) {
        g.bounds.push_back(j * g.sstep);
        g.bounds.push_back(j * g.sstep + g.win);
    }
    std::sort(g.bounds.begin(), g.bounds.end());
    g.bounds.erase(std::unique(g.bounds.begin(), g.bounds.end()), g.bounds.end());
    auto at = [&](int64_t i) { return size_t(std::lower_bound(g.bounds.begin(), g.bounds.end(), i) - g.bounds.begin()); };
    for (int64_t k = 0; k < nb; ++k) g.blocks.emplace_back(at(k * g.step), at(k * g.step + g.block));
    for (int64_t j = 0; j < ns; ++j) g.windows.emplace_back(at(j * g.sstep), at(j * g.sstep + g.win));
    return g;
}

// Sum of the squared K-weighted signal over each segment of the grid.
std::vector<double> segment_sums(const float* x, int64_t fs, const std::vector<int64_t>& bounds) {
    std::vector<double> seg(bounds.empty() ? 0 : bounds.size() - 1);
    KState k(static_cast<double>(fs));
    int64_t j = 0;
    for (size_t i = 0; i < seg.size(); ++i) {
        double acc = 0.0;
        for (const int64_t end = bounds[i + 1]; j < end; ++j) {
            double y = k.step(double(x[j]));
            acc += y * y;
        }
        seg[i] = acc;
    }
    return seg;
}

// Weighted power (sum over channels of weight × mean square) of each range.
std::vector<double> range_powers(const std::vector<std::vector<double>>& segs,
                                 const std::vector<std::pair<size_t, size_t>>& ranges, int64_t len) {
    std::vector<double> power(ranges.size(), 0.0);
    for (size_t c = 0; c < segs.size(); ++c) {
        const double w = channel_weight(c);
        for (size_t r = 0; r < ranges.size(); ++r) {
            double s = 0.0;
            for (size_t i = ranges[r].first; i < ranges[r].second; ++i) s += segs[c][i];
            power[r] += w * (s / double(len));
        }
    }
    return power;
}

double loudness_of(double power) { return OFFSET + 10.0 * std::log10(std::max(power, POWER_FLOOR)); }

// ---- Work spread over channels ---------------------------------------------------

// Runs fn(channel, worker) for every channel on `threads` workers (the calling
// thread included); the first failure is raised once all have stopped.
template <class F>
void per_channel(size_t channels, size_t threads, F&& fn) {
    threads = std::max<size_t>(1, std::min(threads, channels));
    std::atomic<size_t> next{0};
    std::exception_ptr failure;
    std::mutex failure_mu;
    auto work = [&](size_t worker) {
        try {
            for (size_t c; (c = next.fetch_add(1)) < channels;) fn(c, worker);
        } catch (...) {
            std::lock_guard<std::mutex> lk(failure_mu);
            if (!failure) failure = std::current_exception();
            next.store(channels);
        }
    };
    std::vector<std::thread> pool;
    for (size_t w = 1; w < threads; ++w) pool.emplace_back(work, w);
    work(0);
    for (auto& t : pool) t.join();
    if (failure) std::rethrow_exception(failure);
}

size_t cpu_threads() {
    unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}

// Signals this short are measured on the calling thread alone.
constexpr int64_t PARALLEL_MIN = 1 << 18;
// Oversampling buffers held at once: at most this many bytes, and a quarter
// of the machine's memory.
constexpr double TRUE_PEAK_BUDGET = 2.0 * 1024 * 1024 * 1024;

size_t buffers_allowed(size_t bytes_each) {
    double budget = TRUE_PEAK_BUDGET;
    long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
    if (pages > 0 && page > 0) budget = std::min(budget, double(pages) * double(page) / 4.0);
    return std::max<size_t>(1, size_t(budget / double(bytes_each)));
}

// The 4x oversampler of one measurement. Zero-padding the spectrum of m
// samples to 4m bins and transforming back gives, at output 4j + r, the
// inverse transform of length m of the spectrum turned by exp(iπkr/2m): so
// one forward and four inverse transforms of the real length m, rather than
// one of 4m, which plans and runs several times faster in a quarter of the
// memory. The transform is made once and shared; each worker reuses its own
// buffers across the channels it takes.
struct Oversampler {
    int64_t m = 0;  // samples oversampled per channel
    std::shared_ptr<const fft::RealDft> dft;
    struct Work {
        fft::Reals x;
        fft::Spectrum X, H, H2, scratch;  // H2: chirp-z only
    };
    std::vector<Work> work;

    static int64_t span(int64_t n, int64_t fs) { return std::min(n, int64_t(TRUE_PEAK_SPAN_S * double(fs))); }
    static size_t bytes_per_worker(int64_t n, int64_t fs) {
        const int64_t m = span(n, fs);
        const size_t scratch = fft::RealDft::scratch_bytes(m);
        return size_t(m) * sizeof(double) * (scratch ? 4 : 3) + scratch;
    }

    Oversampler(int64_t n, int64_t fs, size_t workers) {
        m = span(n, fs);
        if (n < 8 || m < 1) return;  // short channels take their sample peak
        dft = fft::real_dft(m);
        const size_t bins = size_t(m / 2 + 1);
        for (size_t w = 0; w < workers; ++w)
            work.push_back(Work{fft::Reals(size_t(m)), fft::Spectrum(bins), fft::Spectrum(bins),
                                fft::Spectrum(dft->chirp_z() ? bins : 0), fft::Spectrum(dft->scratch())});
    }

    // max |resample(x[0..m), fs, 4 fs)|, as the float samples resample returns.
    float peak(const float* x, int64_t n, size_t worker) const {
        if (work.empty()) {
            float p = 0.0f;
            for (int64_t i = 0; i < n; ++i) p = std::max(p, std::fabs(x[i]));
            return p;
        }
        const Work& w = work[worker];
        for (int64_t i = 0; i < m; ++i) w.x[size_t(i)] = double(x[i]);
        dft->forward(w.x.p, w.X.p, w.scratch.p);
        double top = 0.0;
        if (!dft->chirp_z()) {
            for (int r = 0; r < OVERSAMPLE; ++r) {
                turn(w.X.p, w.H.p, r);
                dft->inverse(w.H.p, w.x.p, w.scratch.p);
                top = std::max(top, max_abs(w.x.p, m));
            }
        } else {
            for (int r = 0; r < OVERSAMPLE; r += 2) {
                turn(w.X.p, w.H.p, r);
                turn(w.X.p, w.H2.p, r + 1);
                const fftw_complex* y = dft->inverse_pair(w.H.p, w.H2.p, w.scratch.p);
                top = std::max(top, max_abs(&y[0][0], 2 * m));
            }
        }
        return float(top * (1.0 / double(m)));
    }

    static double max_abs(const double* v, int64_t n) {
        double top = 0.0;
        for (int64_t i = 0; i < n; ++i) {
            const double a = std::fabs(v[i]);
            top = a > top ? a : top;
        }
        return top;
    }

    // H_k = X_k · exp(iπkr/2m) for the bins below Nyquist; an even length's
    // Nyquist bin is an inner bin of the long spectrum, so it counts twice,
    // as twice the real part of the turned value.
    void turn(const fftw_complex* X, fftw_complex* H, int r) const {
        const int64_t last = m / 2;
        const double step = PI * double(r) / (2.0 * double(m));
        for (int64_t k0 = 0; k0 <= last; k0 += 64) {
            double cr = std::cos(step * double(k0)), ci = std::sin(step * double(k0));
            const double dr = std::cos(step), di = std::sin(step);
            for (int64_t k = k0, end = std::min(last + 1, k0 + 64); k < end; ++k) {
                H[k][0] = X[k][0] * cr - X[k][1] * ci;
                H[k][1] = X[k][0] * ci + X[k][1] * cr;
                const double nr = cr * dr - ci * di;
                ci = cr * di + ci * dr;
                cr = nr;
            }
        }
        if (m % 2 == 0) {
            H[last][0] *= 2.0;
            H[last][1] = 0.0;
        }
    }
};

std::optional<double> peak_db(float peak) {
    if (peak == 0.0f) return std::nullopt;
    return numfmt::round_to(20.0 * std::log10(double(peak)), 2);
}

// The channels cut to one length and, for the loudness, padded with zeros
// to at least one block.
struct Padded {
    Channels own;
    std::vector<const float*> ptr;
    int64_t n = 0;
};

Padded pad_channels(const Channels& channels, int64_t fs, bool to_block) {
    Padded p;
    if (channels.empty()) return p;
    size_t n = channels[0].size();
    for (const auto& c : channels) n = std::min(n, c.size());
    p.n = int64_t(n);
    if (n == 0) return p;
    const int64_t block = samples_of(BLOCK_S, fs);
    if (to_block && p.n < block) {
        for (const auto& c : channels) {
            p.own.emplace_back(c.begin(), c.begin() + ptrdiff_t(n));
            p.own.back().resize(size_t(block), 0.0f);
        }
        p.n = block;
        for (const auto& c : p.own) p.ptr.push_back(c.data());
    } else {
        for (const auto& c : channels) p.ptr.push_back(c.data());
    }
    return p;
}

struct Measured {
    std::vector<double> block_power, window_power;
    std::optional<float> peak;
};

// One pass per channel: the K-weighted squares summed per segment and, when
// asked, the oversampled peak; channels run in parallel as memory allows.
Measured measure(const Padded& p, int64_t fs, bool weighting, bool true_peak) {
    Measured out;
    const size_t C = p.ptr.size();
    Grid g;
    if (weighting) g = make_grid(p.n, fs);
    size_t threads = p.n >= PARALLEL_MIN ? std::min(cpu_threads(), C) : 1;
    if (true_peak && p.n >= 8)
        threads = std::min(threads, buffers_allowed(Oversampler::bytes_per_worker(p.n, fs)));
    std::optional<Oversampler> os;
    if (true_peak) os.emplace(p.n, fs, threads);

    std::vector<std::vector<double>> segs(weighting ? C : 0);
    std::vector<float> peaks(C, 0.0f);
    per_channel(C, threads, [&](size_t c, size_t worker) {
        if (weighting) segs[c] = segment_sums(p.ptr[c], fs, g.bounds);
        if (true_peak) peaks[c] = os->peak(p.ptr[c], p.n, worker);
    });
    if (weighting) {
        out.block_power = range_powers(segs, g.blocks, g.block);
        out.window_power = range_powers(segs, g.windows, g.win);
    }
    if (true_peak) out.peak = *std::max_element(peaks.begin(), peaks.end());
    return out;
}

// numpy's linear percentile: position p/100 × (count − 1) between sorted values.
double percentile(const std::vector<double>& sorted, double p) {
    const double pos = double(sorted.size() - 1) * (p / 100.0);
    const double lo = std::floor(pos);
    const double t = pos - lo;
    const size_t i = size_t(lo), j = std::min(i + 1, sorted.size() - 1);
    const double a = sorted[i], b = sorted[j], d = b - a;
    return t >= 0.5 ? b - d * (1.0 - t) : a + d * t;
}

std::optional<double> range_of(const std::vector<double>& st) {
    std::vector<double> kept;
    for (double v : st)
        if (v > ABS_GATE) kept.push_back(v);
    if (kept.empty()) return std::nullopt;
    double mean = 0.0;
    for (double v : kept) mean += std::pow(10.0, v / 10.0);
    mean /= double(kept.size());
    const double threshold = 10.0 * std::log10(mean) + REL_GATE_LRA;
    std::vector<double> gated;
    for (double v : kept)
        if (v > threshold) gated.push_back(v);
    if (gated.size() < 2) return std::nullopt;
    std::sort(gated.begin(), gated.end());
    return numfmt::round_to(percentile(gated, LRA_HIGH) - percentile(gated, LRA_LOW), 2);
}

std::vector<double> loudness_list(const std::vector<double>& powers) {
    std::vector<double> v;
    v.reserve(powers.size());
    for (double p : powers) v.push_back(loudness_of(p));
    return v;
}

double mean_of(const std::vector<double>& v) {
    double s = 0.0;
    for (double x : v) s += x;
    return s / double(v.size());
}

}  // namespace

// ---- Resampling ---------------------------------------------------------------------

int64_t resampled_length(int64_t n_in, int64_t sr_in, int64_t sr_out) {
    if (sr_in <= 0 || sr_out <= 0) throw std::invalid_argument("frecuencia de muestreo no válida");
    __int128 num = __int128(n_in) * sr_out;
    int64_t q = int64_t(num / sr_in), r2 = int64_t(num % sr_in) * 2;
    if (r2 > sr_in || (r2 == sr_in && (q & 1))) ++q;
    return q;
}

std::vector<float> resample(const std::vector<float>& x, int64_t sr_in, int64_t sr_out) {
    if (sr_in == sr_out || x.empty()) return x;
    const int64_t n_in = int64_t(x.size());
    const int64_t n_out = resampled_length(n_in, sr_in, sr_out);
    if (n_out == 0) return {};
    auto fin = fft::real_dft(n_in);
    auto fout = n_out == n_in ? fin : fft::real_dft(n_out);
    const int64_t bins_in = n_in / 2 + 1, bins_out = n_out / 2 + 1;
    fft::Reals buf(size_t(std::max(n_in, n_out)));
    fft::Spectrum spectrum(size_t(std::max(bins_in, bins_out)));
    fft::Spectrum scratch(std::max(fin->scratch(), fout->scratch()));
    for (int64_t i = 0; i < n_in; ++i) buf[size_t(i)] = double(x[size_t(i)]);
    fin->forward(buf.p, spectrum.p, scratch.p);
    for (int64_t k = std::min(bins_in, bins_out); k < bins_out; ++k)
        spectrum[size_t(k)][0] = spectrum[size_t(k)][1] = 0.0;
    fout->inverse(spectrum.p, buf.p, scratch.p);
    // The inverse is unnormalised: 1/n_out, then the gain n_out/n_in.
    const double scale = 1.0 / double(n_in);
    std::vector<float> out(static_cast<size_t>(n_out));
    for (int64_t i = 0; i < n_out; ++i) out[size_t(i)] = float(buf[size_t(i)] * scale);
    return out;
}

// ---- Loudness ---------------------------------------------------------------------------

double channel_weight(size_t index) { return index == 3 || index == 4 ? 1.41 : 1.0; }

Json to_json(const Loudness& l) {
    auto v = [](const std::optional<double>& x) { return x ? Json(*x) : Json(nullptr); };
    return Json{{"lufs", v(l.lufs)}, {"lra", v(l.lra)}, {"true_peak", v(l.true_peak)}};
}

std::array<Biquad, 2> _k_coeffs(double fs) {
    const double pi = PI;
    std::array<Biquad, 2> k{};
    {
        const double f0 = 1681.974450955533, G = 3.999843853973347, Q = 0.7071752369554196;
        const double K = std::tan(pi * f0 / fs);
        const double Vh = std::pow(10.0, G / 20.0);
        const double Vb = std::pow(Vh, 0.4996667741545416);
        const double d = 1.0 + K / Q + K * K;
        k[0] = {(Vh + Vb * K / Q + K * K) / d, 2.0 * (K * K - Vh) / d, (Vh - Vb * K / Q + K * K) / d,
                2.0 * (K * K - 1.0) / d, (1.0 - K / Q + K * K) / d};
    }
    {
        const double f0 = 38.13547087602444, Q = 0.5003270373238773;
        const double K = std::tan(pi * f0 / fs);
        const double d = 1.0 + K / Q + K * K;
        k[1] = {1.0, -2.0, 1.0, 2.0 * (K * K - 1.0) / d, (1.0 - K / Q + K * K) / d};
    }
    return k;
}

std::vector<double> _k_weight(const std::vector<float>& x, double fs) {
    KState k(fs);
    std::vector<double> y(x.size());
    for (size_t i = 0; i < x.size(); ++i) y[i] = k.step(double(x[i]));
    return y;
}

std::optional<std::vector<double>> _short_term(const Channels& channels, int64_t fs) {
    Padded p = pad_channels(channels, fs, true);
    if (p.n < samples_of(SHORT_S, fs)) return std::nullopt;
    return loudness_list(measure(p, fs, true, false).window_power);
}

std::optional<double> _true_peak(const Channels& channels, int64_t fs) {
    Padded p = pad_channels(channels, fs, false);
    if (p.n == 0) return std::nullopt;
    return peak_db(*measure(p, fs, false, true).peak);
}

Loudness loudness(const Channels& channels, int64_t fs) {
    Loudness out;
    if (fs <= 0) throw std::invalid_argument("frecuencia de muestreo no válida");
    if (channels.empty() || channels[0].empty()) return out;
    Padded p = pad_channels(channels, fs, true);
    if (p.n == 0) return out;
    Measured m = measure(p, fs, true, true);
    out.true_peak = peak_db(*m.peak);

    // Integrated: absolute gate, then the relative gate 10 LU below the kept mean.
    const std::vector<double> blocks = loudness_list(m.block_power);
    std::vector<double> kept;
    for (size_t k = 0; k < blocks.size(); ++k)
        if (blocks[k] > ABS_GATE) kept.push_back(m.block_power[k]);
    if (kept.empty()) return out;
    const double threshold = loudness_of(mean_of(kept)) + REL_GATE_I;
    std::vector<double> gated;
    for (double pw : kept)
        if (loudness_of(pw) > threshold) gated.push_back(pw);
    if (gated.empty()) gated = kept;
    out.lufs = numfmt::round_to(OFFSET + 10.0 * std::log10(mean_of(gated)), 2);

    if (!m.window_power.empty()) out.lra = range_of(loudness_list(m.window_power));
    return out;
}

}  // namespace dsp
