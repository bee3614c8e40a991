/*
 * Checks the RIFF/WAVE signature, then walks chunk headers from byte 12 with positioned reads
 * until the first `data` chunk. The `fmt ` chunk met on the way fills channels, rate, bit depth
 * and sample width, and the data chunk's offset and size give the frame count. Every rejected or
 * truncated layout throws instead of returning partial fields.
 */
#include "formats/wav_read.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "formats/bytes.hpp"
#include "util/fs.hpp"

namespace formats {

namespace {
constexpr uint32_t TAG_PCM = 1, TAG_EXTENSIBLE = 65534;
// KSDATAFORMAT_SUBTYPE_PCM as stored in the file.
constexpr unsigned char SUBTYPE_PCM[16] = {1, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};

[[noreturn]] void fail(const std::string& text) { throw std::runtime_error(text); }
}  // namespace

WavData wav_data(int fd, int64_t file_size) {
    unsigned char head[12];
    if (!fsu::read_exact(fd, head, 12, 0) || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
        fail("WAV ilegible: no es un archivo RIFF/WAVE");

    WavData d;
    bool have_fmt = false;
    int64_t pos = 12;
    while (pos + 8 <= file_size) {
        unsigned char ch[8];
        if (!fsu::read_exact(fd, ch, 8, pos)) break;
        const uint32_t size = le32(ch + 4);
        if (std::memcmp(ch, "fmt ", 4) == 0) {
            unsigned char f[40] = {};
            if (size < 16 || !fsu::read_exact(fd, f, 16, pos + 8)) fail("WAV ilegible: bloque fmt incompleto");
            const uint32_t tag = le16(f);
            if (tag == TAG_EXTENSIBLE) {
                // The extensible tail, bytes 16 to 39 of the chunk body, is read only for that
                // tag; its sub-format sits at body offset 24.
                if (size < 40 || !fsu::read_exact(fd, f + 16, 24, pos + 24))
                    fail("WAV ilegible: bloque fmt incompleto");
                if (std::memcmp(f + 24, SUBTYPE_PCM, 16) != 0)
                    fail("formato WAV extensible no soportado: no es PCM");
            } else if (tag != TAG_PCM) {
                fail("formato WAV no soportado (etiqueta " + std::to_string(tag) +
                     (tag == 3 ? ", coma flotante)" : ")"));
            }
            d.channels = le16(f + 2);
            d.sample_rate = le32(f + 4);
            d.bits = le16(f + 14);
            d.width = (d.bits + 7) / 8;
            if (d.width == 0) fail("ancho de muestra 0 no soportado");
            if (d.channels == 0) fail("WAV ilegible: 0 canales");
            if (d.sample_rate == 0) fail("WAV ilegible: frecuencia de muestreo 0");
            have_fmt = true;
        } else if (std::memcmp(ch, "data", 4) == 0) {
            if (!have_fmt) fail("WAV ilegible: el bloque data llega antes que fmt");
            d.data_at = pos + 8;
            // A size of 0 is what a recorder leaves when it never finalised the
            // header: the data runs to the end of the file (whole frames only).
            const int64_t len = size != 0 ? int64_t(size) : std::max<int64_t>(0, file_size - d.data_at);
            // Both factors are nonzero by the checks at `fmt `; a partial last frame is dropped,
            // e.g. 1001 bytes of 16-bit stereo give 250 frames.
            d.frames = len / (d.channels * d.width);
            return d;
        }
        // Chunks are padded to even length, so a 7-byte chunk at 12 puts the next header at 28; a
        // short read stops the walk and ends in the missing-data failure.
        pos += 8 + int64_t(size) + (size & 1);
    }
    fail("WAV ilegible: sin bloque data");
}

}  // namespace formats
