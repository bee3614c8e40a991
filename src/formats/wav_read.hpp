#pragma once
// Where the samples of a PCM WAV file lie, for the sample reader.
#include <cstdint>
#include <string>

namespace formats {

struct WavData {
    int64_t channels = 0;
    int64_t sample_rate = 0;
    int64_t bits = 0;
    int64_t width = 0;     // bytes per sample: bits rounded up to whole bytes
    int64_t frames = 0;    // from the data size field; a field of 0 runs to the end of the file
    int64_t data_at = 0;   // byte offset of the first sample
};

// Walks the chunks of the open file `fd` of `file_size` bytes up to the first
// `data` chunk. Accepts PCM (tag 1) and WAVE_FORMAT_EXTENSIBLE with the PCM
// sub-format; `fmt ` must come before `data`. Throws std::runtime_error with
// a Spanish text for files it rejects.
WavData wav_data(int fd, int64_t file_size);

}  // namespace formats
