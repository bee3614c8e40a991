#pragma once
// A tiny writer of WAV and AIFF files for tests, benchmarks and the sample delivery.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wavgen {

struct Spec {
    int sample_rate = 48000;
    int channels = 1;
    int bits = 16;             // 8, 16, 24 or 32 (PCM)
    double seconds = 1.0;
    double freq = 440.0;       // sine frequency; 0 writes silence
    double amplitude = 0.5;    // of full scale
    uint16_t format_tag = 1;   // 1 PCM, 3 float, 65534 extensible
};

// Whole file in memory. `extra_chunk` of that many bytes ("LIST"-like) goes
// before "data"; `zero_data_size` writes 0 in the data chunk's size field.
std::string wav_bytes(const Spec& s, size_t extra_chunk = 0, bool zero_data_size = false);
std::string aiff_bytes(const Spec& s, bool aifc = false);
void write_file(const std::string& path, const std::string& bytes);  // creates folders
void write_wav(const std::string& path, const Spec& s);
void write_aiff(const std::string& path, const Spec& s);

// Raw builders for unusual layouts. A chunk's size field is its body length
// unless `size` overrides it; odd bodies get their pad byte.
struct Chunk {
    std::string id;
    std::string body;
    std::optional<uint32_t> size = std::nullopt;
};
std::string riff_wave(const std::vector<Chunk>& chunks);                  // little-endian
std::string form_aiff(const std::vector<Chunk>& chunks, bool aifc = false);  // big-endian
// The 16 bytes of a `fmt ` body.
std::string fmt_body(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits);
// A COMM body with the 80-bit rate given as its raw fields.
std::string comm_body(uint16_t channels, uint32_t frames, uint16_t bits, uint16_t exponent, uint64_t mantissa);

}  // namespace wavgen
