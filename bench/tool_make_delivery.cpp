// Writes a synthetic delivery for the scan benchmark: originals under orig/ and
// localized takes under loc/, nested chapter/scene/character, 16-bit WAV at
// 48 kHz, 0.5-3 s each, with a few hundred known faults. Deterministic for a
// given seed. A file `.delivery.json` in the folder records the parameters and
// the summary a scan should give; a folder already generated with the same
// parameters is left alone.
//
//   tool_make_delivery [--originals N] [--seed S] [FOLDER]   (default /tmp/sonderal-bench)
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "util/fs.hpp"
#include "util/json.hpp"

namespace {

namespace sfs = std::filesystem;

// Bump when the layout or the fault mix changes, so old folders are regenerated.
constexpr int LAYOUT = 1;
constexpr int RATE = 48000;
constexpr int WRONG_RATE = 44100;
constexpr int LINES_PER_CHAR = 25, CHARS_PER_SCENE = 8, SCENES_PER_CHAPTER = 10;

// Faults per 20,000 originals, scaled to the size asked for.
constexpr int MISSING_PER_20K = 100;    // original without its localized take
constexpr int LONE_PER_20K = 100;       // localized take without original (60 % near misses)
constexpr int NO_SUB_PER_20K = 80;      // localized take without ".las"
constexpr int WRONG_SR_PER_20K = 60;    // localized take at 44.1 kHz
constexpr int LONGER_PER_20K = 120;     // localized take 12 % longer

// splitmix64: a small generator whose output is fixed by the seed on every platform.
struct Rng {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double uniform() { return double(next() >> 11) * 0x1.0p-53; }  // [0, 1)
    size_t below(size_t n) { return size_t(uniform() * double(n)); }
};

void put16(unsigned char* p, uint32_t v) { p[0] = v & 0xff; p[1] = (v >> 8) & 0xff; }
void put32(unsigned char* p, uint32_t v) { put16(p, v & 0xffff); put16(p + 2, v >> 16); }

// Canonical 44-byte PCM header.
void wav_header(unsigned char h[44], int rate, int channels, uint32_t data_bytes) {
    std::memcpy(h, "RIFF", 4);
    put32(h + 4, 36 + data_bytes);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 1);
    put16(h + 22, channels);
    put32(h + 24, rate);
    put32(h + 28, rate * channels * 2);
    put16(h + 32, channels * 2);
    put16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, data_bytes);
}

// Four seconds of a voice-like signal (two partials and a little noise); every
// file writes a slice of it, so no sample is computed per file.
std::vector<int16_t> signal(int channels, Rng& rng) {
    const size_t frames = size_t(RATE) * 4;
    std::vector<int16_t> s(frames * channels);
    for (size_t i = 0; i < frames; ++i) {
        double t = double(i) / RATE;
        double env = 0.6 + 0.4 * std::sin(2 * M_PI * 3.0 * t);
        for (int c = 0; c < channels; ++c) {
            double v = env * (0.30 * std::sin(2 * M_PI * (180.0 + 20 * c) * t) +
                              0.12 * std::sin(2 * M_PI * 720.0 * t)) +
                       0.02 * (rng.uniform() * 2 - 1);
            s[i * channels + c] = int16_t(std::lround(v * 32767));
        }
    }
    return s;
}

void write_wav(const std::string& path, int rate, int channels, int64_t frames,
               const std::vector<int16_t>& sig, size_t start_frame) {
    unsigned char h[44];
    uint32_t bytes = uint32_t(frames * channels * 2);
    wav_header(h, rate, channels, bytes);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("no se pudo crear " + path);
    iovec iov[2] = {{h, 44}, {const_cast<int16_t*>(sig.data() + start_frame * channels), bytes}};
    ssize_t want = 44 + ssize_t(bytes);
    ssize_t done = ::writev(fd, iov, 2);
    if (done != want) {  // short write: finish it plainly
        std::string all(reinterpret_cast<char*>(h), 44);
        all.append(reinterpret_cast<const char*>(iov[1].iov_base), bytes);
        if (done < 0) done = 0;
        while (done < want) {
            ssize_t n = ::write(fd, all.data() + done, size_t(want - done));
            if (n <= 0) { ::close(fd); throw std::runtime_error("no se pudo escribir " + path); }
            done += n;
        }
    }
    if (::close(fd) != 0) throw std::runtime_error("no se pudo cerrar " + path);
}

int scaled(int per_20k, int originals) {
    return std::max(1, int(std::lround(double(per_20k) * originals / 20000.0)));
}

struct Options {
    int originals = 20000;
    uint64_t seed = 20260901;
    std::string folder = "/tmp/sonderal-bench";
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error("falta el valor de " + a);
            return argv[++i];
        };
        if (a == "--originals") o.originals = std::stoi(value());
        else if (a == "--seed") o.seed = std::stoull(value());
        else if (!a.empty() && a[0] == '-') throw std::runtime_error("opción desconocida: " + a);
        else o.folder = a;
    }
    if (o.originals < 50) throw std::runtime_error("--originals debe ser al menos 50");
    return o;
}

}  // namespace

int main(int argc, char** argv) try {
    Options o = parse(argc, argv);
    const std::string stamp_path = o.folder + "/.delivery.json";
    const Json params = {{"layout", LAYOUT}, {"originals", o.originals}, {"seed", o.seed}};

    if (auto old = fsu::read_file(stamp_path)) {
        Json j = Json::parse(*old, nullptr, false);
        if (!j.is_discarded() && j.value("params", Json()) == params && j.value("complete", false)) {
            std::printf("%s\n", jsonu::dump(Json{{"folder", o.folder}, {"generated", false}}).c_str());
            return 0;
        }
    }
    // Only folders this tool made (they carry the stamp) are ever cleared.
    for (const char* side : {"orig", "loc"}) {
        std::string p = o.folder + "/" + side;
        if (sfs::exists(p) && !sfs::is_empty(p) && !fsu::exists(stamp_path))
            throw std::runtime_error(o.folder + " ya tiene " + side + "/ y no lo generó esta herramienta");
    }
    auto t0 = std::chrono::steady_clock::now();
    sfs::remove_all(o.folder + "/orig");
    sfs::remove_all(o.folder + "/loc");
    if (!fsu::make_dirs(o.folder)) throw std::runtime_error("no se pudo crear " + o.folder);
    fsu::write_file_atomic(stamp_path, jsonu::dump(Json{{"params", params}, {"complete", false}}));

    Rng rng{o.seed};
    const std::vector<int16_t> mono = signal(1, rng), stereo = signal(2, rng);
    const int n = o.originals;

    // Disjoint fault sets, drawn from one shuffle of the originals.
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    for (int i = n - 1; i > 0; --i) std::swap(order[i], order[rng.below(size_t(i) + 1)]);
    enum Fault : uint8_t { NONE, MISSING, NO_SUB, WRONG_SR, LONGER };
    std::vector<uint8_t> fault(n, NONE);
    const int missing = scaled(MISSING_PER_20K, n), no_sub = scaled(NO_SUB_PER_20K, n),
              wrong_sr = scaled(WRONG_SR_PER_20K, n), longer = scaled(LONGER_PER_20K, n),
              lone = scaled(LONE_PER_20K, n);
    {
        size_t k = 0;
        for (auto [f, count] : {std::pair{MISSING, missing}, {NO_SUB, no_sub}, {WRONG_SR, wrong_sr}, {LONGER, longer}})
            for (int c = 0; c < count; ++c) fault[order[k++]] = f;
    }
    // Lone localized takes: most are a second take of a line whose first take is
    // missing (the pairing should suggest them), the rest lines with no original.
    const int near_miss = std::min(missing, lone * 6 / 10);

    int64_t files = 0, bytes = 0;
    auto dir_of = [](int i) {
        char b[64];
        std::snprintf(b, sizeof b, "chapter_%02d/scene_%02d/char_%02d", i / (LINES_PER_CHAR * CHARS_PER_SCENE * SCENES_PER_CHAPTER) + 1,
                      i / (LINES_PER_CHAR * CHARS_PER_SCENE) % SCENES_PER_CHAPTER + 1, i / LINES_PER_CHAR % CHARS_PER_SCENE + 1);
        return std::string(b);
    };
    auto stem_of = [](int i, int line, int take) {
        char b[64];
        std::snprintf(b, sizeof b, "VO_C%02d_S%02d_K%02d_%04d_%02d", i / (LINES_PER_CHAR * CHARS_PER_SCENE * SCENES_PER_CHAPTER) + 1,
                      i / (LINES_PER_CHAR * CHARS_PER_SCENE) % SCENES_PER_CHAPTER + 1, i / LINES_PER_CHAR % CHARS_PER_SCENE + 1,
                      line, take);
        return std::string(b);
    };
    auto write = [&](const std::string& path, int rate, int ch, int64_t frames) {
        const auto& sig = ch == 2 ? stereo : mono;
        size_t room = sig.size() / ch - size_t(frames);
        write_wav(path, rate, ch, frames, sig, rng.below(std::min<size_t>(room, RATE / 2) + 1));
        files += 1;
        bytes += 44 + frames * ch * 2;
    };

    std::string made_dir;
    int near_left = near_miss;
    for (int i = 0; i < n; ++i) {
        std::string dir = dir_of(i);
        if (dir != made_dir) {
            fsu::make_dirs(o.folder + "/orig/" + dir);
            fsu::make_dirs(o.folder + "/loc/" + dir);
            made_dir = dir;
        }
        // One character in seven records in stereo, on both sides.
        int ch = (i / LINES_PER_CHAR) % 7 == 3 ? 2 : 1;
        double secs = 0.5 + 2.5 * rng.uniform();
        int64_t frames = std::llround(secs * RATE);
        int line = i % LINES_PER_CHAR * 4 + 1;
        std::string stem = stem_of(i, line, 1);
        write(o.folder + "/orig/" + dir + "/" + stem + ".wav", RATE, ch, frames);

        double jitter = (rng.uniform() * 2 - 1) * 0.03;  // well inside the 5 % warning
        std::string loc = o.folder + "/loc/" + dir + "/";
        switch (fault[i]) {
            case NONE: write(loc + stem + ".las.wav", RATE, ch, std::llround(frames * (1 + jitter))); break;
            case NO_SUB: write(loc + stem + ".wav", RATE, ch, std::llround(frames * (1 + jitter))); break;
            case LONGER: write(loc + stem + ".las.wav", RATE, ch, std::llround(frames * 1.12)); break;
            case WRONG_SR:
                write(loc + stem + ".las.wav", WRONG_RATE, ch, std::llround(secs * (1 + jitter) * WRONG_RATE));
                break;
            case MISSING:
                if (near_left > 0) {
                    --near_left;
                    write(loc + stem_of(i, line, 2) + ".las.wav", RATE, ch, std::llround(frames * (1 + jitter)));
                }
                break;
        }
    }
    // The other lone takes: lines between the originals' numbers, spread over the folders.
    for (int k = 0; k < lone - near_miss; ++k) {
        int i = int(rng.below(size_t(n)));
        int64_t frames = std::llround((0.5 + 2.5 * rng.uniform()) * RATE);
        int ch = (i / LINES_PER_CHAR) % 7 == 3 ? 2 : 1;
        std::string path = o.folder + "/loc/" + dir_of(i) + "/" + stem_of(i, i % LINES_PER_CHAR * 4 + 3, 1) + ".las.wav";
        if (fsu::exists(path)) { --k; continue; }
        write(path, RATE, ch, frames);
    }

    const int lone_written = lone;
    Json expected = {{"total", n + lone_written},
                     {"missing_target", missing},
                     {"orphan_target", lone_written},
                     {"name_fail", missing + lone_written + no_sub},
                     {"dur_fail", longer},
                     {"warn", wrong_sr}};
    Json faults = {{"falta la toma", missing}, {"localizado suelto", lone_written}, {"sin sub-extensión", no_sub},
                   {"sample rate", wrong_sr}, {"12 % más larga", longer}};
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    fsu::write_file_atomic(stamp_path, jsonu::dump(Json{{"params", params}, {"complete", true},
                                                        {"originals", n}, {"localized", n - missing + lone_written},
                                                        {"files", files}, {"bytes", bytes},
                                                        {"faults", faults}, {"expected", expected}}));
    std::printf("%s\n", jsonu::dump(Json{{"folder", o.folder}, {"generated", true}, {"files", files},
                                         {"bytes", bytes}, {"seconds", std::round(secs * 100) / 100}}).c_str());
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "tool_make_delivery: %s\n", e.what());
    return 1;
}
