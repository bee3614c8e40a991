/*
 * Builds the sample delivery: each take k from 1 to ORIGINALES gets a 440 Hz original and, unless
 * skipped, a 330 Hz localized tone whose length, rate or name is altered for a few chosen takes,
 * and one extra orphan file closes the set.
 */
#include "core/ejemplo.hpp"

#include <filesystem>

#include "formats/wav_write.hpp"
#include "util/fs.hpp"
#include "util/numfmt.hpp"

namespace ejemplo {

namespace {

constexpr int RATE = 48000;

double segundos(int k) { return 1.0 + ((k - 1) % 8) / 8.0; }

void escribir(const std::string& path, double secs, int rate, double freq) {
    formats::Tono t;
    t.sample_rate = rate;
    t.seconds = secs;
    t.freq = freq;
    t.amplitude = 0.25;
    formats::write_wav_tono(path, t);
}

}  // namespace

std::string carpeta() { return fsu::join(fsu::data_dir(), "ejemplo"); }

Entrega crear(const std::string& dir) {
    Entrega e{dir, fsu::join(dir, "original"), fsu::join(dir, "localizado")};
    // Only the two folders this function writes are cleared.
    std::filesystem::remove_all(e.original);
    std::filesystem::remove_all(e.localizado);
    for (int k = 1; k <= ORIGINALES; ++k) {
        std::string base = numfmt::fmt("linea_%03d", k);
        escribir(fsu::join(e.original, base + ".wav"), segundos(k), RATE, 440.0);
        // Take 4 keeps its original but gets no localized file.
        if (k == 4) continue;
        double factor = k == 17 ? 1.12 : 1.0;
        int rate = k == 12 ? 44100 : RATE;
        std::string nombre = k == 23 ? base + ".wav" : base + "." + SUB + ".wav";
        escribir(fsu::join(e.localizado, nombre), segundos(k) * factor, rate, 330.0);
    }
    // Numbered past ORIGINALES, so no original matches it.
    escribir(fsu::join(e.localizado, std::string("linea_040.") + SUB + ".wav"), 1.0, RATE, 330.0);
    return e;
}

}  // namespace ejemplo
