/*
 * Header probing of audio files and its bookkeeping. WAV and AIFF headers go through the format
 * readers, and anything they cannot handle goes through the ffprobe program. Each fresh result is
 * stored in the "probe" cache together with the file's status record, and a cache hit skips
 * reading the file. probe handles one file. probe_many spreads the files over a thread pool, sized
 * by whether the first path is on another device, and writes new records to the cache in batches
 * from the calling thread. Probes slower than LENTO seconds are timed with a replaceable clock and
 * kept in a capped list and in the log.
 */
#include "core/audio.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <string_view>
#include <thread>

#include "core/cache.hpp"
#include "formats/aiff.hpp"
#include "formats/wav.hpp"
#include "util/log.hpp"
#include "util/numfmt.hpp"
#include "util/pool.hpp"
#include "util/proc.hpp"
#include "util/text.hpp"

namespace audio {

const std::vector<std::string> NATIVE_EXTS = {".wav", ".aif", ".aiff"};
const std::vector<std::string> EXTRA_EXTS = {".flac", ".mp3", ".m4a", ".aac", ".ogg", ".caf", ".wv"};
// Dynamic initialization inside one file follows definition order, so both sets exist when this
// runs; the native extensions come first.
const std::vector<std::string> AUDIO_EXTS = [] {
    std::vector<std::string> v = NATIVE_EXTS;
    v.insert(v.end(), EXTRA_EXTS.begin(), EXTRA_EXTS.end());
    return v;
}();

namespace {
bool member(const std::vector<std::string>& set, const std::string& ext) {
    return std::find(set.begin(), set.end(), ext) != set.end();
}

// A whole number, optionally signed and padded with blanks; nothing otherwise.
std::optional<int64_t> whole(std::string_view raw) {
    std::string t = text::strip(raw);
    if (!t.empty() && t[0] == '+') t.erase(0, 1);
    int64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // "+42" and " 7 " are accepted. A lone "+" is empty after the erase and fails, and so does
    // "1.5", because from_chars must reach the end.
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return v;
}

double number(const std::string& raw) {
    std::string t = text::strip(raw);
    // An empty or blank value counts as 0.
    if (t.empty()) return 0.0;
    char* end = nullptr;
    double v = std::strtod(t.c_str(), &end);
    // "N/A" and the like give 0; so do nan and inf, which no JSON record can hold.
    if (end != t.c_str() + t.size() || !std::isfinite(v)) return 0.0;
    return v;
}

double steady_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
// The clock is atomic so a test can swap it through _set_clock while pool threads are probing.
std::atomic<double (*)()> clock_fn{&steady_now};

std::mutex lentos_mu;
std::vector<std::pair<double, std::string>> LENTOS;  // the last 40 slow probes, in order
constexpr size_t LENTOS_MAX = 40;

// An error record with the file size; the other fields keep their defaults, so the codec stays
// "?".
Probe failure(const char* error, int64_t size) {
    Probe p;
    p.error = error;
    p.size = size;
    return p;
}

// The probe record of a parsed WAV or AIFF header.
template <class Header>
Probe from_header(const Header& h, const char* codec) {
    Probe p;
    p.duration = h.duration;
    p.sample_rate = h.sample_rate;
    p.channels = h.channels;
    p.bits = h.bits;
    p.frames = h.frames;
    p.codec = codec;
    return p;
}

Probe from_wav(const formats::WavHeader& h) {
    // Format tags 1 (PCM) and 65534 (extensible) are labelled pcm; every other tag is labelled
    // float/comp.
    return from_header(h, (h.format_tag == 1 || h.format_tag == 65534) ? "pcm" : "float/comp");
}

Probe from_aiff(const formats::AiffHeader& h) { return from_header(h, "pcm"); }

// One read of CABECERA bytes; a second, larger one only when the first block
// held no complete header (long metadata chunks before `data`).
std::optional<Probe> wav_probe(const std::string& path, int64_t total) {
    fsu::File f(path);
    if (!f) return std::nullopt;
    std::optional<formats::WavHeader> h;
    char first[CABECERA];
    long long got = fsu::read_at(f.fd, first, CABECERA, 0);
    // A negative count is treated as a failed read and leaves no header.
    if (got >= 0) h = formats::_wav_header(std::string_view(first, size_t(got)), total);
    // The larger read happens only when the first one filled all 8192 bytes and the file is
    // longer. For a 100000-byte file it asks for the rest of CABECERA_MAX and gets up to 91808
    // more bytes.
    if (!h && got == (long long)CABECERA && total > int64_t(CABECERA)) {
        std::string block(CABECERA_MAX, '\0');
        std::memcpy(block.data(), first, CABECERA);
        long long more = fsu::read_at(f.fd, block.data() + CABECERA, CABECERA_MAX - CABECERA, (long long)CABECERA);
        if (more >= 0) {
            // The block is trimmed to the bytes actually read, so the parser never sees zero
            // padding.
            block.resize(CABECERA + size_t(more));
            h = formats::_wav_header(block, total);
        }
    }
    if (!h) return std::nullopt;
    return from_wav(*h);
}
}  // namespace

bool is_audio_ext(const std::string& lower_ext) { return member(AUDIO_EXTS, lower_ext); }

std::string ext_of(const std::string& name) {
    size_t slash = name.rfind('/');
    size_t start = slash == std::string::npos ? 0 : slash + 1;
    // The last dot must come after the last slash: "dir.v2/Take" gives "", while "A/B.WAV" gives
    // ".wav".
    size_t dot = name.rfind('.');
    // No dot in the name, or only a leading one (".wav" is a hidden file, not an extension).
    if (dot == std::string::npos || dot <= start) return "";
    std::string ext = name.substr(dot);
    for (char& c : ext) c = (char)std::tolower((unsigned char)c);
    return ext;
}

int WORKERS() {
    unsigned n = std::thread::hardware_concurrency();
    // 8 logical processors give 32 and 2 give 8. An unknown count is taken as 4, which gives 16.
    return std::min(32, 4 * int(n ? n : 4));
}

int WORKERS_RED() {
    const char* v = std::getenv("SONDERAL_LECTURAS_RED");
    if (!v) return 24;
    auto n = whole(v);
    if (!n) return 24;
    // An unset or non-numeric variable gives 24. Any whole number is clamped to the int range, so
    // zero or a negative value passes through here, and probe_many then raises it to one thread.
    return int(std::clamp<int64_t>(*n, INT32_MIN, INT32_MAX));
}

Json to_json(const Probe& p) {
    Json j;
    j["duration"] = p.duration;
    j["sample_rate"] = p.sample_rate;
    j["channels"] = p.channels;
    j["bits"] = p.bits;
    j["frames"] = p.frames;
    j["codec"] = p.codec;
    j["size"] = p.size;
    if (p.error) j["error"] = *p.error;
    // error and lento are written only when set, so a clean record carries neither key.
    if (p.lento) j["lento"] = *p.lento;
    return j;
}

Probe probe_from_json(const Json& j) {
    Probe p;
    if (!j.is_object()) return p;
    // Reads a numeric key as the type of its default. A missing or non-numeric key gives the
    // default, so a damaged cache record yields zeros instead of throwing.
    auto num = [&](const char* k, auto def) {
        auto it = j.find(k);
        return (it != j.end() && it->is_number()) ? it->template get<decltype(def)>() : def;
    };
    p.duration = num("duration", 0.0);
    p.sample_rate = num("sample_rate", int64_t(0));
    p.channels = num("channels", int64_t(0));
    p.bits = num("bits", int64_t(0));
    p.frames = num("frames", int64_t(0));
    p.codec = jsonu::str(j, "codec", "?");
    p.size = num("size", int64_t(0));
    if (auto it = j.find("error"); it != j.end() && it->is_string()) p.error = it->get<std::string>();
    if (auto it = j.find("lento"); it != j.end() && it->is_number()) p.lento = it->get<double>();
    return p;
}

std::optional<Probe> _ffprobe(const std::string& path) {
    if (!has_ffprobe()) return std::nullopt;
    // A relative name starting with "-" or "proto:" would be read by ffprobe as an
    // option or a protocol; "./" keeps it a plain file. Absolute paths go unchanged.
    std::string arg = (!path.empty() && path[0] != '/') ? "./" + path : path;
    // Asks for the fields of the first audio stream and the container duration, printed as one
    // key=value per line.
    proc::Result r = proc::run({"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                "stream=duration,sample_rate,channels,bits_per_raw_sample,codec_name",
                                "-show_entries", "format=duration", "-of", "default=nw=1:nk=0", arg});
    // Later lines win: the container's duration, printed after the stream's.
    std::unordered_map<std::string, std::string> kv;
    std::string_view out = r.out;
    while (!out.empty()) {
        size_t nl = out.find('\n');
        std::string_view line = out.substr(0, nl);
        out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
        // A trailing carriage return is dropped so it does not end up in the values.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        size_t eq = line.find('=');
        // Lines without "=" are skipped. The value is everything after the first "=", so it may
        // itself contain "=".
        if (eq == std::string_view::npos) continue;
        kv[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    }
    auto get = [&](const char* k) -> std::string {
        auto it = kv.find(k);
        return it == kv.end() ? std::string() : it->second;
    };
    Probe p;
    p.duration = number(get("duration"));
    // Unparsable values such as "N/A" become 0. frames is never asked for and stays 0.
    p.sample_rate = whole(get("sample_rate")).value_or(0);
    p.channels = whole(get("channels")).value_or(0);
    p.bits = whole(get("bits_per_raw_sample")).value_or(0);
    p.frames = 0;
    std::string codec = get("codec_name");
    p.codec = codec.empty() ? "?" : codec;
    return p;
}

void _anotar_lento(double seconds, const std::string& path) {
    {
        std::lock_guard<std::mutex> lk(lentos_mu);
        LENTOS.emplace_back(numfmt::round_to(seconds, 1), path);
        // The oldest entries are dropped so that at most 40 remain. The log line is written after
        // the lock is released.
        if (LENTOS.size() > LENTOS_MAX) LENTOS.erase(LENTOS.begin(), LENTOS.end() - LENTOS_MAX);
    }
    applog::raw(numfmt::fmt("lento %.1fs %s", seconds, path.c_str()));
}

// nullptr puts the steady clock back.
void _set_clock(double (*now)()) { clock_fn.store(now ? now : &steady_now); }

namespace {
// A probe result and, when it should be cached, the status it was measured with.
struct Probed {
    Probe rec;
    std::optional<fsu::Stat> store_with;
};

Probed probe_uncached_or_hit(const std::string& path, const fsu::Stat* st) {
    // The clock function is loaded once, so the start and the end of one probe use the same
    // function even if a test swaps it in between.
    double (*now)() = clock_fn.load(std::memory_order_relaxed);
    const double t0 = now();
    std::optional<fsu::Stat> own;
    if (!st) {
        own = fsu::stat_path(path);
        if (!own) return {failure("no se pudo abrir", 0), std::nullopt};  // not cached: the next scan tries again
        st = &*own;
    }
    // A cache hit carries no status record, so callers do not write it back.
    if (auto hit = cache::get("probe", path, st)) return {probe_from_json(*hit), std::nullopt};

    const std::string ext = ext_of(path);
    std::optional<Probe> rec;
    // Only .wav goes through the chunk reader, which also gets the file size. A native header that
    // does not parse, or any other extension, falls through to ffprobe.
    if (ext == ".wav") rec = wav_probe(path, st->size);
    else if (ext == ".aif" || ext == ".aiff") {
        if (auto h = formats::_aiff_header(path)) rec = from_aiff(*h);
    }
    // Given the parsing of _ffprobe above, it returns nothing only when ffprobe is absent, so the
    // failure record below is reached only then.
    if (!rec) rec = _ffprobe(path);
    if (!rec) {
        rec = failure(member(EXTRA_EXTS, ext) ? "formato no soportado sin ffmpeg" : "no se pudo leer la cabecera", 0);
    }
    // Every fresh result, failures included, takes its size from the status record.
    rec->size = st->size;

    double elapsed = now() - t0;
    // The timing covers the stat, the cache lookup and any ffprobe run. A probe of 2.34 s is
    // stored as lento 2.3.
    if (elapsed > LENTO) {
        rec->lento = numfmt::round_to(elapsed, 1);
        _anotar_lento(elapsed, path);
    }
    // Header failures are returned with their status record, so they are cached as well; only a
    // failed stat is not.
    return {std::move(*rec), *st};
}
}  // namespace

Probe probe(const std::string& path, const fsu::Stat* st) {
    Probed r = probe_uncached_or_hit(path, st);
    // A single probe is written to the cache at once, while probe_many collects its records into
    // batches.
    if (r.store_with) cache::put("probe", path, to_json(r.rec), &*r.store_with);
    return r.rec;
}

std::vector<Probe> probe_many(const std::vector<std::string>& paths,
                              const std::function<void(size_t, size_t)>& progress, size_t cada,
                              const StatMap* stats) {
    std::vector<Probe> out;
    if (paths.empty()) return out;
    out.reserve(paths.size());
    // Only the first path decides the pool size: if it lies on another device than "/", the
    // network worker count is used for all paths.
    int workers = en_red(paths.front()) ? WORKERS_RED() : WORKERS();
    // A pool never has fewer than one thread, whatever the variable says.
    size_t threads = std::min<size_t>(paths.size(), size_t(std::max(1, workers)));

    std::vector<std::future<Probed>> pending;
    pending.reserve(paths.size());
    {
        util::Pool pool(threads);
        for (const std::string& p : paths) {
            const fsu::Stat* st = nullptr;
            if (stats) {
                auto it = stats->find(p);
                // A path absent from `stats`, or one with an empty status, leaves st null, and the
                // worker then stats the file itself.
                if (it != stats->end() && it->second) st = &*it->second;
            }
            pending.push_back(pool.submit([&p, st] { return probe_uncached_or_hit(p, st); }));
        }
        // New records are stored in batches from this thread: one commit per
        // batch instead of one per file keeps a cold scan close to the disk's pace.
        constexpr size_t LOTE = 500;
        std::vector<cache::Item> batch;
        const size_t total = paths.size();
        for (size_t i = 0; i < total; ++i) {
            // Results are collected in submission order, so out[i] always belongs to paths[i],
            // whichever worker finishes first.
            Probed r = pending[i].get();
            if (r.store_with) batch.push_back({paths[i], to_json(r.rec), *r.store_with});
            out.push_back(std::move(r.rec));
            // The batch is flushed at 500 pending records and once more after the last file, so
            // 1200 new records are written as 500, 500 and 200.
            if (batch.size() >= LOTE || (i + 1 == total && !batch.empty())) {
                cache::put_many("probe", batch);
                batch.clear();
            }
            size_t done = out.size();
            // With cada 200 and 450 paths, progress is reported at 200, 400 and 450. A cada of 0
            // reports only the end.
            if (progress && ((cada && done % cada == 0) || done == total)) progress(done, total);
        }
    }
    return out;
}

bool en_red(const std::string& path) {
    auto a = fsu::stat_path(path);
    auto root = fsu::stat_path("/");
    // If either stat fails, the path does not count as a network path.
    return a && root && a->dev != root->dev;
}

std::vector<std::pair<double, std::string>> lentos() {
    std::vector<std::pair<double, std::string>> v;
    {
        std::lock_guard<std::mutex> lk(lentos_mu);
        // The list is copied under the lock, so the sort below does not hold it. Equal times are
        // ordered by path, descending.
        v = LENTOS;
    }
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first > b.first : a.second > b.second;
    });
    if (v.size() > 20) v.resize(20);
    return v;
}

bool has_ffmpeg() { return proc::which("ffmpeg").has_value(); }
bool has_ffprobe() { return proc::which("ffprobe").has_value(); }

}  // namespace audio
