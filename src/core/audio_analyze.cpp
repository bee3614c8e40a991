// Level analysis and the cached loudness of a file.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "core/audio.hpp"
#include "core/cache.hpp"
#include "core/dsp.hpp"
#include "util/numfmt.hpp"

namespace audio {

namespace {

// -50 dBFS: the activity threshold never goes below it.
constexpr double UMBRAL_MIN = 0.0031622776601683794;
constexpr double UMBRAL_REL = 0.02;  // 2 % of the peak
constexpr double CLIP = 0.999;
constexpr double SILENCIO = 0.0001;  // -80 dBFS

Json error_analyze(const std::string& text) {
    return Json{{"error", text}, {"peaks", Json::array()}, {"duration", 0}};
}

struct Span {
    float top = 0.0f;  // largest absolute value
    double sq = 0.0;   // sum of squares, in double precision
};

// Largest absolute value and sum of squares of one stretch, in one pass while
// it is in the first-level cache, eight samples a step in vector registers
// (compilers leave the plain loop scalar). The sums run in eight lanes, so the
// result differs from a plain loop only in rounding; a float squared is exact
// in double, so a fused multiply-add gives the same sums. On x86-64 Linux a
// second copy for AVX2 is picked at load time where the processor has it.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__linux__)
__attribute__((target_clones("avx2", "default")))
#endif
Span span_of(const float* x, size_t n) {
    typedef float f8 __attribute__((vector_size(32)));
    typedef double d4 __attribute__((vector_size(32)));
    typedef int i8 __attribute__((vector_size(32)));
    const i8 no_sign = {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF,
                        0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF};
    f8 m = {0, 0, 0, 0, 0, 0, 0, 0};
    d4 s0 = {0, 0, 0, 0}, s1 = s0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        f8 v;
        std::memcpy(&v, x + i, sizeof v);
        const f8 a = (f8)((i8)v & no_sign);
        m = a > m ? a : m;
        const d4 lo = __builtin_convertvector(__builtin_shufflevector(v, v, 0, 1, 2, 3), d4);
        const d4 hi = __builtin_convertvector(__builtin_shufflevector(v, v, 4, 5, 6, 7), d4);
        s0 += lo * lo;
        s1 += hi * hi;
    }
    Span r;
    double tail = 0.0;
    for (; i < n; ++i) {
        r.top = std::max(r.top, std::fabs(x[i]));
        tail += double(x[i]) * double(x[i]);
    }
    for (int j = 0; j < 8; ++j) r.top = std::max(r.top, m[j]);
    const d4 s = s0 + s1;
    r.sq = ((s[0] + s[1]) + (s[2] + s[3])) + tail;
    return r;
}

// numfmt::round_to(x, 4) without its text round trip, which would cost more
// than the rest of the analysis: x·10^4 is within 2e-12 of the exact product
// for envelope values, so away from a tie its nearest whole number is the
// right one, and that number over 10^4 is the double nearest the decimal.
double round4(double x) {
    const double y = x * 10000.0;
    const double r = std::nearbyint(y);
    if (!(std::fabs(y) < 1e12) || std::fabs(std::fabs(y - r) - 0.5) < 1e-6) return numfmt::round_to(x, 4);
    return r / 10000.0;
}

Json levels(const std::vector<float>& samples, int64_t rate, int buckets) {
    const float* x = samples.data();
    const size_t n = samples.size();
    const size_t step = std::max<size_t>(1, n / size_t(std::max(1, buckets)));
    const size_t points = n / step;

    Json peaks = Json::array();
    peaks.get_ref<Json::array_t&>().reserve(points);
    float peak = 0.0f;
    double total = 0.0;
    for (size_t k = 0; k < points; ++k) {
        const Span sp = span_of(x + k * step, step);
        peaks.push_back(round4(double(sp.top)));
        peak = std::max(peak, sp.top);
        total += sp.sq;
    }
    const Span rest = span_of(x + points * step, n - points * step);  // the tail outside the envelope
    peak = std::max(peak, rest.top);
    total += rest.sq;
    const double rms = std::sqrt(total / double(n));
    // |x| >= 0.999 in double is |x| >= 0.999f: no float lies between the two,
    // and below that peak no sample can count.
    int64_t clipped = 0;
    if (peak >= float(CLIP))
        for (size_t a = 0; a < n; a += size_t(1) << 24) {  // 32-bit counts vectorise better
            uint32_t c = 0;
            for (size_t i = a, e = std::min(n, a + (size_t(1) << 24)); i < e; ++i) c += std::fabs(x[i]) >= float(CLIP);
            clipped += c;
        }

    const double threshold = std::max(double(peak) * UMBRAL_REL, UMBRAL_MIN);
    auto active = [&](size_t i) { return double(std::fabs(x[i])) > threshold; };
    size_t first = 0;
    while (first < n && !active(first)) ++first;
    double rms_active = rms, head = 0.0, tail = 0.0;
    if (first < n) {
        size_t last = n - 1;
        while (!active(last)) --last;
        // The quiet ends hold at most (2 % of the peak)² per sample against the
        // peak² of the active part, so taking them off the total loses nothing
        // that the two-decimal level could show, and saves a second full pass.
        const double quiet = span_of(x, first).sq + span_of(x + last + 1, n - 1 - last).sq;
        rms_active = std::sqrt(std::max(0.0, total - quiet) / double(last - first + 1));
        head = numfmt::round_to(double(first) / double(rate), 3);
        tail = numfmt::round_to(double(n - 1 - last) / double(rate), 3);
    }

    Json rec;
    rec["duration"] = double(n) / double(rate);
    rec["sample_rate"] = rate;
    rec["peaks"] = std::move(peaks);
    rec["peak_db"] = _db(double(peak));
    rec["rms_db"] = _db(rms);
    rec["rms_active_db"] = _db(rms_active);
    rec["head_silence"] = head;
    rec["tail_silence"] = tail;
    rec["clipped_samples"] = clipped;
    rec["silent"] = double(peak) < SILENCIO;
    return rec;
}

// Looks up `kind` for `path`; on a miss runs `measure` and stores what it
// gives, under the status taken before reading. A file that changed or
// vanished while it was read gets nothing stored: its record may describe
// neither version.
template <class F>
Json cached(const std::string& kind, const std::string& path, F&& measure) {
    auto st = fsu::stat_path(path);
    if (st)
        if (auto hit = cache::get(kind, path, &*st)) return *hit;
    Json rec = measure();
    auto after = fsu::stat_path(path);
    if (st && after && after->mtime == st->mtime && after->size == st->size) cache::put(kind, path, rec, &*st);
    return rec;
}

}  // namespace

double _db(double value) {
    if (value <= 0.000001) return -120.0;
    return numfmt::round_to(20.0 * std::log10(value), 2);
}

Json analyze(const std::string& path, int buckets) {
    return cached("analyze:" + std::to_string(buckets), path, [&] {
        try {
            Mono m = read_mono(path, std::nullopt, LIMITE);
            if (m.samples.empty()) return error_analyze("sin muestras");
            return levels(m.samples, m.sample_rate, buckets);
        } catch (const std::bad_alloc&) {
            throw;  // not a property of the file: nothing is cached
        } catch (const std::exception& e) {
            return error_analyze(e.what());
        }
    });
}

Json loudness(const std::string& path) {
    return cached("loudness", path, [&] {
        try {
            Samples s = read_channels(path, LIMITE);
            return dsp::to_json(dsp::loudness(s.channels, s.sample_rate));
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            return Json{{"error", e.what()}};
        }
    });
}

}  // namespace audio
