#pragma once
// Audio files: the header probe (duration and format from the header alone),
// sample reading, level analysis and the cached loudness of a file.
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/fs.hpp"
#include "util/json.hpp"

namespace audio {

// Lower case, with the leading dot.
extern const std::vector<std::string> NATIVE_EXTS;  // .wav .aif .aiff
extern const std::vector<std::string> EXTRA_EXTS;   // through ffprobe / ffmpeg
extern const std::vector<std::string> AUDIO_EXTS;   // both
bool is_audio_ext(const std::string& lower_ext);
// Lower-cased extension of a file name ("" when none), as the sets hold them.
std::string ext_of(const std::string& name);

int WORKERS();      // 4 x logical processors (16 when unknown), at most 32
int WORKERS_RED();  // SONDERAL_LECTURAS_RED, default 24
constexpr double LENTO = 2.0;
constexpr size_t CABECERA = 8192;
constexpr size_t CABECERA_MAX = 262144;

// One file's header facts; stored as JSON in the cache under kind "probe".
struct Probe {
    double duration = 0.0;
    int64_t sample_rate = 0;
    int64_t channels = 0;
    int64_t bits = 0;
    int64_t frames = 0;
    std::string codec = "?";
    int64_t size = 0;
    std::optional<std::string> error;
    std::optional<double> lento;
};
Json to_json(const Probe& p);
Probe probe_from_json(const Json& j);

using StatMap = std::unordered_map<std::string, std::optional<fsu::Stat>>;

Probe probe(const std::string& path, const fsu::Stat* st = nullptr);
// One record per path, in the order of `paths`. `progress(done, total)` is
// called on the calling thread every `cada` results and at the end.
std::vector<Probe> probe_many(const std::vector<std::string>& paths,
                              const std::function<void(size_t, size_t)>& progress = {},
                              size_t cada = 200, const StatMap* stats = nullptr);

bool en_red(const std::string& path);
// The 20 slowest of the last 40 slow probes: (seconds, path), slowest first.
std::vector<std::pair<double, std::string>> lentos();
bool has_ffmpeg();
bool has_ffprobe();

// The ffprobe fields (frames 0, codec "?" when not given), or nothing when
// ffprobe is not installed.
std::optional<Probe> _ffprobe(const std::string& path);
// Records a slow probe: (seconds rounded to 0.1, path) into the list of the
// last 40, and the line "lento %.1fs %s" into the log.
void _anotar_lento(double seconds, const std::string& path);
// Tests only: the monotonic clock (seconds) that times a probe; nullptr restores it.
void _set_clock(double (*now)());

// ---- Samples ------------------------------------------------------------------

constexpr double LIMITE = 1800.0;        // default read limit, seconds
constexpr double LIMITE_PLAYBACK = 900.0;
extern const std::vector<int64_t> PLAYABLE_BITS;  // 8, 16: WAV depths the player takes unchanged
constexpr int BUCKETS = 900;             // waveform envelope points

// A failure of the sample readers; what() is the Spanish text for the records.
struct ReadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Float samples (nominal full scale -1 .. +1), one array per channel, all of one length.
struct Samples {
    std::vector<std::vector<float>> channels;
    int64_t sample_rate = 0;
};
struct Mono {
    std::vector<float> samples;
    int64_t sample_rate = 0;
};

// Integer PCM to floats. Big-endian is AIFF's order, where 8-bit samples are
// signed; little-endian is WAV's, where they are unsigned around 128. Widths
// 1 to 4 bytes; others raise "ancho de muestra %d no soportado", and bytes
// that end inside a sample raise as well.
std::vector<float> _int_to_float(std::string_view raw, int width, bool big_endian);

// The first `max_seconds` of the file: WAV and AIFF by our own readers, other
// extensions decoded by ffmpeg. Raises ReadError.
Samples read_channels(const std::string& path, double max_seconds = LIMITE);
// The channels averaged, resampled to `sr_out` when given and different.
Mono read_mono(const std::string& path, std::optional<int64_t> sr_out = std::nullopt,
               double max_seconds = LIMITE);

// Level in dBFS: -120.0 at or below 0.000001, else 20·log10 rounded to 2 decimals.
double _db(double value);
// Analysis record (envelope, peak, RMS, active RMS, silences, clipping, silent)
// or error record, cached under "analyze:<buckets>".
Json analyze(const std::string& path, int buckets = BUCKETS);
// Loudness record {lufs, lra, true_peak} or {error}, cached under "loudness".
Json loudness(const std::string& path);

// True when the player must get a converted copy (AIFF, WAV other than 8/16 bits).
// `st` is the file's status record when the caller already has one.
bool needs_transcode(const std::string& path, const fsu::Stat* st = nullptr);
// A complete 16-bit PCM WAV of the first `max_seconds`; raises on failure.
std::string playable_wav(const std::string& path, double max_seconds = LIMITE_PLAYBACK);

}  // namespace audio
