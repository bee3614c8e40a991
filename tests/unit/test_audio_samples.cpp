// Sample reading and level analysis: integer conversion, the WAV and AIFF
// readers and their refusals, ffmpeg for other formats, the mono mix, the
// level record and its cache, playback decision and the 16-bit copy.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include "core/audio.hpp"
#include "core/cache.hpp"
#include "formats/wav_write.hpp"
#include "support/fakeprog.hpp"
#include "support/testenv.hpp"
#include "support/wavgen.hpp"
#include "util/fs.hpp"
#include "util/numfmt.hpp"
#include "util/proc.hpp"

using wavgen::Chunk;

namespace {

// n bytes of v, little-endian, for fields and samples of any width.
std::string le(uint64_t v, int n) {
    std::string o;
    for (int i = 0; i < n; ++i) o.push_back(char((v >> (8 * i)) & 0xFF));
    return o;
}
// The same, big-endian, for AIFF.
std::string be(uint64_t v, int n) {
    std::string o;
    for (int i = n - 1; i >= 0; --i) o.push_back(char((v >> (8 * i)) & 0xFF));
    return o;
}
// 16-bit mono PCM of the given sample values.
std::string pcm16(const std::vector<int64_t>& v, int rate = 48000, int channels = 1) {
    return formats::wav_pcm_bytes(v, rate, channels, 16);
}

// A HOME and cache database of its own; PATH restored after each test.
class Samples : public ::testing::Test {
protected:
    testenv::TempDir dir;
    std::string old_home, old_path;
    // HOME and the cache database point into the test's own folder.
    void SetUp() override {
        old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
        old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        setenv("HOME", dir.path.c_str(), 1);
        cache::use_db(dir.sub("cache.db"));
    }
    void TearDown() override {
        setenv("HOME", old_home.c_str(), 1);
        setenv("PATH", old_path.c_str(), 1);
    }
    std::string file(const std::string& name, const std::string& bytes) {
        std::string p = dir.sub(name);
        wavgen::write_file(p, bytes);
        return p;
    }
    // PATH holding only an empty folder, so ffmpeg is not found.
    void without_ffmpeg() {
        fsu::make_dirs(dir.sub("nobin"));
        setenv("PATH", dir.sub("nobin").c_str(), 1);
        ASSERT_FALSE(audio::has_ffmpeg());
    }
};

}  // namespace

// ---- conversion ------------------------------------------------------------------------

TEST(IntToFloat, WidthsAndByteOrders) {
    // Each sample is divided by 2^(8 × width − 1). 0xff as unsigned 8-bit is 255 − 128 = 127,
    // which over 128 is 0.9921875; 0xffffff as big-endian 24-bit is −1, over 8388608.
    struct Case {
        std::string raw;
        int width;
        bool big;
        std::vector<float> want;
    } cases[] = {
        {"\x80", 1, false, {0.0f}},  // WAV 8-bit: unsigned around 128
        {"\xff", 1, false, {0.9921875f}},
        {std::string(1, '\0'), 1, false, {-1.0f}},
        {"\x80", 1, true, {-1.0f}},  // AIFF 8-bit: signed
        {"\x7f", 1, true, {127.0f / 128}},
        {std::string("\x00\x80", 2), 2, false, {-1.0f}},
        {std::string("\x80\x00", 2), 2, true, {-1.0f}},
        {std::string("\xff\x7f\x01\x00", 4), 2, false, {32767.0f / 32768, 1.0f / 32768}},
        {std::string("\x00\x00\x80", 3), 3, false, {-1.0f}},
        {std::string("\x80\x00\x00", 3), 3, true, {-1.0f}},
        {"\xff\xff\x7f", 3, false, {8388607.0f / 8388608}},
        {"\xff\xff\xff", 3, true, {-1.0f / 8388608}},
        {std::string("\x00\x00\x00\x80", 4), 4, false, {-1.0f}},
        {std::string("\x80\x00\x00\x00", 4), 4, true, {-1.0f}},
        // To float first: 2147483647 rounds to 2^31, so full scale reads as 1.0.
        {"\xff\xff\xff\x7f", 4, false, {1.0f}},
        {"", 2, false, {}},
    };
    for (const Case& c : cases) {
        auto got = audio::_int_to_float(c.raw, c.width, c.big);
        EXPECT_EQ(got, c.want) << c.width << (c.big ? " BE" : " LE");
    }
    // Returns the ReadError message, or "(nada)" if nothing was thrown.
    auto raises = [](std::string raw, int width) {
        try {
            audio::_int_to_float(raw, width, false);
        } catch (const audio::ReadError& e) {
            return std::string(e.what());
        }
        return std::string("(nada)");
    };
    // Width 5 is refused even though 10 bytes divide evenly, while 3 bytes at width 2 leave half a
    // sample.
    EXPECT_EQ(raises(std::string(10, '\0'), 5), "ancho de muestra 5 no soportado");
    EXPECT_EQ(raises(std::string(3, '\0'), 2), "datos de audio cortados a mitad de una muestra");
}

// ---- readers ------------------------------------------------------------------------------

TEST_F(Samples, WavAndAiffDepthsReadAsTheirIntegers) {
    // The extensible tag 65534 at 24 bits is read like plain PCM; the AIFF cases cover 8, 16 and
    // 24 bits.
    struct Case {
        const char* name;
        int bits, channels;
        uint16_t tag;
        bool aiff;
    } cases[] = {
        {"a8.wav", 8, 1, 1, false},   {"a16.wav", 16, 2, 1, false}, {"a24.wav", 24, 2, 1, false},
        {"a32.wav", 32, 1, 1, false}, {"ext.wav", 24, 2, 65534, false}, {"a8.aif", 8, 1, 1, true},
        {"a16.aiff", 16, 2, 1, true}, {"a24.aif", 24, 3, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wavgen::Spec s;
        s.sample_rate = 22050;
        s.channels = c.channels;
        s.bits = c.bits;
        s.seconds = 0.05;
        s.freq = 997;
        s.amplitude = 0.9;
        s.format_tag = c.tag;
        std::string p = file(c.name, c.aiff ? wavgen::aiff_bytes(s) : wavgen::wav_bytes(s));
        auto got = audio::read_channels(p);
        // tono_muestras makes the same interleaved integers the file holds, from the spec without
        // its format tag.
        auto ints = formats::tono_muestras({s.sample_rate, s.channels, s.bits, s.seconds, s.freq, s.amplitude});
        ASSERT_EQ(got.sample_rate, 22050);
        ASSERT_EQ(got.channels.size(), size_t(c.channels));
        const size_t frames = ints.size() / size_t(c.channels);
        // 2^(bits − 1), for example 8388608 for 24 bits; each sample read must equal its integer
        // over this, exactly.
        const double full = std::ldexp(1.0, c.bits - 1);
        for (size_t ch = 0; ch < got.channels.size(); ++ch) {
            ASSERT_EQ(got.channels[ch].size(), frames);
            for (size_t i = 0; i < frames; ++i)
                ASSERT_EQ(got.channels[ch][i], float(double(ints[i * size_t(c.channels) + ch]) / full)) << i;
        }
    }
}

TEST_F(Samples, LayoutsTheReadersFollow) {
    const std::string fmt = wavgen::fmt_body(1, 2, 8000, 16);
    // Two stereo frames: (1000, −1000) and (2000, −2000).
    const std::string four = le(1000, 2) + le(uint16_t(-1000), 2) + le(2000, 2) + le(uint16_t(-2000), 2);
    // Each layout holds the same 2 frames. In "cut" the size says 400 but only 8 bytes follow, so
    // reading stops at the file's end. The AIFF SSND offset of 4 skips the "pad!" bytes, and its
    // rate fields give 0xFA00 × 2^(12 − 15) = 8000 Hz.
    struct Case {
        const char* what;
        std::string name, bytes;
        size_t frames;
    } cases[] = {
        {"odd chunk and its pad byte before data", "odd.wav",
         wavgen::riff_wave({{"fmt ", fmt}, {"odd ", "abc"}, {"data", four}}), 2},
        // A recorder that never finalised its header: the data runs to the end
        // of the file, whole frames only (here 2 frames and 3 stray bytes).
        {"data size 0", "zero.wav", wavgen::riff_wave({{"fmt ", fmt}, {"data", "", 0u}}) + four + "xyz", 2},
        {"data cut at a frame boundary", "cut.wav", wavgen::riff_wave({{"fmt ", fmt}, {"data", four, 400u}}), 2},
        {"more chunks after data", "after.wav", wavgen::riff_wave({{"fmt ", fmt}, {"data", four}, {"LIST", "zz"}}),
         2},
        {"AIFF with an SSND offset", "off.aif",
         wavgen::form_aiff({{"COMM", wavgen::comm_body(2, 2, 16, 0x400B, 0xFA00000000000000ull)},
                            {"SSND", be(4, 4) + be(0, 4) + "pad!" + be(1000, 2) + be(uint16_t(-1000), 2) +
                                         be(2000, 2) + be(uint16_t(-2000), 2)}}),
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = audio::read_channels(file(c.name, c.bytes));
        ASSERT_EQ(got.sample_rate, 8000);
        ASSERT_EQ(got.channels.size(), 2u);
        ASSERT_EQ(got.channels[0].size(), c.frames);
        EXPECT_EQ(got.channels[0], (std::vector<float>{1000.0f / 32768, 2000.0f / 32768}));
        EXPECT_EQ(got.channels[1], (std::vector<float>{-1000.0f / 32768, -2000.0f / 32768}));
    }
    // The probe and the analysis agree on a data size of 0.
    std::string p = file("zero16.wav", wavgen::wav_bytes({48000, 2, 16, 0.5, 440, 0.5, 1}, 0, true));
    // With a size field of 0 both take the length from the file, so the durations are equal.
    EXPECT_EQ(audio::analyze(p)["duration"].get<double>(), audio::probe(p).duration);
    // 20-bit AIFF samples are stored in three bytes, left-justified.
    std::string a20 = file("a20.aif", wavgen::form_aiff({{"COMM", wavgen::comm_body(1, 2, 20, 0x400B, 0xFA00000000000000ull)},
                                                         {"SSND", be(0, 8) + be(0x7FFFF0, 3) + be(0x800000, 3)}}));
    // 0x7FFFF0 is divided by 2^23, and 0x800000 as a signed 24-bit value is −8388608, exactly −1.
    EXPECT_EQ(audio::read_channels(a20).channels[0], (std::vector<float>{float(0x7FFFF0) / 8388608, -1.0f}));
}

TEST_F(Samples, ReadLimitInSeconds) {
    // 1900 s of 8-bit mono at 100 Hz: small, and longer than the limit.
    std::string p = file("long.wav", formats::wav_pcm_bytes(std::vector<int64_t>(190000, 64), 100, 1, 8));
    EXPECT_EQ(audio::read_channels(p).channels[0].size(), 180000u);
    EXPECT_EQ(audio::read_channels(p, 12.5).channels[0].size(), 1250u);
    EXPECT_EQ(audio::analyze(p)["duration"].get<double>(), 1800.0);
}

// ---- refusals become cached error records ------------------------------------------------------

TEST_F(Samples, BadFilesGiveCachedErrorRecords) {
    // 400 bytes of 16-bit mono are 200 samples. In "data cut" the size says 1000 but 401 bytes are
    // present, an odd count; in "no samples" the size says 1 but no byte follows, leaving nothing
    // to read.
    const std::string data = std::string(400, '\1');
    struct Case {
        const char* what;
        std::string name, bytes, error;
    } cases[] = {
        {"float WAV", "float.wav", wavgen::wav_bytes({48000, 1, 32, 0.1, 440, 0.5, 3}),
         "formato WAV no soportado (etiqueta 3, coma flotante)"},
        {"extensible, not PCM", "extf.wav",
         wavgen::riff_wave({{"fmt ", wavgen::fmt_body(65534, 1, 8000, 32) + le(22, 2) + le(32, 2) + le(0, 4) +
                                         std::string("\x03\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 16)},
                            {"data", data}}),
         "formato WAV extensible no soportado: no es PCM"},
        {"5-byte samples", "w5.wav", wavgen::riff_wave({{"fmt ", wavgen::fmt_body(1, 1, 8000, 40)}, {"data", data}}),
         "ancho de muestra 5 no soportado"},
        {"fmt after data", "late.wav",
         wavgen::riff_wave({{"data", data}, {"fmt ", wavgen::fmt_body(1, 1, 8000, 16)}}),
         "WAV ilegible: el bloque data llega antes que fmt"},
        {"data cut inside a sample", "cut.wav",
         wavgen::riff_wave({{"fmt ", wavgen::fmt_body(1, 1, 8000, 16)}, {"data", std::string(400, '\1'), 1000u}}) + "\1",
         "datos de audio cortados a mitad de una muestra"},
        {"zero channels", "c0.wav", wavgen::riff_wave({{"fmt ", wavgen::fmt_body(1, 0, 8000, 16)}, {"data", data}}),
         "WAV ilegible: 0 canales"},
        {"no data chunk", "nodata.wav", wavgen::riff_wave({{"fmt ", wavgen::fmt_body(1, 1, 8000, 16)}}),
         "WAV ilegible: sin bloque data"},
        {"not RIFF", "junk.wav", std::string(100, 'j'), "WAV ilegible: no es un archivo RIFF/WAVE"},
        {"AIFF without SSND", "nossnd.aif",
         wavgen::form_aiff({{"COMM", wavgen::comm_body(1, 10, 16, 0x400E, 0xAC44000000000000ull)}}), "AIFF ilegible"},
        {"no samples", "empty.wav", wavgen::riff_wave({{"fmt ", wavgen::fmt_body(1, 1, 8000, 16)}, {"data", "", 1u}}),
         "sin muestras"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string p = file(c.name, c.bytes);
        // analyze's error record holds the message, empty peaks and duration 0, and is cached
        // under "analyze:900".
        Json want = {{"error", c.error}, {"peaks", Json::array()}, {"duration", 0}};
        EXPECT_EQ(audio::analyze(p), want);
        EXPECT_EQ(cache::get("analyze:900", p), want);
        Json l = audio::loudness(p);
        // loudness caches {"error": ...} as well, except that a file with no samples gets null
        // lufs, lra and true_peak instead of an error.
        if (c.error == "sin muestras")
            EXPECT_EQ(l, (Json{{"lufs", nullptr}, {"lra", nullptr}, {"true_peak", nullptr}}));
        else
            EXPECT_EQ(l, (Json{{"error", c.error}}));
        EXPECT_EQ(cache::get("loudness", p), l);
    }
    // A file that is gone: the error, and nothing stored.
    std::string gone = dir.sub("gone.wav");
    // A missing file gives the error but no cache record, so once it is written it is analyzed
    // normally.
    EXPECT_EQ(audio::analyze(gone)["error"], "no se pudo abrir");
    EXPECT_EQ(audio::loudness(gone), (Json{{"error", "no se pudo abrir"}}));
    wavgen::write_wav(gone, {});
    EXPECT_FALSE(cache::get("analyze:900", gone));
    EXPECT_FALSE(audio::analyze(gone).contains("error"));
}

TEST_F(Samples, OtherFormatsWithoutFfmpegKeepTheirErrorUntilTheFileChanges) {
    std::string ogg = file("voz.ogg", "OggS not really");
    std::string mp3 = file("voz.mp3", "ID3 not really");
    // Without ffmpeg, files other than WAV and AIFF fail with a message naming their extension,
    // and that record is cached.
    without_ffmpeg();
    EXPECT_EQ(audio::analyze(ogg), (Json{{"error", ".ogg necesita ffmpeg instalado"}, {"peaks", Json::array()}, {"duration", 0}}));
    EXPECT_EQ(audio::loudness(mp3), (Json{{"error", ".mp3 necesita ffmpeg instalado"}}));
    try {
        audio::read_mono(mp3, 16000);
        ADD_FAILURE() << "sin error";
    } catch (const audio::ReadError& e) {
        EXPECT_STREQ(e.what(), ".mp3 necesita ffmpeg instalado");
    }
    // With ffmpeg back the cached records still answer until the file changes.
    setenv("PATH", old_path.c_str(), 1);
    // The cached error still answers with ffmpeg available again.
    EXPECT_EQ(audio::loudness(mp3)["error"], ".mp3 necesita ffmpeg instalado");
    ::usleep(20000);
    // After a 20 ms pause the rewrite changes the file's size and modification time, so the cached
    // error misses and the file is read again.
    wavgen::write_file(mp3, "ID3 still not really, but new");
    EXPECT_NE(audio::loudness(mp3), (Json{{"error", ".mp3 necesita ffmpeg instalado"}}));
}

TEST_F(Samples, FfmpegIsRunWithTheExactArgumentsAndItsFloatsSplit) {
    // The fake ffmpeg prints five raw floats, and the fake ffprobe reports 22050 Hz and 2
    // channels.
    fakeprog::Programas fakes;
    float out[] = {0.5f, -0.25f, 1.0f, 0.125f, -1.0f};
    fakes.crear("ffmpeg", std::string(reinterpret_cast<const char*>(out), sizeof out));
    fakes.crear("ffprobe", "sample_rate=22050\nchannels=2\ncodec_name=vorbis\n");
    fakeprog::PathDelante path(fakes.path());
    std::string p = file("x.ogg", "OggS");
    auto s = audio::read_channels(p, 900);
    ASSERT_EQ(fakes.llamadas("ffmpeg").size(), 1u);
    // Decoding asks for 32-bit little-endian floats at the probed rate, at most 900 s, written to
    // stdout; -nostdin keeps ffmpeg from reading standard input.
    EXPECT_EQ(fakes.llamadas("ffmpeg")[0], (std::vector<std::string>{"-v", "error", "-nostdin", "-i", p, "-t", "900", "-f",
                                                                     "f32le", "-ar", "22050", "-"}));
    EXPECT_EQ(s.sample_rate, 22050);
    ASSERT_EQ(s.channels.size(), 2u);
    // The interleaved floats are split by the probed channel count: 0.5 and 1.0 go left, −0.25 and
    // 0.125 go right.
    EXPECT_EQ(s.channels[0], (std::vector<float>{0.5f, 1.0f}));  // the odd float is dropped
    EXPECT_EQ(s.channels[1], (std::vector<float>{-0.25f, 0.125f}));
}

TEST_F(Samples, RealFfmpegDecodesLikeOurOwnReader) {
    // Skips without a real ffmpeg.
    if (!audio::has_ffmpeg()) GTEST_SKIP() << "sin ffmpeg";
    std::string wav = file("t.wav", wavgen::wav_bytes({44100, 2, 16, 0.3, 440, 0.5, 1}));
    std::string flac = dir.sub("t.flac");
    // FLAC is lossless, so the decoded samples match the WAV reader's within 1e-6.
    ASSERT_EQ(proc::run({"ffmpeg", "-v", "error", "-nostdin", "-i", wav, flac}).status, 0);
    auto a = audio::read_channels(wav), b = audio::read_channels(flac);
    ASSERT_EQ(b.sample_rate, 44100);
    ASSERT_EQ(b.channels.size(), 2u);
    ASSERT_EQ(b.channels[0].size(), a.channels[0].size());
    for (size_t c = 0; c < 2; ++c)
        for (size_t i = 0; i < a.channels[c].size(); ++i) ASSERT_NEAR(b.channels[c][i], a.channels[c][i], 1e-6);
}

// ---- mono mix and levels ---------------------------------------------------------------------

TEST_F(Samples, MonoMixAndResampling) {
    // Stereo pairs (1000, 3000), (−2000, 2000) and (4, 5) mix to their means 2000, 0 and 4.5, kept
    // as floats.
    std::string p = file("st.wav", pcm16({1000, 3000, -2000, 2000, 4, 5}, 48000, 2));
    auto m = audio::read_mono(p);
    EXPECT_EQ(m.samples, (std::vector<float>{2000.0f / 32768, 0.0f, 4.5f / 32768}));
    // Asking for the file's own rate changes nothing.
    EXPECT_EQ(audio::read_mono(p, 48000).samples, m.samples);
    std::string sec = file("sec.wav", wavgen::wav_bytes({48000, 2, 16, 1.0, 440, 0.5, 1}));
    // One second at 48000 Hz becomes 16000 samples at 16000 Hz.
    auto r = audio::read_mono(sec, 16000);
    EXPECT_EQ(r.sample_rate, 16000);
    EXPECT_EQ(r.samples.size(), 16000u);
}

TEST_F(Samples, EnvelopeBuckets) {
    struct Case {
        size_t n, points, step;
    } cases[] = {{1000, 1000, 1}, {1800, 900, 2}, {480000, 900, 533}, {899, 899, 1}};
    for (const Case& c : cases) {
        std::vector<int64_t> v(c.n);
        // Values spread over −10000 to 10000 by a multiplicative step, so neighbouring buckets
        // have different peaks.
        for (size_t i = 0; i < c.n; ++i) v[i] = int64_t((i * 7919) % 20001) - 10000;
        std::string p = file("env" + std::to_string(c.n) + ".wav", pcm16(v));
        Json rec = audio::analyze(p);
        ASSERT_EQ(rec["peaks"].size(), c.points) << c.n;
        for (size_t k = 0; k < c.points; ++k) {
            int64_t top = 0;
            for (size_t i = k * c.step; i < (k + 1) * c.step; ++i) top = std::max(top, std::abs(v[i]));
            // Each peak is the bucket's largest absolute sample over 32768, rounded to 4 decimals.
            ASSERT_EQ(rec["peaks"][k].get<double>(), numfmt::round_to(double(top) / 32768, 4)) << c.n << " " << k;
        }
    }
}

TEST_F(Samples, LevelRecord) {
    // 0.5 s of silence, 1 s at half scale, 0.25 s of silence.
    std::vector<int64_t> v(24000, 0);
    v.resize(72000, 16384);
    v.resize(84000, 0);
    Json rec = audio::analyze(file("lv.wav", pcm16(v)));
    // 16384 is 0.5, which is −6.02 dB. Over all 1.75 s the mean square is 0.25 × 1 / 1.75, so rms
    // is 0.378, or −8.45 dB, while the active part alone stays at −6.02.
    Json want = {{"duration", 1.75},        {"sample_rate", 48000},  {"peaks", rec["peaks"]},
                 {"peak_db", -6.02},        {"rms_db", -8.45},       {"rms_active_db", -6.02},
                 {"head_silence", 0.5},     {"tail_silence", 0.25},  {"clipped_samples", 0},
                 {"silent", false}};
    EXPECT_EQ(rec, want);
    EXPECT_EQ(cache::get("analyze:900", dir.sub("lv.wav")), want);
    // 20 × log10: 1e-6 gives −120 and 0.5 gives −6.02 after rounding to 2 decimals.
    EXPECT_EQ(audio::_db(0.000001), -120.0);
    EXPECT_EQ(audio::_db(0.5), -6.02);

    // Threshold 2 % of the peak, never below -50 dBFS: with a peak of 0.1 it is
    // 0.00316, so 0.0031 is quiet and 0.0032 counts.
    auto q = [](double x) { return int64_t(std::llround(x * 32768)); };
    // At 1000 Hz each sample lasts 1 ms. The two leading quiet samples make 0.002 s of head and
    // the last one 0.001 s of tail, while 0.0032 after the peak counts as sound.
    Json th = audio::analyze(file("th.wav", pcm16({q(0.0031), q(0.0031), q(0.1), q(0.0032), q(0.0031)}, 1000)));
    EXPECT_EQ(th["head_silence"], 0.002);
    EXPECT_EQ(th["tail_silence"], 0.001);

    // Clipping counts |x| >= 0.999; opposite channels mix to silence.
    Json cl = audio::analyze(file("cl.wav", pcm16({32736, 32735, -32768, 0})));
    // 32736 / 32768 is 0.99902 and −32768 is −1, so both are counted; 32735 / 32768 is 0.99899,
    // just below.
    EXPECT_EQ(cl["clipped_samples"], 2);
    Json op = audio::analyze(file("op.wav", pcm16({20000, -20000, -5000, 5000}, 48000, 2)));
    // The left and right samples cancel in the mono mix, which is all zero; silent and the −120 dB
    // peak follow from that.
    EXPECT_EQ(op["silent"], true);
    EXPECT_EQ(op["peak_db"], -120.0);

    // Quieter than -50 dBFS everywhere: no active part.
    Json qt = audio::analyze(file("qt.wav", pcm16({30, -30, 30, -30})));
    // 30 / 32768 is about −61 dB, under the −50 dBFS floor of the threshold, so no sample is
    // active. silent stays false, unlike the all-zero mix above.
    EXPECT_EQ(qt["rms_active_db"], qt["rms_db"]);
    EXPECT_EQ(qt["head_silence"], 0.0);
    EXPECT_EQ(qt["tail_silence"], 0.0);
    EXPECT_EQ(qt["silent"], false);
}

TEST_F(Samples, BucketCountIsPartOfTheCacheKind) {
    // 2700 samples give buckets of 3 for 900 points and of 9 for 300.
    std::string p = file("b.wav", pcm16(std::vector<int64_t>(2700, 100)));
    EXPECT_EQ(audio::analyze(p, 300)["peaks"].size(), 300u);
    EXPECT_EQ(audio::analyze(p)["peaks"].size(), 900u);
    // Both records exist side by side, one per bucket count.
    EXPECT_EQ((*cache::get("analyze:300", p))["peaks"].size(), 300u);
    EXPECT_EQ((*cache::get("analyze:900", p))["peaks"].size(), 900u);
}

TEST_F(Samples, LoudnessOfAFileIsCached) {
    // 3 s of full-scale 997 Hz stereo at 24 bits. The record has lufs and true_peak at 0.0 and a
    // null lra, and the same object is cached under "loudness".
    std::string p = file("l.wav", wavgen::wav_bytes({48000, 2, 24, 3.0, 997, 1.0, 1}));
    Json want = {{"lufs", 0.0}, {"lra", nullptr}, {"true_peak", 0.0}};
    EXPECT_EQ(audio::loudness(p), want);
    EXPECT_EQ(cache::get("loudness", p), want);
}

// ---- playback ----------------------------------------------------------------------------------

TEST_F(Samples, PlaybackNeedsAConvertedCopy) {
    struct Case {
        std::string name, bytes;
        bool convert;
    } cases[] = {
        {"p16.wav", wavgen::wav_bytes({8000, 1, 16, 0.1, 440, 0.5, 1}), false},
        {"p8.wav", wavgen::wav_bytes({8000, 1, 8, 0.1, 440, 0.5, 1}), false},
        {"p24.wav", wavgen::wav_bytes({8000, 1, 24, 0.1, 440, 0.5, 1}), true},
        {"p32.wav", wavgen::wav_bytes({8000, 1, 32, 0.1, 440, 0.5, 1}), true},
        {"bad.wav", "not a wav", true},
        {"p16.aif", wavgen::aiff_bytes({8000, 1, 16, 0.1, 440, 0.5, 1}), true},
        {"p.mp3", "ID3", false},
    };
    // needs_transcode is false for 8- and 16-bit WAV and for mp3, and true for deeper WAV, for
    // AIFF and for a WAV that cannot be parsed.
    for (const Case& c : cases) EXPECT_EQ(audio::needs_transcode(file(c.name, c.bytes)), c.convert) << c.name;
}

TEST_F(Samples, PlayableCopyIsA16BitWav) {
    // 24-bit stereo: full scale, a negative value, and one between two 16-bit steps.
    std::vector<int64_t> v = {8388607, -8388608, -4194304, 4194560, 1000, -1000};
    std::string p = file("pl.wav", formats::wav_pcm_bytes(v, 44100, 2, 24));
    // 8388607 / 8388608 × 32767 is 32766.996, written as 32766; −4194304 is −0.5, giving −16383.5
    // and then −16383.
    std::string out = audio::playable_wav(p);
    // Six samples of 2 bytes follow the 44-byte header.
    ASSERT_EQ(out.size(), 44u + 12u);
    // Byte rate 44100 × 4 and block align 4, for 2 channels of 2 bytes.
    std::string header = "RIFF" + le(48, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) + le(2, 2) + le(44100, 4) +
                         le(44100 * 4, 4) + le(4, 2) + le(16, 2) + "data" + le(12, 4);
    EXPECT_EQ(out.substr(0, 44), header);
    // Encodes a signed 16-bit value little-endian.
    auto s16 = [](int v) { return le(uint16_t(int16_t(v)), 2); };
    // x × 32767, truncated toward zero.
    EXPECT_EQ(out.substr(44), s16(32766) + s16(-32767) + s16(-16383) + s16(16384) + s16(3) + s16(-3));

    // Header fields that would wrap (a rate of 2^32, 32768 channels) give no copy.
    struct Odd {
        uint16_t channels, exponent;
    } odd[] = {{1, 0x401F}, {32768, 0x400B}};
    // Exponent 0x401F with mantissa 0x8000… is 2^32 Hz, and 0x400B is 4096 Hz, here paired with
    // 32768 channels.
    for (const Odd& o : odd) {
        // The SSND body is 8 zero bytes of offset and block size, then one frame of 2 bytes per
        // channel.
        std::string a = file("odd" + std::to_string(o.channels) + ".aif",
                             wavgen::form_aiff({{"COMM", wavgen::comm_body(o.channels, 1, 16, o.exponent, 0x8000000000000000ull)},
                                                {"SSND", be(0, 8) + std::string(2 * o.channels, '\1')}}));
        // The copy is refused with ReadError rather than built with a wrapped header.
        EXPECT_THROW(audio::playable_wav(a), audio::ReadError) << o.channels;
    }
}
