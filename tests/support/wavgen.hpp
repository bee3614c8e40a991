#pragma once
// A tiny writer of WAV and AIFF files for tests, benchmarks and the sample delivery.
#include <cstdint>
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

}  // namespace wavgen
