// sonderal-cli's script commands: read rows, the index, lookups, text and tolerance helpers.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/testenv.hpp"
#include "util/json.hpp"
#include "util/proc.hpp"
#include "util/text.hpp"

namespace {

// Runs sonderal-cli with HOME pointed at the test folder, keeping index caches and settings inside
// it.
proc::Result cli(const std::vector<std::string>& args, const std::string& home) {
    std::vector<std::string> argv = {"env", "HOME=" + home, std::string(SONDERAL_BIN_DIR) + "/sonderal-cli"};
    argv.insert(argv.end(), args.begin(), args.end());
    return proc::run(argv);
}

// SONDERAL_TESTS_DIR is joined by literal concatenation, so it must be a string literal.
std::string fx(const std::string& name) { return SONDERAL_TESTS_DIR "/fixtures/scripts/" + name; }

}  // namespace

TEST(CliScripts, ScriptIndexAndFind) {
    testenv::TempDir d;
    // script reads one document and prints its kind and its rows, each with loc, n and cells.
    auto ok = cli({"script", fx("tablas.docx")}, d.path);
    ASSERT_EQ(ok.status, 0) << ok.err;
    Json j = Json::parse(ok.out);
    EXPECT_EQ(j["kind"], "docx");
    EXPECT_EQ(j["rows"][0], Json::parse(R"({"loc":"texto","n":1,"cells":["Guion de prueba"]})"));

    // A spreadsheet without shared text exits 1 but still prints JSON, with kind null and an error
    // that mentions it.
    auto bad = cli({"script", fx("sin_sst.xlsx")}, d.path);
    EXPECT_EQ(bad.status, 1);
    Json b = Json::parse(bad.out);
    EXPECT_EQ(b["kind"], nullptr);
    EXPECT_NE(b["error"].get<std::string>().find("texto compartido"), std::string::npos) << bad.out;

    std::string folder = d.sub("guiones");
    std::filesystem::create_directories(folder);
    // The folder gets two readable documents and one file that is not a zip despite its .docx
    // name.
    for (const char* f : {"openpyxl.xlsx", "tablas.docx", "no_es_zip.docx"})
        std::filesystem::copy(fx(f), folder + "/" + f);
    auto idx = cli({"index", folder}, d.path);
    ASSERT_EQ(idx.status, 0) << idx.err;
    Json i = Json::parse(idx.out);
    // This keeps the first answer so the --force rebuild can be checked against it.
    Json first = i;
    // sig must be exactly 40 characters long.
    EXPECT_EQ(i["sig"].get<std::string>().size(), 40u);
    ASSERT_EQ(i["docs"].size(), 3u);
    // The docs here follow file name order, so the non-zip comes first and has a null kind.
    EXPECT_EQ(i["docs"][0]["kind"], nullptr);  // no_es_zip.docx
    EXPECT_EQ(i["docs"][1]["roles"]["Guion"]["file_col"], 0);
    // rows is the total count across the readable documents.
    EXPECT_EQ(i["rows"], 15);
    EXPECT_EQ(i["skipped_legacy"], Json::array());
    EXPECT_TRUE(i["elapsed_ms"].is_number_integer());
    auto again = cli({"index", folder, "--force"}, d.path);
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(Json::parse(again.out)["docs"], first["docs"]);

    // find prints one JSON line for each name, in the order given. A name with no hits still gets
    // a line, with an empty hits array.
    auto found = cli({"find", folder, "Hero_001", "nada_que_ver"}, d.path);
    ASSERT_EQ(found.status, 0) << found.err;
    auto lines = text::split(text::strip(found.out), "\n");
    ASSERT_EQ(lines.size(), 2u);
    Json hero = Json::parse(lines[0]);
    EXPECT_EQ(hero["name"], "Hero_001");
    ASSERT_EQ(hero["hits"].size(), 2u);
    EXPECT_EQ(hero["hits"][0]["doc"], "openpyxl.xlsx");  // the spreadsheet first
    EXPECT_EQ(hero["docs"][1]["name"], "tablas.docx");
    EXPECT_EQ(Json::parse(lines[1])["hits"], Json::array());
}

TEST(CliScripts, TextLangTolerance) {
    testenv::TempDir d;
    struct {
        std::vector<std::string> args;
        // Each case compares the whole answer with ==, so a missing key, an extra key or any other
        // value fails.
        Json want;
    } cases[] = {
        {{"text", "vamos a la casa de mi abuela ahora", "vamos a casa de tu abuela ya"},
         Json::parse(R"({"similarity":0.6666666666666666,"wer":0.375,"diff":[{"op":"eq","text":"vamos a"},{"op":"falta","text":"la"},
            {"op":"eq","text":"casa de"},{"op":"cambia","text":"mi","by":"tu"},{"op":"eq","text":"abuela"},
            {"op":"cambia","text":"ahora","by":"ya"}]})")},
        {{"lang", "the cat is on the mat"}, Json{{"lang", "en"}}},
        {{"lang", "el perro", "y la gata"}, Json{{"lang", "es"}}},
        {{"tolerance", "LIP"}, Json::parse(R"({"kind":"pct","max":2.0,"warn":1.2,"raw":"LIP","cat":"lip"})")},
        {{"tolerance", "12 fr", "--fps", "25"}, Json::parse(R"({"kind":"sec","max":0.48,"warn":0.288,"raw":"12 fr","cat":null})")},
        {{"tolerance", "3."}, Json()},
    };
    // In the text case, 3 edits (one missing word and two changed words) over 8 reference words
    // give wer 0.375. The 5 shared words × 2 over 15 words in all give 0.666…. For tolerance, 12
    // frames at 25 fps is 0.48 s, and warn is 0.6 of max in both cases, e.g. 1.2 = 0.6 × 2.0. "3."
    // answers JSON null with exit 0.
    for (auto& c : cases) {
        auto r = cli(c.args, d.path);
        ASSERT_EQ(r.status, 0) << c.args[0] << ": " << r.err;
        EXPECT_EQ(Json::parse(r.out), c.want) << r.out;
    }
    // A missing argument, or an fps that is not a number, must exit 2 and print nothing on stdout.
    for (std::vector<std::string> args : {std::vector<std::string>{"script"}, {"find", d.path}, {"text", "a"},
                                          {"lang"}, {"tolerance", "3", "--fps", "x"}, {"index"}}) {
        auto r = cli(args, d.path);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_EQ(r.out, "");
    }
}
