// sonderal-cli as a pipeline would use it: JSON lines out, Spanish errors and exit codes.
#include <gtest/gtest.h>

#include "support/testenv.hpp"
#include "support/wavgen.hpp"
#include "util/json.hpp"
#include "util/proc.hpp"
#include "util/text.hpp"

namespace {
// Runs the built sonderal-cli under env with HOME set to the test's folder, so its settings, cache
// and log stay out of the real home.
proc::Result cli(const std::vector<std::string>& args, const std::string& home) {
    std::vector<std::string> argv = {"env", "HOME=" + home, std::string(SONDERAL_BIN_DIR) + "/sonderal-cli"};
    argv.insert(argv.end(), args.begin(), args.end());
    return proc::run(argv);
}
}  // namespace

TEST(Cli, ProbeAndScan) {
    testenv::TempDir d;
    wavgen::Spec s;
    wavgen::write_wav(d.sub("o/x_01.wav"), s);
    // The localized take is made longer than the original, and the scan below must mark its
    // duration as failing.
    s.seconds = 1.2;
    wavgen::write_wav(d.sub("l/x_01.es.wav"), s);

    // The probe prints one JSON line for each path. A file that cannot be opened still exits 0 and
    // gets an error line in place of its data.
    auto probe = cli({"probe", d.sub("o/x_01.wav"), d.sub("missing.wav")}, d.path);
    ASSERT_EQ(probe.status, 0) << probe.err;
    auto lines = text::split(text::strip(probe.out), "\n");
    ASSERT_EQ(lines.size(), 2u);
    Json first = Json::parse(lines[0]);
    // The first key of each probe object must be path.
    EXPECT_EQ(first.begin().key(), "path");
    EXPECT_EQ(first["frames"], 48000);
    EXPECT_EQ(Json::parse(lines[1])["error"], "no se pudo abrir");

    // --sub names the mark between base name and extension on the localized side, so x_01.es.wav
    // pairs with x_01.wav.
    auto scan = cli({"scan", d.sub("o"), d.sub("l"), "--sub", ".es"}, d.path);
    ASSERT_EQ(scan.status, 0) << scan.err;
    Json ans = Json::parse(scan.out);
    ASSERT_EQ(ans["rows"].size(), 1u);
    EXPECT_EQ(ans["rows"][0]["target"], "x_01.es.wav");
    EXPECT_EQ(ans["rows"][0]["dur_status"], "fail");
    EXPECT_EQ(ans["summary"]["dur_fail"], 1);
}

TEST(Cli, FailuresSayWhyInSpanish) {
    testenv::TempDir d;
    struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{}, 2, "uso: sonderal-cli"},
        {{"nada"}, 2, "comando desconocido: nada"},
        {{"scan", d.path}, 2, "uso: sonderal-cli scan"},
        {{"scan", d.path, d.path, "--bogus", "1"}, 2, "opción desconocida: --bogus"},
        {{"scan", d.sub("no"), d.path}, 1, "no existe la carpeta " + d.sub("no")},
        {{"scan", d.path, d.path, "--sub", ""}, 1, "Original y Localizado apuntan a la misma carpeta"},
    };
    // Usage mistakes must exit 2 and problems with folders must exit 1. Each case must print its
    // message on stderr and nothing at all on stdout.
    for (auto& c : cases) {
        auto r = cli(c.args, d.path);
        EXPECT_EQ(r.status, c.status) << r.err;
        // The message only has to appear somewhere in stderr, so text before or after it is
        // allowed.
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
}
