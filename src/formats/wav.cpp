#include "formats/wav.hpp"

#include <algorithm>
#include <cstring>

#include "formats/bytes.hpp"

namespace formats {

std::optional<WavHeader> _wav_header(std::string_view buf, int64_t total) {
    const char* b = buf.data();
    const uint64_t n = buf.size();
    if (n < 12 || std::memcmp(b, "RIFF", 4) != 0 || std::memcmp(b + 8, "WAVE", 4) != 0) return std::nullopt;

    WavHeader h;
    bool have_fmt = false, have_data = false;
    int64_t data_len = 0;
    // 64-bit offsets: a size field near 4 GiB must not wrap the walk back into the block.
    uint64_t off = 12;
    while (off + 8 <= n && !(have_fmt && have_data)) {
        const char* id = b + off;
        uint32_t size = le32(b + off + 4);
        if (std::memcmp(id, "fmt ", 4) == 0) {
            if (off + 8 + 16 <= n) {  // a fmt body cut by the block is passed over
                const char* f = b + off + 8;
                h.format_tag = le16(f);
                h.channels = le16(f + 2);
                h.sample_rate = le32(f + 4);
                h.bits = le16(f + 14);
                have_fmt = true;
            }
        } else if (std::memcmp(id, "data", 4) == 0) {
            // Size 0 is what streaming writers leave: the data runs to the end of the file.
            data_len = size != 0 ? int64_t(size) : std::max<int64_t>(0, total - int64_t(off + 8));
            have_data = true;
        }
        off += 8 + uint64_t(size) + (size & 1);
    }
    if (!have_fmt || !have_data || h.sample_rate == 0) return std::nullopt;

    int64_t frame = std::max<int64_t>(1, h.channels * std::max<int64_t>(1, h.bits / 8));
    h.frames = data_len / frame;
    h.duration = double(h.frames) / double(h.sample_rate);
    return h;
}

}  // namespace formats
