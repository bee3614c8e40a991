#include "formats/aiff.hpp"

#include "formats/bytes.hpp"
#include "util/fs.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstring>

namespace formats {

namespace {

constexpr size_t COMM_LEN = 18;  // channels, frames, bits, 80-bit rate
constexpr size_t SSND_LEN = 8;   // offset, block size
}  // namespace

int64_t _extended_rate(const unsigned char* p) {
    uint32_t e = be16(p);
    uint64_t mant = be64(p + 2);
    if (e == 0 || mant == 0) return 0;
    int shift = int(e) - 16383 - 63;
    if (shift <= -64) return 0;
    if (shift < 0) return int64_t(mant >> -shift);  // truncation of a positive value
    // A rate that does not fit is no rate (only a damaged or negative field gets here).
    if (shift >= 63 || (mant >> (63 - shift)) != 0) return 0;
    return int64_t(mant << shift);
}

std::optional<AiffHeader> _aiff_header(const std::string& path) {
    fsu::File f(path);
    struct stat st;
    if (!f || ::fstat(f.fd, &st) != 0) return std::nullopt;
    return _aiff_header(f.fd, st.st_size);
}

std::optional<AiffHeader> _aiff_header(int fd, int64_t total) {
    unsigned char head[12];
    if (fsu::read_at(fd, head, 12, 0) != 12 || std::memcmp(head, "FORM", 4) != 0 ||
        (std::memcmp(head + 8, "AIFF", 4) != 0 && std::memcmp(head + 8, "AIFC", 4) != 0))
        return std::nullopt;

    AiffHeader h;
    bool have_comm = false;
    int64_t pos = 12;
    while (pos + 8 <= total) {
        // The chunk header and the fields we may need, in one read.
        unsigned char c[8 + COMM_LEN];
        ssize_t got = fsu::read_at(fd, c, sizeof c, pos);
        if (got < 8) return std::nullopt;
        uint32_t size = be32(c + 4);
        if (std::memcmp(c, "COMM", 4) == 0) {
            if (size < COMM_LEN || got < ssize_t(8 + COMM_LEN)) return std::nullopt;
            int64_t rate = _extended_rate(c + 16);
            if (rate != 0) {  // a COMM without a rate is ignored
                h.channels = be16(c + 8);
                h.frames = be32(c + 10);
                h.bits = be16(c + 14);
                h.sample_rate = rate;
                have_comm = true;
            }
        } else if (std::memcmp(c, "SSND", 4) == 0) {
            if (size < SSND_LEN || got < ssize_t(8 + SSND_LEN)) return std::nullopt;
            h._data_at = pos + 16 + int64_t(be32(c + 8));
        }
        pos += 8 + int64_t(size) + (size & 1);
    }
    if (!have_comm) return std::nullopt;
    h.duration = double(h.frames) / double(h.sample_rate);
    return h;
}

}  // namespace formats
