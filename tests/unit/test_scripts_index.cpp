// Script readers and the script index: listing, read rows of each kind, keys,
// column roles, the cache file, broken documents, find, context.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/scripts_index.hpp"
#include "formats/zip.hpp"
#include "support/testenv.hpp"
#include "util/fs.hpp"
#include "util/numfmt.hpp"

namespace si = scripts_index;
namespace stdfs = std::filesystem;
using Cells = std::vector<std::string>;

namespace {

// Path of a fixture under the folder that the SONDERAL_TESTS_DIR macro names.
std::string fx(const std::string& name) { return SONDERAL_TESTS_DIR "/fixtures/" + name; }

// Creates the parent folders, then writes data in binary mode. The one-byte default suits tests
// that need only the name.
void put_file(const std::string& path, const std::string& data = "x") {
    fsu::make_dirs(fsu::dirname(path));
    std::ofstream(path, std::ios::binary) << data;
}

void copy_in(const std::string& from, const std::string& to) {
    fsu::make_dirs(fsu::dirname(to));
    // Recursive, so a package folder such as a .numbers bundle is copied whole.
    stdfs::copy(from, to, stdfs::copy_options::recursive);
}

// Gzip-compresses data in a single call. 15 + 16 window bits ask zlib for a gzip wrapper, and the
// buffer of deflateBound plus 32 spare bytes lets Z_FINISH complete in one deflate.
std::string gz(const std::string& data) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, data.size()) + 32, '\0');
    z.next_in = (Bytef*)data.data();
    z.avail_in = (uInt)data.size();
    z.next_out = (Bytef*)out.data();
    z.avail_out = (uInt)out.size();
    deflate(&z, Z_FINISH);
    // Keeps only the bytes actually produced.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// 15 + 32 window bits let inflate accept a gzip or a zlib header. The loop continues only while
// inflate returns Z_OK, so it ends at the end of the first stream or on any error, and returns
// what was produced up to then.
std::string gunzip(const std::string& data) {
    z_stream z{};
    inflateInit2(&z, 15 + 32);
    z.next_in = (Bytef*)data.data();
    z.avail_in = (uInt)data.size();
    std::string out;
    char buf[65536];
    int rc;
    do {
        z.next_out = (Bytef*)buf;
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    } while (rc == Z_OK);
    inflateEnd(&z);
    return out;
}

// A minimal workbook of inline-string sheets, written with libzip.
std::string sheet_xml(const std::vector<Cells>& rows) {
    std::string x = "<?xml version=\"1.0\"?><worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
    for (size_t r = 0; r < rows.size(); ++r) {
        x += "<row r=\"" + std::to_string(r + 1) + "\">";
        // Cells are lettered 'A' onward with one character, so a row holds at most 26 cells. Every
        // cell is an inline string, so no shared-string table is needed.
        for (size_t c = 0; c < rows[r].size(); ++c)
            x += "<c r=\"" + std::string(1, char('A' + c)) + std::to_string(r + 1) + "\" t=\"inlineStr\"><is><t>" +
                 rows[r][c] + "</t></is></c>";
        x += "</row>";
    }
    return x + "</sheetData></worksheet>";
}

// Sheet i gets sheets[i].first as its name, sheetId i + 1 and relationship rId{i + 1}, and is
// stored in xl/worksheets/sheet{i + 1}.xml. The workbook part and both relationship parts link it
// all together.
void write_xlsx(const std::string& path, const std::vector<std::pair<std::string, std::string>>& sheets) {
    const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    std::vector<std::pair<std::string, std::string>> parts;
    std::string wb = "<?xml version=\"1.0\"?><workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" xmlns:r=\"" +
                     rel + "\"><sheets>";
    std::string rels = "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    for (size_t i = 0; i < sheets.size(); ++i) {
        std::string n = std::to_string(i + 1);
        wb += "<sheet name=\"" + sheets[i].first + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
        rels += "<Relationship Id=\"rId" + n + "\" Type=\"" + rel + "/worksheet\" Target=\"worksheets/sheet" + n + ".xml\"/>";
        parts.emplace_back("xl/worksheets/sheet" + n + ".xml", sheets[i].second);
    }
    parts.emplace_back("xl/workbook.xml", wb + "</sheets></workbook>");
    parts.emplace_back("xl/_rels/workbook.xml.rels", rels + "</Relationships>");
    parts.emplace_back("_rels/.rels",
                       "<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                       "<Relationship Id=\"rId1\" Type=\"" + rel + "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>");
    fsu::make_dirs(fsu::dirname(path));
    int err = 0;
    // ZIP_TRUNCATE replaces any earlier file at path.
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    ASSERT_NE(z, nullptr);
    for (auto& [name, data] : parts) {
        // With 0 as the last argument libzip does not free the buffer, and it reads the data at
        // zip_close, so parts must stay alive until the close.
        zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
        ASSERT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE), 0);
    }
    // A nonzero result means the archive was not written.
    ASSERT_EQ(zip_close(z), 0);
}

using Got = std::vector<std::tuple<std::string, int64_t, Cells>>;
// Flattens rows to (location, row number, cells) tuples, so whole results compare in one check.
Got got(const std::vector<si::ReadRow>& rows) {
    Got out;
    for (auto& r : rows) out.emplace_back(r.loc, r.n, r.cells);
    return out;
}

si::ReadRow row(const std::string& loc, int64_t n, Cells cells) { return si::ReadRow{loc, n, std::move(cells)}; }

// Sets a file's modification time back to `st`'s.
void keep_mtime(const std::string& path, const struct stat& st) {
    // Both the access time and the modification time come from st, so after a rewrite the file's
    // time looks untouched.
    struct timespec ts[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

}  // namespace

// ---- listing ----------------------------------------------------------------

TEST(ScriptsList, DocumentsLockFilesOwnExportsAndLegacyNames) {
    // list_docs keeps .xlsx, .xlsm, .docx and .numbers in any case and sorts by path bytes, so
    // Guion.XLSX comes before Guion.numbers. It skips names starting with "~$" or ".", hidden
    // folders, other extensions, and sonderal.xlsx, historial.xlsx, Revision-0312.xlsx and
    // Pendientes.docx. A .numbers folder counts as one document and is not entered, and the
    // symlink to a folder is not followed.
    testenv::TempDir d;
    for (const char* name : {"~$guion.xlsx", ".guion.xlsx", "Revision-0312.xlsx", "sonderal.xlsx", "historial.xlsx",
                             "Pendientes.docx", "Guion.XLSX", "final.xlsm", "notas.txt", "viejo.xls", "viejo.DOC",
                             "sub/viejo.xls", "sub/b.docx", ".oculta/c.docx", "Guion.numbers/Index.zip",
                             "Guion.numbers/dentro.xlsx", "sub/honda/c.numbers", ".xlsx"})
        put_file(d.sub(name));
    fsu::make_dirs(d.sub("fuera"));
    put_file(d.sub("fuera/enlazado.docx"));
    stdfs::create_directory_symlink(d.sub("fuera"), d.sub("enlace"));
    // An unreadable listing of `fuera` would be skipped, not fatal; it is listed here.
    EXPECT_EQ(si::list_docs(d.path),
              (Cells{d.sub("Guion.XLSX"), d.sub("Guion.numbers"), d.sub("final.xlsm"), d.sub("fuera/enlazado.docx"),
                     d.sub("sub/b.docx"), d.sub("sub/honda/c.numbers")}));
    Cells legacy = si::legacy_names(d.path);
    std::sort(legacy.begin(), legacy.end());
    // Legacy .xls and .doc names come back bare with their case kept. They are sorted here before
    // comparing, and viejo.xls, present at the top and in sub, appears once.
    EXPECT_EQ(legacy, (Cells{"viejo.DOC", "viejo.xls"}));

    // An empty path, a missing folder and a file path give no documents.
    EXPECT_TRUE(si::list_docs("").empty());
    EXPECT_TRUE(si::list_docs(d.sub("no-existe")).empty());
    EXPECT_TRUE(si::list_docs(d.sub("final.xlsm")).empty());
    // A name that is only an extension has none; otherwise the last extension comes back
    // lower-cased.
    EXPECT_EQ(si::extension(".numbers"), "");
    EXPECT_EQ(si::extension("a.b.NUMBERS"), ".numbers");
}

// ---- read rows ---------------------------------------------------------------

TEST(ScriptsRead, RowsOfEachKind) {
    // _read_doc returns the kind and every non-blank row with its own row number, and an .xlsm
    // reads as xlsx. Each row is padded to its sheet's width, so row 2 carries two empty cells,
    // and numbers come back as text.
    auto [kind, rows] = si::_read_doc(fx("scripts/filas.xlsm"));
    EXPECT_EQ(kind, "xlsx");
    // Rows 3 and 4 are blank or absent; the sheet of blank rows gives nothing.
    EXPECT_EQ(got(rows), (Got{{"Guion", 1, {"Archivo", "", "Texto"}},
                              {"Guion", 2, {"a_001.wav", "", ""}},
                              {"Guion", 5, {"", "5", ""}},
                              {"Guion", 6, {"6", "7", ""}},
                              {"Prefijos", 2, {"", "prefijo"}}}));

    // Paragraphs come under "texto", numbered in document order; blank paragraphs are skipped but
    // still counted, and tabs and line breaks stay inside the cell. Each table becomes "tabla N"
    // rows. A horizontally merged cell repeats its text, and a cell continuing a vertical merge is
    // empty.
    auto docx = si::_read_doc(fx("scripts/tablas.docx"));
    EXPECT_EQ(docx.first, "docx");
    EXPECT_EQ(got(docx.second), (Got{{"texto", 1, {"Guion de prueba"}},
                                     {"texto", 3, {"Hero_001.wav\tHola\nsegunda línea"}},
                                     {"texto", 5, {"fin"}},
                                     {"texto", 6, {"después de la tabla"}},
                                     {"tabla 1", 1, {"Archivo", "Texto", "Tol"}},
                                     {"tabla 1", 2, {"a_001.wav", "ancha", "ancha"}},
                                     {"tabla 1", 3, {"uno\ndos", "\n", ""}},
                                     {"tabla 2", 1, {"vertical", "b1"}},
                                     {"tabla 2", 2, {"", "b2"}}}));

    // One table in a sheet: the sheet's name; two: "sheet · table". The blank row 3 is dropped.
    for (const char* f : {"numbers/derived-two-tables-one-sheet.numbers", "numbers/derived-package.numbers"}) {
        auto num = si::_read_doc(fx(f));
        EXPECT_EQ(num.first, "numbers");
        Cells locs;
        std::vector<int64_t> ns;
        for (auto& r : num.second) {
            if (locs.empty() || locs.back() != r.loc) locs.push_back(r.loc);
            if (r.loc == "Deliveries") {
                ns.push_back(r.n);
                EXPECT_EQ(r.cells.size(), 5u) << "row " << r.n;  // the table's width
            }
        }
        if (std::string(f).find("two-tables") != std::string::npos) {
            EXPECT_EQ(locs, (Cells{"Deliveries", "Codes · Table 1", "Codes · Rates"}));
        }
        // Row 3 is blank and dropped, leaving numbers 1, 2, 4, 5 and 6 in the Deliveries table of
        // both fixtures.
        EXPECT_EQ(ns, (std::vector<int64_t>{1, 2, 4, 5, 6})) << f;
    }

    // Anything that is not a workbook or a Numbers document goes to the DOCX reader.
    EXPECT_THROW(si::_read_doc(fx("scripts/no_es_zip.xlsx")), formats::ReadError);
    si::DocRead bad = si::read_doc(fx("scripts/libro_con_nombre.docx"));
    EXPECT_FALSE(bad.kind);
    ASSERT_TRUE(bad.error);
    EXPECT_EQ(bad.error->rfind("documento ilegible: ", 0), 0u) << *bad.error;
}

// 600 two-cell rows in Uno and 500 one-cell rows in Dos give the sheets different bytes per row,
// so the first sheet's own rate has to correct the estimate.
TEST(ScriptsRead, XlsxProgressEstimatesFromSheetSizes) {
    testenv::TempDir d;
    std::vector<Cells> uno, dos;
    for (int i = 1; i <= 600; ++i) uno.push_back({"uno_" + std::to_string(i) + ".wav", "una línea de texto"});
    for (int i = 1; i <= 500; ++i) dos.push_back({"dos_" + std::to_string(i) + ".wav"});
    std::string x1 = sheet_xml(uno), x2 = sheet_xml(dos);
    write_xlsx(d.sub("p.xlsx"), {{"Uno", x1}, {"Dos", x2}});

    struct Call {
        int64_t done, total;
        std::string phase;
        bool operator==(const Call&) const = default;
    };
    std::vector<Call> calls;
    Progress p = [&](int64_t done, int64_t total, std::optional<std::string> phase) {
        calls.push_back({done, total, phase.value_or("(igual)")});
    };
    // Reports come every 400 rows, named after the file and the sheet being read, and once more at
    // the end.
    auto rows = si::_read_xlsx(d.sub("p.xlsx"), p);
    EXPECT_EQ(rows.size(), 1100u);
    // Before the first sheet ends there is no estimate; after it, bytes per row are
    // the mean of 200 and the first sheet's own.
    double w1 = double(x1.size()), w2 = double(x2.size());
    double per_row = (200.0 + w1 / 600) / 2;
    // Bytes taken as read at row 800: all of Uno, plus Dos's first 200 rows at the estimated rate,
    // capped at Dos's size.
    double advance = w1 + std::min(w2, 200 * per_row);
    // The bytes left, divided by the per-row estimate, added to the 800 rows done.
    auto est = int64_t(800 + std::max(0.0, w1 + w2 - advance) / per_row);
    // The estimate is kept above the rows done, at least 801. The last call has done equal to
    // total and names only the file.
    EXPECT_EQ(calls, (std::vector<Call>{{400, 0, "leyendo p.xlsx · Uno"},
                                        {800, std::max<int64_t>(est, 801), "leyendo p.xlsx · Dos"},
                                        {1100, 1100, "leyendo p.xlsx"}}));
}

// row_keys lower-cases file-like tokens and keeps only the last path segment. It adds the stem
// beside a name that has an audio extension. A non-ASCII character ends a token, as in "Añejo",
// and repeats and tokens too short are dropped.
TEST(ScriptsRead, KeysOfTokens) {
    struct {
        std::string cell;
        Cells keys;
    } cases[] = {
        {"Hero_001.WAV", {"hero_001.wav", "hero_001"}},
        {"A1.wav", {"a1.wav"}},
        {"hello", {}},
        {"12345", {}},
        {"123456", {"123456"}},
        {"Añejo_01.wav", {"ejo_01.wav", "ejo_01"}},
        {"chars/hero/vo_001.wav", {"vo_001.wav", "vo_001"}},
        {"take-12. Fin", {"take-12"}},      // a dot without a token character after it ends the token
        {"x_1.wav x_1.wav | n.o.p.q", {"x_1.wav", "n.o.p.q"}},  // no repeats; "x_1" is under 5
    };
    for (auto& c : cases) EXPECT_EQ(si::row_keys({c.cell}), c.keys) << c.cell;
    // Cells are joined with " | ": no token spans two cells.
    EXPECT_EQ(si::row_keys({"clip_0", "1.wav"}), (Cells{"clip_0"}));
    // One trailing newline after the audio extension is tolerated; two are not.
    EXPECT_TRUE(si::has_audio_suffix("a.FLAC\n"));
    EXPECT_FALSE(si::has_audio_suffix("a.wav\n\n"));
}

// ---- roles -------------------------------------------------------------------

TEST(ScriptsRoles, ColumnGuesses) {
    // A header row and ten body rows. fill is the share of non-empty cells, fileish the share of
    // file names, and avg_words the mean number of words over the filled cells; each column's role
    // follows from these.
    std::vector<si::ReadRow> rows = {row("Guion", 1, {"Archivo", "Texto", "Personaje", "Notas", "Lip sync", "Cosa"})};
    const Cells names = {"Héroe", "Villano"};
    const Cells tols = {"3%", "0,4s", "±3", "12 fr", "5"};
    for (int i = 0; i < 10; ++i)
        rows.push_back(row("Guion", i + 2,
                           {"hero_" + std::to_string(i) + ".wav", "el perro y la gata de la casa", names[i % 2],
                            tols[i % 5], "", i < 9 ? "uno dos" : ""}));
    rows.push_back(row("Otra", 1, {"x_001.wav", "solo una fila con texto"}));
    si::Roles roles = si::_roles(rows);
    ASSERT_EQ(roles.size(), 2u);
    EXPECT_EQ(roles[0].first, "Guion");
    const si::SheetRoles& g = roles[0].second;
    Json cols = Json::array();
    for (auto& c : g.cols) cols.push_back(si::to_json(c));
    // Notas averages 1.2 words because "12 fr" has two words in 2 of its 10 cells. The empty Lip
    // sync column is "vacía" and has no avg_words field.
    EXPECT_EQ(cols, Json::parse(R"([
        {"i":0,"header":"Archivo","role":"archivo","lang":"?","fill":1.0,"fileish":1.0,"avg_words":1.0},
        {"i":1,"header":"Texto","role":"texto","lang":"es","fill":1.0,"fileish":0.0,"avg_words":8.0},
        {"i":2,"header":"Personaje","role":"etiqueta","lang":"?","fill":1.0,"fileish":0.0,"avg_words":1.0},
        {"i":3,"header":"Notas","role":"tolerancia?","lang":"?","fill":1.0,"fileish":0.0,"avg_words":1.2},
        {"i":4,"header":"Lip sync","role":"vacía","lang":"?","fill":0.0,"fileish":0.0},
        {"i":5,"header":"Cosa","role":"etiqueta","lang":"?","fill":0.9,"fileish":0.0,"avg_words":2.0}])"));
    EXPECT_EQ(g.file_col, 0);
    EXPECT_EQ(g.text_cols, (std::vector<int>{1}));
    EXPECT_EQ(g.tol_col, 4);  // the header decides, even over an empty column
    // The header is the first row's cells as read.
    EXPECT_EQ(g.header, rows[0].cells);
    // A single-row sheet is its own header and body.
    const si::SheetRoles& o = roles[1].second;
    EXPECT_EQ(o.cols[0].role, "archivo");
    EXPECT_EQ(o.cols[1].role, "texto");
    EXPECT_EQ(o.file_col, 0);
    EXPECT_EQ(si::to_json(roles)["Otra"]["cols"][0]["fill"], 1.0);

    // Unicode white space trims cells and separates words.
    std::vector<si::ReadRow> u = {row("U", 1, {"Margen", "Texto"})};
    for (int i = 0; i < 4; ++i) u.push_back(row("U", i + 2, {"\u00a03%\u3000", "uno\u3000dos\u00a0tres"}));
    si::SheetRoles ur = si::_roles(u)[0].second;
    EXPECT_EQ(ur.cols[0].role, "tolerancia?");
    EXPECT_EQ(ur.cols[0].avg_words, 1.0);
    EXPECT_EQ(ur.cols[1].avg_words, 3.0);

    // The role is decided on the exact shares, the fields are rounded: 49 words over
    // 20 cells show as 2.5 but are no text; 121 file names in 201 cells show as 0.6
    // but make a file column.
    std::vector<si::ReadRow> edge = {row("E", 1, {"Tipo", "Clip"})};
    // In column 0, 9 cells of three words and 11 of two give 49 / 20 = 2.45, shown as 2.5. In
    // column 1, 121 file names in 201 cells give 0.602, shown as 0.6.
    for (int i = 0; i < 201; ++i)
        edge.push_back(row("E", i + 2, {i < 20 ? (i < 9 ? "a b c" : "d e") : "",
                                        i < 121 ? "clip_" + std::to_string(i) + ".wav" : "x"}));
    si::SheetRoles er = si::_roles(edge)[0].second;
    EXPECT_EQ(er.cols[0].avg_words, 2.5);
    EXPECT_EQ(er.cols[0].role, "etiqueta");
    EXPECT_EQ(er.cols[1].fileish, 0.6);
    EXPECT_EQ(er.cols[1].role, "archivo");
}

// Builds 20 body rows. The first column always holds file names; the second holds file names in
// its first file_like_in_second rows, or in all rows when both_files is set.
TEST(ScriptsRoles, FileAndToleranceColumnChoice) {
    auto cols_for = [](const Cells& header, int file_like_in_second, bool both_files) {
        std::vector<si::ReadRow> rows = {row("H", 1, header)};
        for (int i = 0; i < 20; ++i) {
            std::string a = "linea_" + std::to_string(i) + ".wav";
            std::string b = both_files || i < file_like_in_second ? "vo_" + std::to_string(i) + ".wav" : "x";
            rows.push_back(row("H", i + 2, {a, b}));
        }
        return si::_roles(rows)[0].second;
    };
    // "Audio ID" with 35 % file-like cells wins by its header; at 25 % the best file column does.
    EXPECT_EQ(cols_for({"Name", "Audio ID"}, 7, false).file_col, 1);
    EXPECT_EQ(cols_for({"Name", "Audio ID"}, 5, false).file_col, 0);
    // The header words are tried in their order before the columns.
    EXPECT_EQ(cols_for({"Take", "Filename"}, 0, true).file_col, 1);

    auto guess = [](const std::string& header, const std::string& role, double fileish, double fill) {
        si::ColGuess g;
        g.header = header;
        g.role = role;
        g.fileish = fileish;
        g.fill = fill;
        return g;
    };
    // Only b and c have the "archivo" role, and they tie on fileish 0.7, so fill decides.
    std::vector<si::ColGuess> cols = {guess("a", "otro", 0.55, 1), guess("b", "archivo", 0.7, 0.5),
                                      guess("c", "archivo", 0.7, 0.9), guess("Tipo", "otro", 0, 1)};
    for (int i = 0; i < 4; ++i) cols[i].i = i;
    EXPECT_EQ(si::_pick_file(cols), 2);  // greatest fileish, then fill
    EXPECT_EQ(si::_pick_tol(cols), 3);   // "tipo" is a tolerance word
    cols[1].role = cols[2].role = "otro";
    EXPECT_EQ(si::_pick_file(cols), 1);  // no "archivo": greatest fileish, leftmost on a tie
    cols[1].fileish = cols[2].fileish = 0.5;
    cols[0].fileish = 0.5;
    EXPECT_EQ(si::_pick_file(cols), std::nullopt);  // not above 0.5
    // Without the "tipo" header or a "tolerancia?" role no tolerance column is picked; giving c
    // that role picks it.
    cols[3].header = "Notas";
    EXPECT_EQ(si::_pick_tol(cols), std::nullopt);
    cols[2].role = "tolerancia?";
    EXPECT_EQ(si::_pick_tol(cols), 2);
}

// ---- build and the cache file -----------------------------------------------

TEST(ScriptsIndex, CacheFileRoundTripAndSignature) {
    // build reads the folder's documents and writes a gzip cache file under the data folder for
    // the normalised absolute folder. Later builds return that cache while the documents'
    // signature still matches.
    testenv::TempHome home;
    testenv::TempDir d;
    std::string folder = d.sub("guiones");
    copy_in(fx("scripts/openpyxl.xlsx"), folder + "/uno.xlsx");
    copy_in(fx("scripts/tablas.docx"), folder + "/dos.docx");
    put_file(folder + "/viejo.doc");

    si::Index a = si::build(folder);
    // The signature has 40 characters. .doc files are not read; they are only listed in
    // skipped_legacy.
    EXPECT_EQ(a.sig.size(), 40u);
    EXPECT_EQ(a.skipped_legacy, (Cells{"viejo.doc"}));
    std::string cache = si::_cache_path(folder);
    EXPECT_EQ(fsu::dirname(cache), fsu::data_dir());
    EXPECT_EQ(si::_cache_path(d.path + "/./x/../guiones/"), cache);  // absolute and normalised
    ASSERT_TRUE(fsu::exists(cache));

    // The file: ASCII-escaped JSON with its keys in order.
    std::string text = gunzip(*fsu::read_file(cache));
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return (unsigned char)c < 0x80; }));
    EXPECT_NE(text.find("Traducci\\u00f3n"), std::string::npos);
    Json j = Json::parse(text);
    Cells keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (Cells{"sig", "folder", "docs", "rows", "keys", "skipped_legacy"}));
    // Keys map to row ids counted across all documents.
    EXPECT_EQ(j["keys"]["hero_001"], Json::parse("[1, 10]"));  // dos.docx comes first

    // Compares two indexes field by field: it looks each key of x up in y, then checks that the
    // key names keep their order.
    auto same = [](const si::Index& x, const si::Index& y) {
        EXPECT_EQ(x.sig, y.sig);
        ASSERT_EQ(x.docs.size(), y.docs.size());
        for (size_t i = 0; i < x.docs.size(); ++i) EXPECT_EQ(si::to_json(x.docs[i]).dump(), si::to_json(y.docs[i]).dump());
        ASSERT_EQ(x.rows.size(), y.rows.size());
        for (size_t i = 0; i < x.rows.size(); ++i) {
            EXPECT_EQ(x.rows[i].doc, y.rows[i].doc);
            EXPECT_EQ(x.rows[i].loc, y.rows[i].loc);
            EXPECT_EQ(x.rows[i].n, y.rows[i].n);
            EXPECT_EQ(x.rows[i].cells, y.rows[i].cells);
        }
        for (size_t k = 0; k < x.keys.size(); ++k) {
            const auto* ids = y.keys.find(x.keys.names[k]);
            ASSERT_NE(ids, nullptr);
            EXPECT_EQ(*ids, x.keys.ids[k]);
        }
        EXPECT_EQ(x.keys.names, y.keys.names);
    };

    // Unchanged documents: the cache file is the index (locations keep their order).
    si::Index b = si::build(folder);
    same(a, b);
    // The first document, dos.docx, has three locations, and its text comes first.
    ASSERT_EQ(b.docs[0].roles.size(), 3u);
    EXPECT_EQ(b.docs[0].roles[0].first, "texto");

    // Same size and time, other bytes: still the cache, no document is read.
    std::string docx = folder + "/dos.docx";
    struct stat st;
    ASSERT_EQ(::stat(docx.c_str(), &st), 0);
    std::string good = *fsu::read_file(docx);
    put_file(docx, std::string(good.size(), 'z'));
    keep_mtime(docx, st);
    EXPECT_EQ(si::build(folder).docs[0].kind, "docx");
    // force always reads.
    si::Index forced = si::build(folder, true);
    EXPECT_FALSE(forced.docs[0].kind);
    EXPECT_EQ(si::build(folder).docs[0].kind, std::nullopt);  // and rewrote the file
    // Touching a document rebuilds.
    put_file(docx, good);
    si::Index touched = si::build(folder);
    EXPECT_NE(touched.sig, a.sig);
    EXPECT_EQ(touched.docs[0].kind, "docx");

    // A damaged file counts as absent and is rebuilt over.
    std::string valid = gunzip(*fsu::read_file(cache));
    Json wrong_rid = Json::parse(valid);
    wrong_rid["keys"]["hero_001"] = {999999};
    Json wrong_type = Json::parse(valid);
    wrong_type["rows"][0]["cells"] = "no es una lista";
    Json no_docs = Json::parse(valid);
    no_docs.erase("docs");
    std::string packed = gz(valid);
    // The damaged contents are: not gzip, a cut stream, incomplete JSON, a row id past the rows,
    // cells of the wrong type, no docs, and an empty file. read_cache rejects each one, build
    // produces the same index again, and the cache reads as valid afterwards.
    for (const std::string& damaged : {std::string("no es gzip"), packed.substr(0, packed.size() / 2), gz("{\"sig\":"),
                                       gz(wrong_rid.dump()), gz(wrong_type.dump()), gz(no_docs.dump()), std::string()}) {
        // A path with no file also reads as absent.
        EXPECT_FALSE(si::read_cache(cache + ".x").has_value());
        fsu::write_file_atomic(cache, damaged);
        EXPECT_FALSE(si::read_cache(cache).has_value());
        same(si::build(folder), touched);
        EXPECT_TRUE(si::read_cache(cache).has_value());
    }

    // No documents: "vacio", still a cache file.
    testenv::TempDir empty;
    // An empty folder and a missing folder both get the signature "vacio".
    si::Index none = si::build(empty.path);
    EXPECT_EQ(none.sig, "vacio");
    EXPECT_TRUE(none.docs.empty());
    EXPECT_EQ(si::build(d.sub("no-existe")).sig, "vacio");
}

// Eleven broken files, anchas.xlsx (which reads) and one good document per format. Each broken
// document gets its own error and an empty entry, while the others are indexed.
TEST(ScriptsIndex, BrokenDocumentsFailAlone) {
    testenv::TempHome home;
    testenv::TempDir d;
    const Cells bad = {"anchas.xlsx", "bomba_declarada.xlsx", "bomba_oculta.xlsx", "crc_malo.xlsx",
                       "documento_con_nombre.xlsx", "no_es_zip.docx", "no_utf8.docx", "no_utf8.xlsx",
                       "ole_antiguo.xlsx", "sin_sst.xlsx", "truncado.xlsx", "xfd_muchas_filas.xlsx"};
    for (auto& name : bad) copy_in(fx("scripts/" + name), d.sub(name));
    copy_in(fx("scripts/openpyxl.xlsx"), d.sub("bueno.xlsx"));
    copy_in(fx("scripts/tablas.docx"), d.sub("bueno.docx"));
    copy_in(fx("numbers/derived-package.numbers"), d.sub("bueno.numbers"));

    std::vector<std::pair<int64_t, std::optional<std::string>>> calls;
    // done + 1000 × total packs each report into one number: 15000 is 0 of 15, and the later 0 is
    // a report with both at zero.
    si::Index idx = si::build(d.path, false, [&](int64_t done, int64_t total, std::optional<std::string> phase) {
        calls.push_back({done + 1000 * total, phase});
    });
    // Only the start and the assembly are reported when there are several documents.
    EXPECT_EQ(calls, (std::vector<std::pair<int64_t, std::optional<std::string>>>{
                         {15000, "leyendo 15 guiones"}, {0, "ordenando el guion"}}));
    ASSERT_EQ(idx.docs.size(), 15u);
    std::string log = testenv::read_text(fsu::log_path());
    // Documents come in path order. Each document that fails has no kind, no rows and no roles,
    // but has an error, and the log holds its path followed by that error.
    for (size_t i = 0; i < idx.docs.size(); ++i) {
        const si::Doc& doc = idx.docs[i];
        EXPECT_EQ(doc.path, d.sub(doc.name));
        if (i) {
            EXPECT_LT(idx.docs[i - 1].path, doc.path);
        }
        if (doc.name.rfind("bueno", 0) == 0 || doc.name == "anchas.xlsx") {
            EXPECT_TRUE(doc.kind && !doc.error) << doc.name << ": " << doc.error.value_or("");
            EXPECT_GT(doc.rows, 0);
            continue;
        }
        EXPECT_EQ(doc.kind, std::nullopt) << doc.name;
        EXPECT_EQ(doc.rows, 0);
        EXPECT_TRUE(doc.roles.empty());
        ASSERT_TRUE(doc.error) << doc.name;
        EXPECT_NE(log.find("guion que no se pudo leer: " + doc.path + "\n" + *doc.error + "\n"), std::string::npos)
            << doc.name;
        // A document without a kind serialises kind as null.
        EXPECT_EQ(si::to_json(doc)["kind"], nullptr);
    }
    // Rows come only from documents that were read.
    for (const si::ScriptRow& r : idx.rows) EXPECT_TRUE(idx.docs[size_t(r.doc)].kind);
    EXPECT_EQ(si::find(&idx, "Hero_001").hits.size(), 2u);  // bueno.xlsx, bueno.docx
}

// ---- find and context --------------------------------------------------------

namespace {

// Wraps rows as a successful read of the given kind.
si::DocRead doc_of(const std::string& kind, std::vector<si::ReadRow> rows) {
    si::DocRead r;
    r.kind = kind;
    r.rows = std::move(rows);
    return r;
}

// b.xlsx has a header, two file rows and 250 names that all end in _001. a.docx has one row,
// many.xlsx has 1200 identical rows over two sheets, and roto.xlsx failed to read. Row ids run in
// the order documents are added, so Hero_001.wav in b.xlsx is row id 1.
si::Index sample_index() {
    si::Index idx;
    std::vector<si::ReadRow> b = {row("Guion", 1, {"Archivo", "Texto"}), row("Guion", 2, {"Hero_001.wav", "Hola"}),
                                  row("Guion", 3, {"x_vo_hero_002.wav", "Adiós"})};
    for (int i = 0; i < 250; ++i) b.push_back(row("Guion", i + 4, {numfmt::fmt("line_%04d_001.wav", i), "..."}));
    si::add_doc(idx, "/s/b.xlsx", doc_of("xlsx", b));
    si::add_doc(idx, "/s/a.docx", doc_of("docx", {row("texto", 1, {"Hero_001.wav\tHola"})}));
    std::vector<si::ReadRow> many;
    for (const char* sheet : {"A", "B"})
        for (int n = 1; n <= 600; ++n) many.push_back(row(sheet, n, {"common-take"}));
    si::add_doc(idx, "/s/many.xlsx", doc_of("xlsx", many));
    // A failed read: no kind, no rows, an error.
    si::add_doc(idx, "/s/roto.xlsx", si::DocRead{std::nullopt, {}, "documento ilegible: x"});
    return idx;
}

// Each hit as "document:location" with its row number.
std::vector<std::pair<std::string, int64_t>> where(const si::Lookup& l) {
    std::vector<std::pair<std::string, int64_t>> out;
    for (auto& h : l.hits) out.emplace_back(h.doc->name + ":" + h.row->loc, h.row->n);
    return out;
}

}  // namespace

TEST(ScriptsFind, ExactKeysSuffixesAndPrefixes) {
    si::Index idx = sample_index();
    using W = std::vector<std::pair<std::string, int64_t>>;
    // The spreadsheet first whatever the names; the audio extension dropped on both sides.
    si::Lookup hero = si::find(&idx, "  Hero_001.WAV ");
    // The query is trimmed and matched without regard to case.
    EXPECT_EQ(where(hero), (W{{"b.xlsx:Guion", 2}, {"a.docx:texto", 1}}));
    Json j = si::to_json(hero);
    EXPECT_EQ(j["docs"], Json::parse(R"([{"name":"b.xlsx","path":"/s/b.xlsx","kind":"xlsx","hits":1},
                                         {"name":"a.docx","path":"/s/a.docx","kind":"docx","hits":1}])"));
    Json hit = j["hits"][0];
    // rid is the row's id in the whole index.
    EXPECT_EQ(hit["rid"], 1);
    EXPECT_EQ(hit["doc"], "b.xlsx");
    EXPECT_EQ(hit["cells"], Json::parse(R"(["Hero_001.wav","Hola"])"));
    EXPECT_EQ(hit["roles"]["file_col"], 0);

    EXPECT_EQ(where(si::find(&idx, "es_hero_001")), where(hero));                // a 3-character prefix dropped
    EXPECT_EQ(where(si::find(&idx, "vo_hero_002")), (W{{"b.xlsx:Guion", 3}}));  // a key that ends with it
    EXPECT_TRUE(si::find(&idx, "001").hits.empty());       // ends 250 keys' rows: too unspecific
    EXPECT_EQ(si::find(&idx, "0249_001").hits.size(), 1u);
    EXPECT_TRUE(si::find(&idx, "").hits.empty());
    EXPECT_TRUE(si::find(nullptr, "hero_001").docs.empty());

    // 1,200 rows: the first 400 in index order (all of sheet A), then sorted.
    si::Lookup many = si::find(&idx, "Common-Take");
    // docs counts only documents among the kept hits, and their hits only the kept ones.
    ASSERT_EQ(many.hits.size(), si::TOPE_HITS);
    EXPECT_EQ(many.hits.front().row->loc, "A");
    EXPECT_EQ(many.hits.back().row->loc, "A");
    EXPECT_EQ(many.hits.back().row->n, 400);
    ASSERT_EQ(many.docs.size(), 1u);
    EXPECT_EQ(many.docs[0].hits, 400);

    // Keys ending with a name, from the reversed sorted list built once.
    const Cells& rev = si::_invertidas(idx);
    // Returns a reference to a sorted list with one entry per key. It is built once and handed
    // back on later calls, as the same address shows.
    EXPECT_TRUE(std::is_sorted(rev.begin(), rev.end()));
    EXPECT_EQ(rev.size(), idx.keys.size());
    EXPECT_EQ(&rev, &si::_invertidas(idx));
    // Only x_vo_hero_002.wav's entry ends with hero_002.
    std::vector<int32_t> similar = si::_parecidas(idx, "hero_002");
    EXPECT_EQ(similar, (std::vector<int32_t>{2}));
    // An empty name matches nothing.
    EXPECT_TRUE(si::_parecidas(idx, "").empty());
}

// Row ids are global: uno.xlsx holds ids 0–199 and dos.xlsx holds 200–269, with sheet A from 200
// and sheet B from 260.
TEST(ScriptsFind, SheetOfARowAndContext) {
    si::Index idx;
    std::vector<si::ReadRow> one, two;
    for (int n = 1; n <= 200; ++n) one.push_back(row("Hoja", n, {"c" + std::to_string(n)}));
    for (int n = 1; n <= 60; ++n) two.push_back(row("A", n, {"a"}));
    for (int n = 1; n <= 10; ++n) two.push_back(row("B", n, {"b"}));
    si::add_doc(idx, "/s/uno.xlsx", doc_of("xlsx", one));
    si::add_doc(idx, "/s/dos.xlsx", doc_of("xlsx", two));

    EXPECT_EQ(si::hoja_de(idx, "/s/uno.xlsx", 5), "Hoja");
    EXPECT_EQ(si::hoja_de(idx, "/s/dos.xlsx", 200), "A");
    // hoja_de answers only for ids inside the named document: −1, 5 (in uno.xlsx), 270 (past the
    // end) and 100000 give none.
    for (int64_t rid : {-1, 5, 270, 100000}) EXPECT_EQ(si::hoja_de(idx, "/s/dos.xlsx", rid), std::nullopt) << rid;

    auto shape = [](const std::vector<si::ContextRow>& ctx) {
        std::vector<std::tuple<std::string, int64_t, bool, bool>> out;
        for (auto& c : ctx) out.emplace_back(c.row->loc, c.row->n, c.focus, c.header);
        return out;
    };
    // By default context takes 40 rows on either side, clipped at the sheet's ends. Id 9 is row
    // 10, so rows 1 to 50 come back, and row 1 needs no extra header copy.
    auto around10 = shape(si::context(idx, "/s/uno.xlsx", 9));
    ASSERT_EQ(around10.size(), 50u);
    EXPECT_EQ(around10.front(), std::make_tuple(std::string("Hoja"), int64_t(1), false, false));
    EXPECT_EQ(around10[9], std::make_tuple(std::string("Hoja"), int64_t(10), true, false));
    EXPECT_EQ(std::get<1>(around10.back()), 50);

    // Around row 100 the window is rows 60 to 140 (81 rows), with the sheet's first row put in
    // front and flagged as header: 82 in all.
    auto around100 = shape(si::context(idx, "/s/uno.xlsx", 99));
    ASSERT_EQ(around100.size(), 82u);
    EXPECT_EQ(around100[0], std::make_tuple(std::string("Hoja"), int64_t(1), false, true));
    EXPECT_EQ(std::get<1>(around100[1]), 60);
    EXPECT_EQ(around100[41], std::make_tuple(std::string("Hoja"), int64_t(100), true, false));
    EXPECT_EQ(std::get<1>(around100.back()), 140);

    // The window starts in sheet A; B's first row goes in front and stays in the window too.
    auto inB = shape(si::context(idx, "/s/dos.xlsx", 200 + 64));
    // Id 264 is B's row 5 (264 − 260 = 4). The window runs from id 224 (A row 25) to the
    // document's last id 269, 46 rows, plus B's row 1 in front: 47.
    ASSERT_EQ(inB.size(), 47u);
    EXPECT_EQ(inB[0], std::make_tuple(std::string("B"), int64_t(1), false, true));
    EXPECT_EQ(inB[1], std::make_tuple(std::string("A"), int64_t(25), false, false));
    EXPECT_EQ(inB[37], std::make_tuple(std::string("B"), int64_t(1), false, false));
    EXPECT_EQ(inB[41], std::make_tuple(std::string("B"), int64_t(5), true, false));

    // The fourth argument is the radius: 1 around A's first row gives that row and the next.
    EXPECT_EQ(si::context(idx, "/s/dos.xlsx", 200, 1).size(), 2u);  // first row: no header, nothing before
    // Id 200 lies outside uno.xlsx, and an unknown path gives nothing.
    EXPECT_TRUE(si::context(idx, "/s/uno.xlsx", 200).empty());
    EXPECT_TRUE(si::context(idx, "/s/otro.xlsx", 3).empty());
    EXPECT_EQ(si::to_json(si::context(idx, "/s/uno.xlsx", 0, 0).at(0)),
              Json::parse(R"({"n":1,"loc":"Hoja","cells":["c1"],"focus":true,"header":false})"));
}

// write_cache escapes every non-ASCII character. It replaces invalid UTF-8 (stray bytes, cut
// sequences, overlong forms, surrogates, values past U+10FFFF) the way the JSON library's ASCII
// dump with the replace handler does. Reading back yields the replaced text.
TEST(ScriptsIndex, CacheTextIsEscapedJson) {
    testenv::TempDir d;
    const Cells cells = {"plain", "quote \" back \\ slash /", "\b\f\n\r\t\x01\x1f\x7f", "ñ € 中 😀",
                         "bad \xff\xfe end", "cut \xe2\x82", "cut \xe2\x82" "a", "over \xf4\x90\x80\x80", "sur \xed\xa0\x80",
                         "long \xc0\xaf", ""};
    si::Index idx;
    idx.sig = "s";
    // The document path and the location hold non-ASCII text too.
    si::add_doc(idx, "/s/ñ.xlsx", doc_of("xlsx", {row("Hoja ñ", 1, cells)}));
    std::string path = d.sub("c.json.gz");
    si::write_cache(path, idx);
    std::string text = gunzip(*fsu::read_file(path));
    Json want = Json{{"doc", 0}, {"loc", "Hoja ñ"}, {"n", 1}, {"cells", cells}};
    std::string dumped = want.dump(-1, ' ', true, Json::error_handler_t::replace);
    EXPECT_NE(text.find(dumped), std::string::npos) << text << "\n" << dumped;
    auto back = si::read_cache(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->rows.at(0).cells, Json::parse(dumped)["cells"].get<Cells>());
    EXPECT_EQ(back->docs.at(0).path, "/s/ñ.xlsx");

    // A large index is compressed in two members; both are read back.
    std::vector<si::ReadRow> many;
    // 6000 rows of about 200 bytes each make the index large enough to be written as two gzip
    // members.
    for (int i = 0; i < 6000; ++i)
        many.push_back(row("Hoja", i + 1, {numfmt::fmt("vo_%05d.wav", i), std::string(200, char('a' + i % 26))}));
    si::Index big;
    si::add_doc(big, "/s/grande.xlsx", doc_of("xlsx", many));
    si::write_cache(path, big);
    auto big_back = si::read_cache(path);
    ASSERT_TRUE(big_back);
    ASSERT_EQ(big_back->rows.size(), 6000u);
    EXPECT_EQ(big_back->rows.back().cells, many.back().cells);
    // The key names come back in the order they had when written.
    EXPECT_EQ(big_back->keys.names, big.keys.names);
}
