/*
 * Builds a whole PCM WAV file in memory: a sine is sampled into interleaved integers, those are
 * packed little-endian behind a 44-byte header with a 16-byte `fmt ` chunk, and the bytes are
 * written to disk in one go.
 */
#include "formats/wav_write.hpp"

#include <cmath>
#include <fstream>
#include <stdexcept>

#include "util/fs.hpp"

namespace formats {

namespace {
void le(std::string& o, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) o.push_back(char((v >> (8 * i)) & 0xFF));
}
}  // namespace

int64_t tono_cuadros(const Tono& t) { return (int64_t)std::llround(t.seconds * t.sample_rate); }

std::vector<int64_t> tono_muestras(const Tono& t) {
    int64_t n = tono_cuadros(t);
    std::vector<int64_t> out;
    out.reserve((size_t)(n * t.channels));
    // Largest positive sample for the depth, 2^(bits-1) - 1: 32767 at 16 bits, so amplitude 0.5
    // peaks at 16384 after rounding.
    double full = std::ldexp(1.0, t.bits - 1) - 1;
    for (int64_t i = 0; i < n; ++i) {
        double v = t.freq > 0 ? t.amplitude * std::sin(2 * M_PI * t.freq * (double)i / t.sample_rate) : 0;
        for (int c = 0; c < t.channels; ++c) out.push_back((int64_t)std::llround(v * full));
    }
    return out;
}

std::string wav_pcm_bytes(const std::vector<int64_t>& smp, int sample_rate, int channels, int bits) {
    int bps = (bits + 7) / 8;
    std::string data;
    data.reserve(smp.size() * bps);
    // 8-bit samples are stored unsigned, so -128..127 is shifted to 0..255; wider depths write the
    // low bytes of the two's-complement value.
    for (int64_t v : smp) le(data, (uint64_t)(bits == 8 ? v + 128 : v), bps);
    std::string body = "WAVEfmt ";
    le(body, 16, 4);
    le(body, 1, 2);
    le(body, channels, 2);
    le(body, sample_rate, 4);
    le(body, (uint64_t)sample_rate * channels * bps, 4);
    le(body, channels * bps, 2);
    le(body, bits, 2);
    body += "data";
    le(body, data.size(), 4);
    body += data;
    // The pad byte keeps the RIFF body even and counts only in the RIFF size: three 8-bit samples
    // give data size 3 and RIFF size 40.
    if (data.size() % 2) body.push_back('\0');
    std::string o = "RIFF";
    le(o, body.size(), 4);
    return o + body;
}

std::string wav_tono_bytes(const Tono& t) { return wav_pcm_bytes(tono_muestras(t), t.sample_rate, t.channels, t.bits); }

void write_wav_tono(const std::string& path, const Tono& t) {
    fsu::make_dirs(fsu::dirname(path));
    std::string bytes = wav_tono_bytes(t);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), (std::streamsize)bytes.size());
    // A stream that failed to open is also left failed, so that case throws here too.
    if (!f.flush()) throw std::runtime_error("no se pudo escribir " + path);
}

}  // namespace formats
