// Sample reading: our own WAV and AIFF readers, ffmpeg for every other
// format, the mono mix, and the 16-bit copy for the player.
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>

#include "core/audio.hpp"
#include "core/dsp.hpp"
#include "formats/aiff.hpp"
#include "formats/wav_read.hpp"
#include "util/fs.hpp"
#include "util/proc.hpp"

namespace audio {

const std::vector<int64_t> PLAYABLE_BITS = {8, 16};

namespace {

// One sample of `W` bytes to float, by the conversion table.
template <int W, bool BIG>
inline float sample(const unsigned char* p) {
    if constexpr (W == 1) {
        if constexpr (BIG) return float(int8_t(p[0])) / 128.0f;  // AIFF: signed
        else return float(int(p[0]) - 128) / 128.0f;             // WAV: unsigned, silence at 128
    } else if constexpr (W == 2) {
        uint16_t u = BIG ? uint16_t(p[0] << 8 | p[1]) : uint16_t(p[1] << 8 | p[0]);
        return float(int16_t(u)) / 32768.0f;
    } else if constexpr (W == 3) {
        uint32_t u = BIG ? (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8)
                         : (uint32_t(p[2]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 8);
        return float(int32_t(u) >> 8) / 8388608.0f;  // the top byte carries the sign
    } else {
        uint32_t u = BIG ? (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3])
                         : (uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
        return float(int32_t(u)) / 2147483648.0f;  // to float first, then the scale
    }
}

// `frames` interleaved frames of C channels from `raw` into out[c][at ...].
template <int W, bool BIG>
void split_frames(const unsigned char* raw, size_t frames, size_t C, std::vector<std::vector<float>>& out,
                  size_t at) {
    if (C == 1) {
        float* o = out[0].data() + at;
        for (size_t f = 0; f < frames; ++f) o[f] = sample<W, BIG>(raw + f * W);
        return;
    }
    for (size_t f = 0; f < frames; ++f)
        for (size_t c = 0; c < C; ++c) out[c][at + f] = sample<W, BIG>(raw + (f * C + c) * W);
}

void check_width(int64_t width) {
    if (width < 1 || width > 4) throw ReadError("ancho de muestra " + std::to_string(width) + " no soportado");
}

void split(int width, bool big, const unsigned char* raw, size_t frames, size_t C,
           std::vector<std::vector<float>>& out, size_t at) {
    switch (width * 2 + (big ? 1 : 0)) {
        case 2: return split_frames<1, false>(raw, frames, C, out, at);
        case 3: return split_frames<1, true>(raw, frames, C, out, at);
        case 4: return split_frames<2, false>(raw, frames, C, out, at);
        case 5: return split_frames<2, true>(raw, frames, C, out, at);
        case 6: return split_frames<3, false>(raw, frames, C, out, at);
        case 7: return split_frames<3, true>(raw, frames, C, out, at);
        case 8: return split_frames<4, false>(raw, frames, C, out, at);
        case 9: return split_frames<4, true>(raw, frames, C, out, at);
    }
    check_width(width);
}

int64_t frame_limit(int64_t rate, double max_seconds) {
    double lim = double(rate) * max_seconds;
    return lim >= 9.2e18 ? INT64_MAX : std::max<int64_t>(0, int64_t(lim));
}

// Reads `frames` frames of integer PCM from `data_at` (fewer when the file
// ends first) and splits them into channels, a block at a time so the raw
// bytes never sit in memory whole.
Samples read_pcm(int fd, int64_t file_size, int64_t data_at, int64_t frames, int64_t channels, int64_t width,
                 bool big, int64_t rate) {
    check_width(width);
    const int64_t C = std::max<int64_t>(1, channels);
    const int64_t wanted = frames * channels * width;
    const int64_t bytes = std::min(wanted, std::max<int64_t>(0, file_size - data_at));
    if (bytes % width != 0) throw ReadError("datos de audio cortados a mitad de una muestra");
    const int64_t frame_bytes = C * width;
    const int64_t n = bytes / frame_bytes;  // a trailing incomplete frame is dropped

    Samples s;
    s.sample_rate = rate;
    s.channels.resize(size_t(C));
    for (auto& c : s.channels) c.resize(size_t(n));
    constexpr int64_t BLOCK = 1 << 22;
    const int64_t per_block = std::max<int64_t>(1, BLOCK / frame_bytes);
    // One block buffer per thread, kept: thousands of short takes in a row
    // would otherwise each pay for fresh pages.
    thread_local std::vector<unsigned char> buf;
    buf.resize(std::max(buf.size(), size_t(std::min(n, per_block) * frame_bytes)));
    for (int64_t done = 0; done < n;) {
        const int64_t k = std::min(per_block, n - done);
        if (!fsu::read_exact(fd, buf.data(), size_t(k * frame_bytes), data_at + done * frame_bytes))
            throw ReadError("no se pudo leer el archivo");
        split(int(width), big, buf.data(), size_t(k), size_t(C), s.channels, size_t(done));
        done += k;
    }
    return s;
}

int64_t size_of(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) throw ReadError("no se pudo abrir");
    return int64_t(st.st_size);
}

Samples read_wav(const std::string& path, double max_seconds) {
    fsu::File f(path);
    if (!f) throw ReadError("no se pudo abrir");
    const int64_t size = size_of(f.fd);
    formats::WavData d;
    try {
        d = formats::wav_data(f.fd, size);
    } catch (const std::runtime_error& e) {
        throw ReadError(e.what());
    }
    const int64_t frames = std::min(d.frames, frame_limit(d.sample_rate, max_seconds));
    return read_pcm(f.fd, size, d.data_at, frames, d.channels, d.width, false, d.sample_rate);
}

Samples read_aiff(const std::string& path, double max_seconds) {
    // One open for the header walk and the samples.
    fsu::File f(path);
    struct stat st;
    if (!f || ::fstat(f.fd, &st) != 0) throw ReadError("AIFF ilegible");
    const int64_t size = int64_t(st.st_size);
    auto h = formats::_aiff_header(f.fd, size);
    if (!h || !h->_data_at) throw ReadError("AIFF ilegible");
    // Samples are stored in whole bytes, so 12- or 20-bit data takes 2 or 3.
    const int64_t width = std::max<int64_t>(1, (h->bits + 7) / 8);
    const int64_t frames = std::min(h->frames, frame_limit(h->sample_rate, max_seconds));
    return read_pcm(f.fd, size, *h->_data_at, frames, h->channels, width, true, h->sample_rate);
}

Samples read_ffmpeg(const std::string& path, const std::string& ext, double max_seconds) {
    if (!has_ffmpeg()) throw ReadError(ext + " necesita ffmpeg instalado");
    Probe p = probe(path);
    const int64_t rate = p.sample_rate ? p.sample_rate : 48000;
    const int64_t C = p.channels ? p.channels : 1;
    // A relative name starting with "-" or "proto:" would be an option or a
    // protocol to ffmpeg; "./" keeps it a plain file.
    const std::string arg = (!path.empty() && path[0] != '/') ? "./" + path : path;
    proc::Result r = proc::run({"ffmpeg", "-v", "error", "-nostdin", "-i", arg, "-t",
                                std::to_string((long long)max_seconds), "-f", "f32le", "-ar", std::to_string(rate), "-"});
    if (r.out.size() % 4 != 0) throw ReadError("datos de audio cortados a mitad de una muestra");
    static_assert(std::endian::native == std::endian::little, "f32le is read as native floats");
    const size_t n = r.out.size() / 4 / size_t(C);
    Samples s;
    s.sample_rate = rate;
    s.channels.assign(size_t(C), std::vector<float>(n));
    const char* raw = r.out.data();
    for (size_t f = 0; f < n; ++f)
        for (size_t c = 0; c < size_t(C); ++c) std::memcpy(&s.channels[c][f], raw + (f * size_t(C) + c) * 4, 4);
    return s;
}

}  // namespace

std::vector<float> _int_to_float(std::string_view raw, int width, bool big_endian) {
    check_width(width);
    if (raw.size() % size_t(width) != 0) throw ReadError("datos de audio cortados a mitad de una muestra");
    std::vector<std::vector<float>> out(1, std::vector<float>(raw.size() / size_t(width)));
    split(width, big_endian, reinterpret_cast<const unsigned char*>(raw.data()), out[0].size(), 1, out, 0);
    return std::move(out[0]);
}

Samples read_channels(const std::string& path, double max_seconds) {
    const std::string ext = ext_of(path);
    if (ext == ".wav") return read_wav(path, max_seconds);
    if (ext == ".aif" || ext == ".aiff") return read_aiff(path, max_seconds);
    return read_ffmpeg(path, ext, max_seconds);
}

Mono read_mono(const std::string& path, std::optional<int64_t> sr_out, double max_seconds) {
    Samples s = read_channels(path, max_seconds);
    Mono m;
    m.sample_rate = s.sample_rate;
    if (!s.channels.empty()) {
        m.samples = std::move(s.channels[0]);
        const size_t C = s.channels.size();
        if (C > 1) {
            // The mean in 32-bit floats: the channels added in order, then divided.
            for (size_t c = 1; c < C; ++c) {
                const std::vector<float>& x = s.channels[c];
                for (size_t i = 0; i < m.samples.size(); ++i) m.samples[i] += x[i];
                std::vector<float>().swap(s.channels[c]);
            }
            const float k = float(C);
            for (float& v : m.samples) v /= k;
        }
    }
    if (sr_out && *sr_out != m.sample_rate) {
        m.samples = dsp::resample(m.samples, m.sample_rate, *sr_out);
        m.sample_rate = *sr_out;
    }
    return m;
}

bool needs_transcode(const std::string& path, const fsu::Stat* st) {
    const std::string ext = ext_of(path);
    if (ext != ".wav" && ext != ".aif" && ext != ".aiff") return false;
    const int64_t bits = probe(path, st).bits;
    return ext != ".wav" || std::find(PLAYABLE_BITS.begin(), PLAYABLE_BITS.end(), bits) == PLAYABLE_BITS.end();
}

std::string playable_wav(const std::string& path, double max_seconds) {
    Samples s = read_channels(path, max_seconds);
    size_t n = SIZE_MAX;
    for (const auto& c : s.channels) n = std::min(n, c.size());
    if (s.channels.empty()) n = 0;
    const size_t C = std::max<size_t>(1, s.channels.size());
    const uint64_t data_len = uint64_t(n) * C * 2;
    if (data_len > 0xFFFFFFFFull - 36) throw ReadError("demasiado largo para una copia WAV");
    // The header's 16- and 32-bit fields would wrap: the player then gets the file as it is.
    if (C * 2 > 0xFFFF || uint64_t(s.sample_rate) * C * 2 > 0xFFFFFFFFull)
        throw ReadError("formato sin copia WAV posible");

    std::string out;
    out.reserve(44 + size_t(data_len));
    auto le = [&](uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(char((v >> (8 * i)) & 0xFF));
    };
    out += "RIFF";
    le(36 + data_len, 4);
    out += "WAVEfmt ";
    le(16, 4);
    le(1, 2);
    le(C, 2);
    le(uint64_t(s.sample_rate), 4);
    le(uint64_t(s.sample_rate) * C * 2, 4);
    le(C * 2, 2);
    le(16, 2);
    out += "data";
    le(data_len, 4);
    for (size_t i = 0; i < n; ++i)
        for (size_t c = 0; c < s.channels.size(); ++c) {
            float v = s.channels[c][i];
            v = std::isnan(v) ? 0.0f : std::clamp(v, -1.0f, 1.0f);
            le(uint16_t(int16_t(v * 32767.0f)), 2);  // truncated toward zero
        }
    return out;
}

}  // namespace audio
