#pragma once
// AIFF and AIFC header fields (big-endian IFF), read chunk by chunk.
#include <cstdint>
#include <optional>
#include <string>

namespace formats {

struct AiffHeader {
    int64_t channels = 0;
    int64_t frames = 0;
    int64_t bits = 0;
    int64_t sample_rate = 0;
    double duration = 0.0;           // frames / sample_rate, not rounded
    std::optional<int64_t> _data_at;  // byte offset of the first sample; none without SSND
};

// Walks every chunk of the file with one positioned read per chunk. Nothing when
// the file is not FORM/AIFF or FORM/AIFC, has no COMM with a non-zero rate, or
// cannot be read (a chunk body too short for its fields counts as unreadable).
// The AIFC compression type is not looked at: such files count as big-endian PCM.
std::optional<AiffHeader> _aiff_header(const std::string& path);
// The same over a file already open, `total` bytes long.
std::optional<AiffHeader> _aiff_header(int fd, int64_t total);

// Sample rate of an 80-bit extended float: mantissa * 2^(e - 16383 - 63), truncated,
// with e the whole sign-and-exponent field. 0 when e is 0 or the value does not
// fit in 63 bits.
int64_t _extended_rate(const unsigned char* ten_bytes);

}  // namespace formats
