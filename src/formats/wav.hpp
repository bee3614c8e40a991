#pragma once
// WAV (RIFF/WAVE) header fields, read from a block taken at the start of the file.
#include <cstdint>
#include <optional>
#include <string_view>

namespace formats {

struct WavHeader {
    int64_t format_tag = 0;  // 1 PCM, 3 IEEE float, 65534 extensible, ...
    int64_t channels = 0;
    int64_t sample_rate = 0;
    int64_t bits = 0;
    int64_t frames = 0;
    double duration = 0.0;   // frames / sample_rate, not rounded
};

// Parses the `fmt ` and `data` chunks that lie inside `buf` (the first bytes of
// the file); `total` is the file size, used when the data size field is 0.
// Nothing when the block holds no complete header or the sample rate is 0.
std::optional<WavHeader> _wav_header(std::string_view buf, int64_t total);

}  // namespace formats
