// Header probe: WAV/AIFF parsers, the ffprobe fallback, failure records, the
// cache, the slow-file list and probe_many.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/audio.hpp"
#include "core/cache.hpp"
#include "formats/aiff.hpp"
#include "formats/wav.hpp"
#include "support/wavgen.hpp"
#include "util/fs.hpp"

using wavgen::Chunk;

namespace {

// Little-endian 32-bit field, as RIFF stores sizes; used to hand-build headers that wavgen cannot
// produce.
std::string le32(uint32_t v) {
    std::string o;
    for (int i = 0; i < 4; ++i) o.push_back(char((v >> (8 * i)) & 0xFF));
    return o;
}
// Big-endian 32-bit field, as AIFF stores chunk sizes and SSND's offset and block size.
std::string be32(uint32_t v) {
    std::string o;
    for (int i = 3; i >= 0; --i) o.push_back(char((v >> (8 * i)) & 0xFF));
    return o;
}
// A missing or unreadable file reads as an empty string, so comparisons fail instead of throwing.
std::string slurp(const std::string& path) { return fsu::read_file(path).value_or(""); }

// A temp HOME with its own cache database; PATH restored after each test.
class Probe : public ::testing::Test {
protected:
    // dir is the per-test temp folder, and old_home and old_path hold the variables so TearDown
    // can put them back.
    std::string dir, old_home, old_path;

    // mkdtemp fills in the XXXXXX. HOME points into the new folder so data and log paths land
    // there, and the cache gets its own database so no record survives from another test.
    void SetUp() override {
        char tmpl[] = "/tmp/probe-XXXXXX";
        dir = mkdtemp(tmpl);
        old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
        old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        setenv("HOME", dir.c_str(), 1);
        cache::use_db(dir + "/cache.db");
    }
    void TearDown() override {
        // The clock is reset here as well, so a test that ends before resetting it does not leave
        // the fake clock for the next one.
        audio::_set_clock(nullptr);
        setenv("HOME", old_home.c_str(), 1);
        setenv("PATH", old_path.c_str(), 1);
        // Removes the temp folder with everything the test wrote.
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    std::string file(const std::string& name, const std::string& bytes) {
        std::string p = dir + "/" + name;
        wavgen::write_file(p, bytes);
        return p;
    }
    // PATH holding only an empty folder: neither ffprobe nor ffmpeg is found.
    void without_ffprobe() {
        // Both checks must fail for the header-failure cases to be reached, so a PATH that still
        // finds either tool aborts the test.
        fsu::make_dirs(dir + "/nobin");
        setenv("PATH", (dir + "/nobin").c_str(), 1);
        ASSERT_FALSE(audio::has_ffprobe());
        ASSERT_FALSE(audio::has_ffmpeg());
    }
};

// ---- WAV header over a byte block ------------------------------------------

TEST(WavHeader, LayoutsTable) {
    // fmt16 describes 2 channels of 16 bits, a frame of 4 bytes: 4000 data bytes give 1000 frames,
    // 400 give 100, and a stored size of 4,000,000 gives 1,000,000 even with no data present. In
    // the float case 80 bytes of 1-channel 32-bit audio give 20 frames, and with 12 bits the frame
    // is 12 / 8 = 1 byte, so 10 bytes give 10.
    const std::string fmt16 = wavgen::fmt_body(1, 2, 48000, 16);
    struct Case {
        const char* what;
        std::string bytes;
        int64_t total;  // 0: the block's own length
        bool valid;
        int64_t frames = 0, rate = 0, channels = 0, bits = 0, tag = 0;
    };
    std::vector<Case> cases = {
        {"plain 16-bit stereo", wavgen::riff_wave({{"fmt ", fmt16}, {"data", std::string(4000, '\0')}}), 0, true,
         1000, 48000, 2, 16, 1},
        {"odd chunk is followed by its pad byte",
         wavgen::riff_wave({{"fmt ", fmt16}, {"odd ", "abc"}, {"data", std::string(400, '\0')}}), 0, true, 100,
         48000, 2, 16, 1},
        {"data before fmt, both inside the block",
         wavgen::riff_wave({{"data", std::string(80, '\0')}, {"fmt ", wavgen::fmt_body(3, 1, 44100, 32)}}), 0,
         true, 20, 44100, 1, 32, 3},
        {"data size as stored, not clamped to the file",
         wavgen::riff_wave({{"fmt ", fmt16}, {"data", "", 4'000'000u}}), 0, true, 1'000'000, 48000, 2, 16, 1},
        {"zero channels and zero bits are accepted, frame size 1",
         wavgen::riff_wave({{"fmt ", wavgen::fmt_body(1, 0, 8000, 0)}, {"data", std::string(10, '\0')}}), 0, true,
         10, 8000, 0, 0, 1},
        {"12 bits: bits/8 floors to 1",
         wavgen::riff_wave({{"fmt ", wavgen::fmt_body(1, 1, 8000, 12)}, {"data", std::string(10, '\0')}}), 0, true,
         10, 8000, 1, 12, 1},
        {"sample rate 0", wavgen::riff_wave({{"fmt ", wavgen::fmt_body(1, 2, 0, 16)}, {"data", std::string(8, '\0')}}),
         0, false},
        {"no data chunk", wavgen::riff_wave({{"fmt ", fmt16}}), 0, false},
        {"no fmt chunk", wavgen::riff_wave({{"data", std::string(8, '\0')}}), 0, false},
        {"not WAVE", "RIFF" + le32(4) + "AVI " + "fmt " + le32(16) + fmt16, 0, false},
        {"shorter than 12 bytes", "RIFF" + le32(4), 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The first argument is the block read from the file's start and the second is the whole
        // file's size, so the two limits can be tested apart.
        auto h = formats::_wav_header(c.bytes, c.total ? c.total : int64_t(c.bytes.size()));
        ASSERT_EQ(h.has_value(), c.valid);
        if (!c.valid) continue;
        EXPECT_EQ(h->frames, c.frames);
        EXPECT_EQ(h->sample_rate, c.rate);
        EXPECT_EQ(h->channels, c.channels);
        EXPECT_EQ(h->bits, c.bits);
        EXPECT_EQ(h->format_tag, c.tag);
        // Duration is frames over rate, which is why a rate of 0 must be refused.
        EXPECT_DOUBLE_EQ(h->duration, double(c.frames) / double(c.rate));
    }
}

TEST(WavHeader, BlockBoundaries) {
    // data first and long: the fmt header lies past the block, so no result.
    std::string bytes = wavgen::riff_wave({{"data", std::string(10000, '\0')}, {"fmt ", wavgen::fmt_body(1, 1, 8000, 16)}});
    // The data chunk takes 12 + 8 + 10000 bytes, so fmt starts at 10020, beyond an 8192-byte
    // block; the same bytes read whole do give a header.
    EXPECT_FALSE(formats::_wav_header(std::string_view(bytes).substr(0, 8192), int64_t(bytes.size())));
    EXPECT_TRUE(formats::_wav_header(bytes, int64_t(bytes.size())));

    // A fmt body cut by the end of the block is passed over.
    std::string cut = wavgen::riff_wave({{"data", ""}, {"fmt ", wavgen::fmt_body(1, 1, 8000, 16)}});
    // The file size given is 1,000,000, so here only the block's end cuts the fmt body.
    EXPECT_FALSE(formats::_wav_header(std::string_view(cut).substr(0, cut.size() - 1), 1'000'000));

    // A data size field of 0 never gives a negative length when the size is wrong.
    std::string zero = wavgen::riff_wave({{"fmt ", wavgen::fmt_body(1, 1, 8000, 16)}, {"data", "", 0u}});
    // The data body starts at byte 44 but the file is said to be 10 bytes long, so size minus
    // offset would be -34; frames come out as 0.
    auto h = formats::_wav_header(zero, 10);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->frames, 0);

    // A huge size field ends the walk instead of wrapping around.
    std::string big = wavgen::riff_wave({{"fmt ", wavgen::fmt_body(1, 1, 8000, 16)}, {"JUNK", "", 0xFFFFFFFFu}});
    big += "data" + le32(100);
    // The data header appended after JUNK is reachable only if the skip of 8 + 4294967295 bytes
    // wrapped round, so an empty result shows the walk stopped.
    EXPECT_FALSE(formats::_wav_header(big, int64_t(big.size())));
}

// ---- AIFF header ---------------------------------------------------------

TEST(AiffHeader, ExtendedRate) {
    // The 10 bytes are an 80-bit extended float. With bias 16383, exponent 0x400E means 2^15, and
    // the mantissa's top 16 bits 0xAC44 (44100) shifted down by 63 - 15 = 48 bits give 44100.
    // 0x400F doubles 48000 to 96000, and 0x3FFE gives 0.5.
    struct Case {
        uint16_t e;
        uint64_t mant;
        int64_t rate;
    } cases[] = {
        {0x400E, 0xAC44000000000000ull, 44100},
        {0x400E, 0xBB80000000000000ull, 48000},
        {0x400F, 0xBB80000000000000ull, 96000},
        {0x400E, 0xAC44800000000000ull, 44100},  // 44100.5 truncates
        {0x0000, 0xAC44000000000000ull, 0},      // exponent field 0
        {0xC00E, 0xAC44000000000000ull, 0},      // sign set: far beyond any rate
        {0x3FFE, 0x8000000000000000ull, 0},      // 0.5 truncates to 0
    };
    for (const auto& c : cases) {
        // comm_body puts channels (2 bytes), frames (4) and bits (2) first, so the rate's 10 bytes
        // start at offset 8.
        std::string ten = wavgen::comm_body(0, 0, 0, c.e, c.mant).substr(8);
        EXPECT_EQ(formats::_extended_rate(reinterpret_cast<const unsigned char*>(ten.data())), c.rate)
            << std::hex << c.e << " " << c.mant;
    }
}

TEST_F(Probe, AiffLayouts) {
    // An 18-byte COMM for 2 channels, 44100 frames and 16 bits at 44100 Hz.
    const std::string comm441 = wavgen::comm_body(2, 44100, 16, 0x400E, 0xAC44000000000000ull);
    // SSND body: offset 8 and block size 0, then 40 bytes, so the samples begin 8 bytes into the
    // sample area.
    const std::string ssnd = be32(8) + be32(0) + std::string(40, '\0');
    struct Case {
        const char* what;
        std::string bytes;
        bool valid;
        int64_t rate = 0;
        std::optional<int64_t> data_at = std::nullopt;
    };
    // With "NONE" the COMM body is 22 bytes, moving SSND to 42 and its samples to 42 + 16 + 8 =
    // 66. An SSND placed first sits at 12, giving 12 + 16 + 8 = 36 whatever follows it.
    std::vector<Case> cases = {
        // SSND at 12 + 8 + 18 = 38: samples at 38 + 16 + 8.
        {"44100 Hz with SSND", wavgen::form_aiff({{"COMM", comm441}, {"SSND", ssnd}}), true, 44100, 62},
        {"AIFC counts as PCM", wavgen::form_aiff({{"COMM", comm441 + "NONE"}, {"SSND", ssnd}}, true), true, 44100, 66},
        {"without SSND", wavgen::form_aiff({{"COMM", comm441}}), true, 44100, std::nullopt},
        {"SSND before COMM, odd chunk between",
         wavgen::form_aiff({{"SSND", ssnd}, {"ANNO", "odd"}, {"COMM", comm441}}), true, 44100, 36},
        {"later COMM replaces, one with exponent 0 is ignored",
         wavgen::form_aiff({{"COMM", comm441},
                            {"COMM", wavgen::comm_body(2, 44100, 16, 0x400E, 0xBB80000000000000ull)},
                            {"COMM", wavgen::comm_body(2, 44100, 16, 0, 0xAC44000000000000ull)}}),
         true, 48000, std::nullopt},
        {"COMM exponent 0 only", wavgen::form_aiff({{"COMM", wavgen::comm_body(2, 44100, 16, 0, 0xAC44000000000000ull)}}),
         false},
        {"COMM body too short", wavgen::form_aiff({{"COMM", comm441.substr(0, 10)}, {"SSND", ssnd}}), false},
        {"COMM cut by the end of the file", wavgen::form_aiff({{"COMM", comm441}}).substr(0, 30), false},
        {"no COMM", wavgen::form_aiff({{"SSND", ssnd}}), false},
        {"not FORM", "RIFF" + be32(4) + "AIFF", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Unlike _wav_header, the AIFF parser reads from a path; every case reuses x.aiff,
        // overwritten each time.
        auto h = formats::_aiff_header(file("x.aiff", c.bytes));
        ASSERT_EQ(h.has_value(), c.valid);
        if (!c.valid) continue;
        EXPECT_EQ(h->sample_rate, c.rate);
        EXPECT_EQ(h->channels, 2);
        EXPECT_EQ(h->bits, 16);
        // Frames come from COMM's frame count in every case, never from the SSND length.
        EXPECT_EQ(h->frames, 44100);
        EXPECT_DOUBLE_EQ(h->duration, 44100.0 / double(c.rate));
        EXPECT_EQ(h->_data_at, c.data_at);
    }
    // A path that does not exist gives no header rather than throwing.
    EXPECT_FALSE(formats::_aiff_header(dir + "/missing.aiff"));
}

// ---- probe: records by case ----------------------------------------------

TEST_F(Probe, WavRecords) {
    // 1,000,044 bytes, data size field 0 at offset 36: the length comes from the file size.
    std::string zero = wavgen::riff_wave({{"fmt ", wavgen::fmt_body(1, 2, 48000, 16)},
                                          {"data", std::string(1'000'000, '\0'), 0u}});
    // 44 header bytes plus the million data bytes, with the data chunk header at 36, right after
    // the 12-byte RIFF header and the 24-byte fmt chunk.
    ASSERT_EQ(zero.size(), 1'000'044u);
    ASSERT_EQ(zero.substr(36, 4), "data");
    // With the size field at 0 the data length is the file size minus 44. That is 1,000,000 bytes
    // over 4-byte frames, 250,000 frames, or 5.2083 s at 48000 Hz.
    audio::Probe p = audio::probe(file("zero.wav", zero));
    EXPECT_EQ(p.frames, 250000);
    EXPECT_DOUBLE_EQ(p.duration, 250000.0 / 48000.0);
    EXPECT_NEAR(p.duration, 5.2083, 0.0001);
    EXPECT_EQ(p.sample_rate, 48000);
    EXPECT_EQ(p.channels, 2);
    EXPECT_EQ(p.bits, 16);
    EXPECT_EQ(p.codec, "pcm");
    EXPECT_EQ(p.size, 1'000'044);
    EXPECT_FALSE(p.error);
    EXPECT_FALSE(p.lento);

    // The codec by format tag; a 20 kB chunk before data needs the second read.
    struct Case {
        uint16_t tag;
        size_t extra;
        const char* codec;
    } cases[] = {{1, 0, "pcm"}, {65534, 0, "pcm"}, {3, 0, "float/comp"}, {1, 20000, "pcm"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        wavgen::Spec s;
        s.format_tag = c.tag;
        s.bits = c.tag == 3 ? 32 : 24;
        s.sample_rate = 44100;
        s.seconds = 0.5;
        std::string path = file("t" + std::to_string(c.tag) + "-" + std::to_string(c.extra) + ".wav",
                                wavgen::wav_bytes(s, c.extra));
        audio::Probe q = audio::probe(path);
        EXPECT_EQ(q.codec, c.codec);
        EXPECT_EQ(q.frames, 22050);  // frames are never given by ffprobe: the header was parsed
        EXPECT_DOUBLE_EQ(q.duration, 0.5);
        EXPECT_EQ(q.bits, s.bits);
    }

    // The stored record has exactly the record's keys.
    auto stored = cache::get("probe", dir + "/zero.wav");
    ASSERT_TRUE(stored);
    std::vector<std::string> keys;
    for (auto& [k, v] : stored->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"duration", "sample_rate", "channels", "bits", "frames", "codec", "size"}));
}

// The upper-case .AIF name is still parsed as AIFF. The parser's _data_at is left out of the
// stored record, whose size is the whole file's.
TEST_F(Probe, AiffRecordDropsDataOffset) {
    wavgen::Spec s;
    s.sample_rate = 44100;
    s.channels = 2;
    s.seconds = 0.25;
    std::string path = file("a.AIF", wavgen::aiff_bytes(s));
    audio::Probe p = audio::probe(path);
    EXPECT_EQ(p.sample_rate, 44100);
    EXPECT_EQ(p.frames, 11025);
    EXPECT_EQ(p.codec, "pcm");
    auto stored = cache::get("probe", path);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->contains("_data_at"));
    EXPECT_EQ((*stored)["size"], int64_t(wavgen::aiff_bytes(s).size()));
}

TEST_F(Probe, FailureRecordsWithoutFfprobe) {
    // With no ffprobe there is no fallback, so each header failure becomes an error record.
    without_ffprobe();
    std::string far = wavgen::riff_wave({{"fmt ", wavgen::fmt_body(1, 1, 8000, 16)},
                                         {"JUNK", std::string(270000, 'x')},
                                         {"data", std::string(100, '\0')}});
    struct Case {
        std::string name, bytes;
        const char* error;
    } cases[] = {
        {"song.mp3", "ID3 not really", "formato no soportado sin ffmpeg"},
        {"damaged.wav", "RIFF" + le32(16) + "WAVEfmt ", "no se pudo leer la cabecera"},
        {"far.wav", far, "no se pudo leer la cabecera"},  // data header beyond 262144 bytes
        {"bad.aiff", wavgen::form_aiff({{"COMM", wavgen::comm_body(1, 10, 16, 0, 0)}}), "no se pudo leer la cabecera"},
        {"notes.txt", "hello", "no se pudo leer la cabecera"},
    };
    // Every failure keeps the real file size and codec "?", with duration and rate at 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = file(c.name, c.bytes);
        audio::Probe p = audio::probe(path);
        EXPECT_EQ(p.error, c.error);
        EXPECT_EQ(p.codec, "?");
        EXPECT_EQ(p.duration, 0.0);
        EXPECT_EQ(p.sample_rate, 0);
        EXPECT_EQ(p.size, int64_t(c.bytes.size()));
        // Failures are cached like results.
        auto stored = cache::get("probe", path);
        ASSERT_TRUE(stored);
        EXPECT_EQ((*stored)["error"], c.error);
    }
}

// A file that cannot be opened gets an error record with size 0, and that record is not written to
// the cache.
TEST_F(Probe, VanishedFileIsNotCached) {
    std::string path = dir + "/gone.wav";
    audio::Probe p = audio::probe(path);
    EXPECT_EQ(p.error, "no se pudo abrir");
    EXPECT_EQ(p.size, 0);
    EXPECT_EQ(p.codec, "?");
    // to_json writes the keys in a fixed order with error last, and a zero duration prints as 0.0.
    EXPECT_EQ(audio::to_json(p).dump(),
              R"({"duration":0.0,"sample_rate":0,"channels":0,"bits":0,"frames":0,"codec":"?","size":0,"error":"no se pudo abrir"})");
    // Once it exists, it is read (nothing stale was stored).
    wavgen::write_wav(path, wavgen::Spec{});
    EXPECT_FALSE(audio::probe(path).error);
}

// ---- ffprobe fallback ----------------------------------------------------

TEST_F(Probe, FfprobeArgumentsAndParsing) {
    // A stand-in ffprobe that records its arguments and prints a fixed answer.
    std::string bin = dir + "/bin";
    fsu::make_dirs(bin);
    // The script writes each argument on its own line to dir/args. It then prints stream fields, a
    // bits line of "N/A", two duration lines, a line without "=" and a TAG line with two "=", and
    // finally writes to stderr and exits 1.
    wavgen::write_file(bin + "/ffprobe",
                       "#!/bin/sh\n"
                       "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" + dir + "/args\"\n"
                       "printf 'codec_name=opus\\nsample_rate=48000\\nchannels=2\\nbits_per_raw_sample=N/A\\n"
                       "duration=1.500000\\nnoise line\\nTAG:x=a=b\\nduration=1.512000\\n'\n"
                       "echo 'warning' >&2\nexit 1\n");
    chmod((bin + "/ffprobe").c_str(), 0755);
    setenv("PATH", bin.c_str(), 1);

    std::string path = file("voice.ogg", "OggS");
    audio::Probe p = audio::probe(path);
    // Exit status 1 and the stderr text do not make an error; the noise and TAG lines leave the
    // record untouched.
    EXPECT_FALSE(p.error);
    EXPECT_EQ(p.codec, "opus");
    EXPECT_EQ(p.sample_rate, 48000);
    EXPECT_EQ(p.channels, 2);
    EXPECT_EQ(p.bits, 0);            // "N/A"
    EXPECT_DOUBLE_EQ(p.duration, 1.512);  // the container's line, printed last, wins
    // ffprobe never supplies frames, so they stay 0; size 4 is the file's four bytes.
    EXPECT_EQ(p.frames, 0);
    EXPECT_EQ(p.size, 4);
    // The exact command asks for the first audio stream's fields and the container duration in
    // key=value form, with the path last.
    EXPECT_EQ(slurp(dir + "/args"),
              "-v\nerror\n-select_streams\na:0\n-show_entries\n"
              "stream=duration,sample_rate,channels,bits_per_raw_sample,codec_name\n"
              "-show_entries\nformat=duration\n-of\ndefault=nw=1:nk=0\n" + path + "\n");

    // A relative name that looks like an option reaches ffprobe as a plain file.
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    // Working from dir lets the bare name "-i.ogg" be found as a relative path.
    ASSERT_EQ(chdir(dir.c_str()), 0);
    file("-i.ogg", "OggS");
    audio::probe("-i.ogg");
    EXPECT_EQ(chdir(cwd), 0);
    std::string args = slurp(dir + "/args");
    // The name arrives as "./-i.ogg", so ffprobe cannot take it for its -i option.
    EXPECT_EQ(args.substr(args.rfind("nk=0\n") + 5), "./-i.ogg\n");

    // Nothing printed: zeros, codec "?", and still no error.
    wavgen::write_file(bin + "/ffprobe", "#!/bin/sh\nexit 0\n");
    audio::Probe q = audio::probe(file("empty.flac", "fLaC"));
    EXPECT_FALSE(q.error);
    EXPECT_EQ(q.codec, "?");
    EXPECT_EQ(q.duration, 0.0);
    EXPECT_EQ(q.sample_rate, 0);
}

TEST_F(Probe, FarDataHeaderFallsBackToRealFfprobe) {
    // Skips unless a real ffprobe is on PATH.
    if (!audio::has_ffprobe()) GTEST_SKIP() << "ffprobe not installed";
    // 12 + 24 + 8 + 270000 bytes put the data header past the 262144 bytes the header reader looks
    // at, so only ffprobe can describe the file.
    std::string bytes = wavgen::riff_wave({{"fmt ", wavgen::fmt_body(1, 1, 8000, 16)},
                                           {"JUNK", std::string(270000, 'x')},
                                           {"data", std::string(16000, '\0')}});
    audio::Probe p = audio::probe(file("far.wav", bytes));
    EXPECT_FALSE(p.error);
    // ffprobe's own codec name replaces "pcm" and frames stay 0. 16000 bytes of 8000 Hz 16-bit
    // mono last 1.0 s.
    EXPECT_EQ(p.codec, "pcm_s16le");
    EXPECT_EQ(p.frames, 0);
    EXPECT_EQ(p.sample_rate, 8000);
    EXPECT_EQ(p.channels, 1);
    EXPECT_NEAR(p.duration, 1.0, 0.001);
}

// ---- cache -----------------------------------------------------------------

TEST_F(Probe, CacheHitReadsNothing) {
    // A probe with the same size and modification time is answered from the cache, and a new
    // modification time misses. Passing the listing's status record lets probe skip its own stat.
    wavgen::Spec s;
    s.sample_rate = 48000;
    std::string path = file("hit.wav", wavgen::wav_bytes(s));
    auto st = fsu::stat_path(path);
    ASSERT_TRUE(st);
    audio::Probe first = audio::probe(path, &*st);
    EXPECT_EQ(first.sample_rate, 48000);

    // Same size, new content, the old modification time restored: still the stored record.
    s.sample_rate = 22050;
    // 48000 / 22050 seconds at 22050 Hz is 48000 frames, the same data length as the default 1 s
    // at 48000 Hz, so the file size matches.
    s.seconds = 48000.0 / 22050.0;
    std::string other = wavgen::wav_bytes(s);
    ASSERT_EQ(other.size(), wavgen::wav_bytes(wavgen::Spec{}).size());
    wavgen::write_file(path, other);
    // UTIME_OMIT leaves the access time alone; the stored modification time is split into seconds
    // and nanoseconds.
    struct timespec times[2] = {{0, UTIME_OMIT}, {0, 0}};
    times[1].tv_sec = (time_t)st->mtime;
    times[1].tv_nsec = (long)std::llround((st->mtime - (double)times[1].tv_sec) * 1e9);
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    EXPECT_EQ(audio::probe(path).sample_rate, 48000);

    // With the listing's status record the file is not touched at all, even once gone.
    std::remove(path.c_str());
    // The file is gone, yet the status passed in matches the record, so the stored result comes
    // back unchanged.
    audio::Probe again = audio::probe(path, &*st);
    EXPECT_EQ(audio::to_json(again), audio::to_json(first));

    // A new modification time misses and reads the file again.
    wavgen::write_file(path, other);
    // Ten seconds later than the stored time.
    times[1].tv_sec += 10;
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    EXPECT_EQ(audio::probe(path).sample_rate, 22050);
}

// ---- slow probes -------------------------------------------------------------

double fake_clock() {
    static int calls = 0;
    return (calls++ % 2) ? 2.34 : 0.0;  // start 0, end 2.34
}

TEST_F(Probe, SlowProbeIsRecorded) {
    std::string path = file("slow.wav", wavgen::wav_bytes(wavgen::Spec{}));
    audio::_set_clock(&fake_clock);
    audio::Probe p = audio::probe(path);
    audio::_set_clock(nullptr);
    ASSERT_TRUE(p.lento);
    // 2.34 is kept to one decimal as 2.3, in the record, the cache, the lentos list and the log
    // line.
    EXPECT_EQ(*p.lento, 2.3);
    auto stored = cache::get("probe", path);
    ASSERT_TRUE(stored);
    EXPECT_EQ((*stored)["lento"], 2.3);
    auto l = audio::lentos();
    EXPECT_NE(std::find(l.begin(), l.end(), std::make_pair(2.3, path)), l.end());
    EXPECT_EQ(slurp(fsu::log_path()), "lento 2.3s " + path + "\n");
}

// lentos ranks by seconds, highest first, with equal times newest first, and cuts the result at
// 20. p04 has left the list but is still in the log, written with one decimal as 14.0.
TEST_F(Probe, SlowListKeepsLast40AndRanks20) {
    // seconds 10..14 in turn; the first five entries fall out of the list.
    for (int i = 0; i < 45; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "p%02d", i);
        audio::_anotar_lento(10.0 + i % 5, name);
    }
    auto l = audio::lentos();
    ASSERT_EQ(l.size(), 20u);
    std::vector<std::string> expect = {"p44", "p39", "p34", "p29", "p24", "p19", "p14", "p09",   // 14 s
                                       "p43", "p38", "p33", "p28", "p23", "p18", "p13", "p08",   // 13 s
                                       "p42", "p37", "p32", "p27"};                              // 12 s
    for (size_t i = 0; i < 20; ++i) {
        EXPECT_EQ(l[i].second, expect[i]) << i;
        EXPECT_EQ(l[i].first, i < 8 ? 14.0 : i < 16 ? 13.0 : 12.0) << i;
    }
    std::string log = slurp(fsu::log_path());
    EXPECT_NE(log.find("lento 14.0s p04\n"), std::string::npos);
    EXPECT_EQ(log.find(':'), std::string::npos);  // no time prefix
}

// ---- probe_many ------------------------------------------------------------

TEST_F(Probe, ProbeManyOrderProgressAndStats) {
    // 450 paths, mostly missing, with real files at 7 and 300.
    std::vector<std::string> paths;
    for (int i = 0; i < 450; ++i) paths.push_back(dir + "/none" + std::to_string(i) + ".wav");
    wavgen::Spec s;
    s.sample_rate = 8000;
    paths[7] = file("a.wav", wavgen::wav_bytes(s));
    s.sample_rate = 16000;
    paths[300] = file("b.wav", wavgen::wav_bytes(s));

    // The listing's record is used instead of a new query: its size ends up in the record.
    audio::StatMap stats;
    auto st = fsu::stat_path(paths[300]);
    st->size = 4242;
    stats[paths[300]] = st;
    // An entry holding nullopt still yields a full probe of the file at 7.
    stats[paths[7]] = std::nullopt;

    std::vector<std::pair<size_t, size_t>> calls;
    // With a step of 200 the callback fires at 200 and 400 and once more at the end with the
    // total. Results keep the input order.
    auto out = audio::probe_many(paths, [&](size_t d, size_t t) { calls.emplace_back(d, t); }, 200, &stats);
    ASSERT_EQ(out.size(), 450u);
    EXPECT_EQ(calls, (std::vector<std::pair<size_t, size_t>>{{200, 450}, {400, 450}, {450, 450}}));
    EXPECT_EQ(out[7].sample_rate, 8000);
    EXPECT_EQ(out[300].sample_rate, 16000);
    EXPECT_EQ(out[300].size, 4242);
    EXPECT_EQ(out[0].error, "no se pudo abrir");
    EXPECT_EQ(out[449].error, "no se pudo abrir");

    calls.clear();
    // An empty list returns nothing and never calls the callback.
    EXPECT_TRUE(audio::probe_many({}, [&](size_t d, size_t t) { calls.emplace_back(d, t); }).empty());
    EXPECT_TRUE(calls.empty());
}

// ---- small helpers -----------------------------------------------------------

TEST(AudioHelpers, ExtensionsWorkersAndVolumes) {
    // ext_of lowercases the suffix after the file name's last dot. A dot in a folder name, or a
    // name that only begins with a dot, gives "", while "..x" gives ".x".
    struct {
        const char* name;
        const char* ext;
    } cases[] = {{"a.WAV", ".wav"}, {"x/y.b.Flac", ".flac"}, {".wav", ""}, {"dir.d/noext", ""},
                 {"noext", ""},     {"/p/.hidden", ""},      {"..x", ".x"}};
    for (auto& c : cases) EXPECT_EQ(audio::ext_of(c.name), c.ext) << c.name;
    EXPECT_TRUE(audio::is_audio_ext(".aiff"));
    EXPECT_TRUE(audio::is_audio_ext(".wv"));
    EXPECT_FALSE(audio::is_audio_ext(".txt"));
    EXPECT_EQ(audio::AUDIO_EXTS.size(), 10u);

    // WORKERS stays within 1 to 32.
    EXPECT_GE(audio::WORKERS(), 1);
    EXPECT_LE(audio::WORKERS(), 32);
    const char* old = std::getenv("SONDERAL_LECTURAS_RED");
    std::string saved = old ? old : "";
    unsetenv("SONDERAL_LECTURAS_RED");
    // When the variable is unset or not a number it gives 24; a number is taken as is.
    EXPECT_EQ(audio::WORKERS_RED(), 24);
    setenv("SONDERAL_LECTURAS_RED", "8", 1);
    EXPECT_EQ(audio::WORKERS_RED(), 8);
    setenv("SONDERAL_LECTURAS_RED", "ocho", 1);
    EXPECT_EQ(audio::WORKERS_RED(), 24);
    // Puts the variable back as it was.
    if (old) setenv("SONDERAL_LECTURAS_RED", saved.c_str(), 1);
    else unsetenv("SONDERAL_LECTURAS_RED");

    // en_red is true for a path on a different file system from "/", and false for "/" and for a
    // path that does not exist.
    EXPECT_FALSE(audio::en_red("/"));
    EXPECT_FALSE(audio::en_red("/no/such/file"));
    EXPECT_TRUE(audio::en_red("/proc/self"));  // another file system than "/"
}

}  // namespace
