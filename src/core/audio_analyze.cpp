// Level analysis and the cached loudness of a file.
#include <cmath>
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

Json levels(const std::vector<float>& x, int64_t rate, int buckets) {
    const size_t n = x.size();
    const size_t step = std::max<size_t>(1, n / size_t(std::max(1, buckets)));
    const size_t points = n / step;

    Json peaks = Json::array();
    float peak = 0.0f;
    double sum2 = 0.0;
    int64_t clipped = 0;
    size_t i = 0;
    for (size_t k = 0; k < points; ++k) {
        float top = 0.0f;
        for (const size_t end = i + step; i < end; ++i) top = std::max(top, std::fabs(x[i]));
        peaks.push_back(numfmt::round_to(double(top), 4));
        peak = std::max(peak, top);
    }
    for (; i < n; ++i) peak = std::max(peak, std::fabs(x[i]));  // the tail outside the envelope
    for (float v : x) {
        const double d = double(v);
        sum2 += d * d;
        clipped += std::fabs(d) >= CLIP;
    }
    const double rms = std::sqrt(sum2 / double(n));

    const double threshold = std::max(double(peak) * UMBRAL_REL, UMBRAL_MIN);
    size_t first = 0, last = n;
    while (first < n && !(double(std::fabs(x[first])) > threshold)) ++first;
    double rms_active = rms, head = 0.0, tail = 0.0;
    if (first < n) {
        last = n - 1;
        while (!(double(std::fabs(x[last])) > threshold)) --last;
        double s = 0.0;
        for (size_t j = first; j <= last; ++j) s += double(x[j]) * double(x[j]);
        rms_active = std::sqrt(s / double(last - first + 1));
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
// gives. The status is taken before reading, so a file rewritten meanwhile
// does not get the old measurement under its new stamp.
template <class F>
Json cached(const std::string& kind, const std::string& path, F&& measure) {
    auto st = fsu::stat_path(path);
    if (st)
        if (auto hit = cache::get(kind, path, &*st)) return *hit;
    Json rec = measure();
    if (st) cache::put(kind, path, rec, &*st);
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
