#pragma once
// Writing PCM WAV files: a sine tone (the sample delivery, test fixtures) or
// any interleaved integer samples.
#include <cstdint>
#include <string>
#include <vector>

namespace formats {

struct Tono {
    int sample_rate = 48000;
    int channels = 1;
    int bits = 16;           // 8, 16, 24 or 32
    double seconds = 1.0;
    double freq = 440.0;     // 0 gives silence
    double amplitude = 0.5;  // of full scale
};

int64_t tono_cuadros(const Tono& t);               // frames: seconds × rate, rounded
std::vector<int64_t> tono_muestras(const Tono& t);  // interleaved, the same value on every channel

// A whole RIFF/WAVE file of integer PCM (8-bit written unsigned, as WAV wants).
std::string wav_pcm_bytes(const std::vector<int64_t>& interleaved, int sample_rate, int channels, int bits);
std::string wav_tono_bytes(const Tono& t);
// Writes the file, creating its folder; throws std::runtime_error on failure.
void write_wav_tono(const std::string& path, const Tono& t);

}  // namespace formats
