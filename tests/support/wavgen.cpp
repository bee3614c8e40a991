/*
 * Builds WAV and AIFF files in memory from a Spec, for tests that need real audio on disk. A plain
 * PCM WAV with no extra chunk and a true data size comes straight from the product's own writer.
 * Every other case gets its sample values from the product's tone generator and is then packed
 * here: fmt_body or the COMM bytes, then chunks_bytes, then riff_wave or form_aiff. The chunk
 * builders are public, so a test can put together a header with any sizes or fields it wants.
 * write_file creates the parent folders before writing.
 */
#include "support/wavgen.hpp"

#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "formats/wav_write.hpp"
#include "util/fs.hpp"

namespace wavgen {

namespace {
// Appends the low n bytes of v, least significant first. be below appends the same bytes most
// significant first.
void le(std::string& o, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) o.push_back(char((v >> (8 * i)) & 0xFF));
}
void be(std::string& o, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) o.push_back(char((v >> (8 * i)) & 0xFF));
}
// The tone itself comes from the product's own WAV writer.
formats::Tono tono(const Spec& s) { return {s.sample_rate, s.channels, s.bits, s.seconds, s.freq, s.amplitude}; }
int64_t frames_of(const Spec& s) { return formats::tono_cuadros(tono(s)); }
std::vector<int64_t> samples(const Spec& s) { return formats::tono_muestras(tono(s)); }

// 80-bit IEEE extended float of a positive whole number.
std::string extended(double rate) {
    std::string o;
    // A zero or negative rate has no exponent to encode and becomes ten zero bytes.
    if (rate <= 0) {
        o.assign(10, '\0');
        return o;
    }
    int exp = 0;
    double m = std::frexp(rate, &exp);  // rate = m * 2^exp, m in [0.5, 1)
    uint64_t mant = (uint64_t)std::ldexp(m, 64);
    be(o, (uint64_t)(exp - 1 + 16383), 2);
    be(o, mant, 8);
    return o;
}
}  // namespace

// extra_chunk is the byte count of a LIST chunk filled with 'x', placed between fmt and data.
// zero_data_size makes the data header claim 0 bytes while the samples still follow.
std::string wav_bytes(const Spec& s, size_t extra_chunk, bool zero_data_size) {
    if (s.format_tag == 1 && !extra_chunk && !zero_data_size) return formats::wav_tono_bytes(tono(s));
    // Bytes per sample are rounded up, so 24 bits take 3 bytes and 12 bits take 2.
    int bps = (s.bits + 7) / 8;
    auto smp = samples(s);
    std::string data;
    data.reserve(smp.size() * bps);
    for (int64_t v : smp) {
        // 8-bit samples are stored unsigned, so each value is shifted up by 128. Float data is the
        // value divided by 2^31 − 1, so the samples must already be on a 32-bit integer scale.
        if (s.bits == 8) le(data, (uint64_t)(v + 128), 1);
        else if (s.format_tag == 3 && s.bits == 32) {
            float f = (float)v / (float)(std::ldexp(1.0, 31) - 1);
            uint32_t u;
            std::memcpy(&u, &f, 4);
            le(data, u, 4);
        } else le(data, (uint64_t)v, bps);
    }
    std::string fmt = fmt_body(s.format_tag, (uint16_t)s.channels, (uint32_t)s.sample_rate, (uint16_t)s.bits);
    // This tag takes the extended fmt fields with a fixed sub-format identifier, appended after
    // the common 16 bytes.
    if (s.format_tag == 65534) {
        le(fmt, 22, 2);
        le(fmt, s.bits, 2);
        le(fmt, 0, 4);
        static const unsigned char pcm_guid[16] = {1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
        fmt.append(reinterpret_cast<const char*>(pcm_guid), 16);
    }
    std::vector<Chunk> chunks{{"fmt ", fmt}};
    if (extra_chunk) chunks.push_back({"LIST", std::string(extra_chunk, 'x')});
    chunks.push_back({"data", data, zero_data_size ? std::optional<uint32_t>(0) : std::nullopt});
    return riff_wave(chunks);
}

std::string aiff_bytes(const Spec& s, bool aifc) {
    int bps = (s.bits + 7) / 8;
    std::string comm;
    be(comm, s.channels, 2);
    be(comm, (uint64_t)frames_of(s), 4);
    be(comm, s.bits, 2);
    comm += extended(s.sample_rate);
    // AIFC adds a compression type and then its name, with a leading length byte of 14 for "not
    // compressed".
    if (aifc) comm += "NONE\x0enot compressed";
    std::string ssnd;
    // The SSND offset and block size are both zero, so the samples start right after them,
    // big-endian.
    be(ssnd, 0, 4);
    be(ssnd, 0, 4);
    for (int64_t v : samples(s)) be(ssnd, (uint64_t)v, bps);
    return form_aiff({{"COMM", comm}, {"SSND", ssnd}}, aifc);
}

void write_file(const std::string& path, const std::string& bytes) {
    // The missing folders are created first. An open failure throws instead of leaving the file
    // silently unwritten.
    fsu::make_dirs(fsu::dirname(path));
    std::ofstream f(path, std::ios::binary);
    if (!f) throw std::runtime_error("cannot write " + path);
    f.write(bytes.data(), (std::streamsize)bytes.size());
}

namespace {
std::string chunks_bytes(const std::vector<Chunk>& chunks, bool big) {
    std::string o;
    for (const Chunk& c : chunks) {
        o += c.id;
        // A size given in the Chunk overrides the body length, so a header can claim a different
        // size than the bytes that follow.
        uint32_t size = c.size ? *c.size : (uint32_t)c.body.size();
        if (big) be(o, size, 4);
        else le(o, size, 4);
        o += c.body;
        // A body of odd length gets one zero pad byte that its size field does not count.
        if (c.body.size() % 2) o.push_back('\0');
    }
    return o;
}
}  // namespace

std::string riff_wave(const std::vector<Chunk>& chunks) {
    std::string body = "WAVE" + chunks_bytes(chunks, false);
    std::string o = "RIFF";
    // The RIFF size counts "WAVE" and every chunk after it, but not the first 8 bytes.
    le(o, body.size(), 4);
    return o + body;
}

std::string form_aiff(const std::vector<Chunk>& chunks, bool aifc) {
    std::string body = (aifc ? "AIFC" : "AIFF") + chunks_bytes(chunks, true);
    std::string o = "FORM";
    be(o, body.size(), 4);
    return o + body;
}

std::string fmt_body(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
    std::string f;
    int bps = (bits + 7) / 8;
    le(f, tag, 2);
    le(f, channels, 2);
    le(f, rate, 4);
    // The byte rate is rate × channels × bytes per sample, e.g. 48000 × 2 × 2 = 192000. The next
    // field is the block alignment, 4 in that case.
    le(f, (uint64_t)rate * channels * bps, 4);
    le(f, channels * bps, 2);
    le(f, bits, 2);
    return f;
}

// Takes the exponent and mantissa raw instead of a rate, so a test can write any extended value,
// malformed ones included.
std::string comm_body(uint16_t channels, uint32_t frames, uint16_t bits, uint16_t exponent, uint64_t mantissa) {
    std::string c;
    be(c, channels, 2);
    be(c, frames, 4);
    be(c, bits, 2);
    be(c, exponent, 2);
    be(c, mantissa, 8);
    return c;
}

void write_wav(const std::string& path, const Spec& s) { write_file(path, wav_bytes(s)); }
void write_aiff(const std::string& path, const Spec& s) { write_file(path, aiff_bytes(s)); }

}  // namespace wavgen
