// XLSX reader: cell texts, row numbering, dates, progress ticks, weights and bad input.
// Fixtures come from tests/fixtures/make_scripts.py (openpyxl and hand-made packages).
#include <gtest/gtest.h>

#include "formats/xlsx_read.hpp"
#include "formats/zip.hpp"

using formats::Row;
using formats::ReadError;
namespace xlsx = formats::xlsx;
using Cells = std::vector<std::string>;

namespace {

std::string fx(const std::string& name) { return SONDERAL_TESTS_DIR "/fixtures/scripts/" + name; }

std::vector<std::pair<int64_t, Cells>> rows_of(const xlsx::Sheet& s) {
    std::vector<std::pair<int64_t, Cells>> out;
    for (const Row& r : s.rows) out.emplace_back(r.n, r.cells);
    return out;
}

}  // namespace

TEST(XlsxRead, StoredValuesAsTexts) {
    auto sheets = xlsx::read(fx("valores.xlsx"));
    ASSERT_EQ(sheets.size(), 1u);
    EXPECT_EQ(sheets[0].name, "Valores");
    EXPECT_EQ(sheets[0].width, 8);
    std::vector<std::pair<int64_t, Cells>> want = {
        // shared strings: rich runs joined, phonetic run left out, spaces and line feeds kept
        {1, {"Hero_001.wav", "Hola mundo ", "  con espacios  ", "línea 1\nlínea 2", "", "", "", ""}},
        // whole numbers as digits (any length, leading zeros gone); others shortest round-trip
        {2, {"12", "-3", "0.05", "12.0", "1e-05", "1.5e+16", "123456789012345678901", "7"}},
        // booleans, errors, formula strings and stored results; a formula without value is empty
        {3, {"True", "False", "#N/A", "Hero_001.wavx", "2", "", "#DIV/0!", ""}},
        // inline strings; display formats not applied (5 % reads 0.05; quoted "d" is no date)
        {4, {"en línea", "rico", "0.05", "3.5", "150", "", "", ""}},
        // date, time of day, date-time, elapsed [h]:mm:ss, quoted separators, [$-409]h:mm AM/PM,
        // [Red][h]:mm negative
        {6, {"2024-03-05 00:00:00", "13:45:00", "2024-03-05 18:00:00", "26:30:00",
             "2024-03-05 00:00:00", "06:00:00", "-0:15:00", ""}},
        // 1900 leap-year bug around serial 60, serial 1 and 0, out of range, sub-second, t="d"
        {7, {"1900-02-28 00:00:00", "1900-02-28 00:00:00", "1900-03-01 00:00:00",
             "1900-01-01 00:00:00", "00:00:00", "#VALUE!", "12:00:00.009000",
             "2024-03-05 13:45:00"}},
        // row 5 is absent; row 8 holds only white space and row 9 only empty cells (an
        // empty shared-string cell among them): dropped
    };
    EXPECT_EQ(rows_of(sheets[0]), want);
}

TEST(XlsxRead, RowNumbersSheetsAndWidth) {
    // A chart sheet between worksheets, a sheet of blank rows, an absurd
    // <dimension ref="A1:XFD1048576">, rows and cells without r, a prefixed namespace.
    auto sheets = xlsx::read(fx("filas.xlsm"));
    ASSERT_EQ(sheets.size(), 3u);
    EXPECT_EQ(sheets[0].name, "Guion");
    EXPECT_EQ(sheets[0].width, 3);  // sized by content, not by the declared dimension
    std::vector<std::pair<int64_t, Cells>> guion = {
        {1, {"Archivo", "", "Texto"}},
        {2, {"a_001.wav", "", ""}},
        {5, {"", "5", ""}},  // row 3 (white space) and row 4 (absent) are not handed on
        {6, {"6", "7", ""}},  // a <row> without r follows row 5; cells without r count on
    };
    EXPECT_EQ(rows_of(sheets[0]), guion);
    EXPECT_EQ(sheets[1].name, "Vacía");
    EXPECT_TRUE(sheets[1].rows.empty());
    EXPECT_EQ(sheets[2].name, "Prefijos");
    EXPECT_EQ(rows_of(sheets[2]), (std::vector<std::pair<int64_t, Cells>>{{2, {"", "prefijo"}}}));
}

TEST(XlsxRead, WorkbookWrittenByOpenpyxl) {
    auto sheets = xlsx::read(fx("openpyxl.xlsx"));
    ASSERT_EQ(sheets.size(), 2u);  // the chart sheet has no rows and is no worksheet
    EXPECT_EQ(sheets[0].name, "Guion");
    std::vector<std::pair<int64_t, Cells>> want = {
        {1, {"Archivo", "Original", "Traducción", "Tol", "Personaje", "", "", ""}},
        {2, {"Hero_001.wav", "Hello there", "Hola, ¿qué tal?", "10%", "Héroe", "", "", ""}},
        {3, {"Hero_002.wav", "Run!", "¡Corre!", "0.5", "Héroe", "", "", ""}},
        {5, {"Villain_001.wav", "No.", "No.", "12", "", "", "", ""}},
        // the writer stored 12.0 as "12"; the formula has no stored value
        {7, {"2024-03-05 00:00:00", "13:45:00", "12", "True", "", "", "", ""}},
    };
    EXPECT_EQ(rows_of(sheets[0]), want);  // width 8: a lone blank in H8 is still a used column
    EXPECT_EQ(rows_of(sheets[1]), (std::vector<std::pair<int64_t, Cells>>{{2, {"", "nota"}}}));
}

TEST(XlsxRead, Date1904System) {
    auto sheets = xlsx::read(fx("fecha1904.xlsx"));
    ASSERT_EQ(sheets.size(), 1u);
    EXPECT_EQ(sheets[0].rows.at(0).cells,
              (Cells{"00:00:00", "1904-01-02 00:00:00", "2024-03-01 12:00:00"}));
}

TEST(XlsxRead, SixteenThousandColumns) {
    auto sheets = xlsx::read(fx("anchas.xlsx"));
    ASSERT_EQ(sheets.at(0).rows.size(), 2u);
    EXPECT_EQ(sheets[0].width, 16384);
    const Row& r1 = sheets[0].rows[0];
    ASSERT_EQ(r1.cells.size(), 16384u);
    EXPECT_EQ(r1.cells[0], "0");
    EXPECT_EQ(r1.cells[16383], "3");
    const Row& r3 = sheets[0].rows[1];
    EXPECT_EQ(r3.n, 3);
    ASSERT_EQ(r3.cells.size(), 16384u);
    EXPECT_EQ(r3.cells[16383], "fin");
    EXPECT_EQ(r3.cells[0], "");
}

TEST(XlsxRead, FormatKinds) {
    using K = xlsx::NumKind;
    struct Case {
        const char* code;
        K kind;
    } cases[] = {
        {"General", K::plain},
        {"0.00%", K::plain},
        {"#,##0_);[Red](#,##0)", K::plain},
        {"0.00\" días\"", K::plain},              // quoted text
        {"0\\d", K::plain},                        // escaped
        {"[Red][>=100]#,##0;[Blue]0", K::plain},  // colour and condition
        {"[$€-C0A] #,##0.00", K::plain},           // locale/currency bracket
        {"0;dd/mm/yyyy", K::plain},                // only the first section counts
        {"dd\"/\"mm\"/\"yyyy", K::date},
        {"[$-409]h:mm\\ AM/PM", K::date},
        {"yyyy-mm-dd hh:mm:ss", K::date},
        {"mm:ss.0", K::date},
        {"[h]:mm:ss", K::elapsed},
        {"[Red][mm]:ss", K::elapsed},
        {"[ss].00", K::elapsed},
    };
    for (const Case& c : cases) {
        std::string code = c.code;
        EXPECT_EQ(xlsx::format_kind(200, &code), c.kind) << c.code;
    }
    for (int id : {14, 17, 22, 27, 36, 45, 47, 50, 58}) EXPECT_EQ(xlsx::format_kind(id, nullptr), K::date) << id;
    for (int id : {0, 1, 9, 10, 13, 23, 26, 37, 44, 48, 49, 59}) EXPECT_EQ(xlsx::format_kind(id, nullptr), K::plain) << id;
    EXPECT_EQ(xlsx::format_kind(46, nullptr), K::elapsed);
    std::string plain = "0.00";
    EXPECT_EQ(xlsx::format_kind(14, &plain), K::plain);  // the file's own code wins
}

TEST(XlsxRead, NumberAndDateTexts) {
    std::pair<const char*, const char*> numbers[] = {
        {"12", "12"}, {"-3", "-3"}, {"+5", "5"}, {"-0", "0"}, {"000", "0"}, {"0.05", "0.05"},
        {"12.0", "12.0"}, {"1.2E+1", "12.0"}, {"1e-05", "1e-05"}, {"0.0001", "0.0001"},
        {"1E16", "1e+16"}, {"9999999999999998", "9999999999999998"}, {"0.1", "0.1"},
        {"0.30000000000000004", "0.30000000000000004"}, {" 7 ", "7"}, {"abc", "abc"},
    };
    for (auto [in, want] : numbers) EXPECT_EQ(xlsx::number_text(in), want) << in;

    struct D {
        double v;
        bool d1904;
        const char* want;
    } dates[] = {
        {45356, false, "2024-03-05 00:00:00"},  {0.5729166666666666, false, "13:45:00"},
        {59, false, "1900-02-28 00:00:00"},     {60, false, "1900-02-28 00:00:00"},
        {61, false, "1900-03-01 00:00:00"},     {1, false, "1900-01-01 00:00:00"},
        {0, false, "00:00:00"},                 {0.99999999999, false, "1900-01-01 00:00:00"},
        {-1, false, "1899-12-29 00:00:00"},     {2958465.9999, false, "9999-12-31 23:59:51.360000"},
        {2958466, false, "#VALUE!"},            {-700000, false, "#VALUE!"},
        {1, true, "1904-01-02 00:00:00"},       {0.25, true, "06:00:00"},
    };
    for (const D& d : dates) EXPECT_EQ(xlsx::date_text(d.v, d.d1904), d.want) << d.v;

    EXPECT_EQ(xlsx::elapsed_text(1.1041666666666667), "26:30:00");
    EXPECT_EQ(xlsx::elapsed_text(-0.5), "-12:00:00");
    EXPECT_EQ(xlsx::elapsed_text(1.0 / 86400 / 2), "0:00:00.500000");
}

TEST(XlsxRead, ProgressTicksCountMissingRows) {
    // filas.xlsm: Guion delivers rows 1..6 (4 missing but counted), Vacía 1..3, Prefijos 1..2.
    std::vector<std::tuple<size_t, std::string, int64_t, int64_t, bool>> ticks;
    xlsx::Options o;
    o.every = 2;
    o.on_rows = [&](const xlsx::Tick& t) {
        ticks.emplace_back(t.sheet, std::string(t.title), t.rows_seen, t.rows_in_sheet, t.sheet_done);
    };
    xlsx::read(fx("filas.xlsm"), o);
    decltype(ticks) want = {
        {0, "Guion", 2, 2, false},    {0, "Guion", 4, 4, false},  // the jump 3 -> 5 passes 4
        {0, "Guion", 6, 6, false},    {0, "Guion", 6, 6, true},
        {1, "Vacía", 8, 2, false},    {1, "Vacía", 9, 3, true},
        {2, "Prefijos", 10, 1, false}, {2, "Prefijos", 11, 2, true},
    };
    EXPECT_EQ(ticks, want);
}

TEST(XlsxRead, SheetWeightsPairByNumberInName) {
    // Parts sheet10.xml (A, archive first), sheet2.xml (B), sheet1.xml (C).
    formats::zip::Archive a(fx("orden.xlsx"));
    auto size = [&](const char* n) { return a.find(n)->size; };
    EXPECT_EQ(xlsx::sheet_weights(fx("orden.xlsx")),
              (std::vector<uint64_t>{size("xl/worksheets/sheet1.xml"), size("xl/worksheets/sheet2.xml"),
                                     size("xl/worksheets/sheet10.xml")}));
    // The chart sheet is no worksheet and its part is not under xl/worksheets/.
    EXPECT_EQ(xlsx::sheet_weights(fx("filas.xlsm")).size(), 3u);
    EXPECT_TRUE(xlsx::sheet_weights(fx("no_es_zip.xlsx")).empty());
    EXPECT_TRUE(xlsx::sheet_weights(fx("no_existe.xlsx")).empty());
}

TEST(XlsxRead, BadInputFailsCleanly) {
    struct Case {
        const char* file;
        const char* error;  // part of the Spanish message
    } cases[] = {
        {"no_existe.xlsx", "el archivo no existe"},
        {"no_es_zip.xlsx", "no es un archivo ZIP"},
        {"truncado.xlsx", "dañado o incompleto"},
        {"ole_antiguo.xlsx", "protegido con contraseña"},
        {"documento_con_nombre.xlsx", "no es un libro de hoja de cálculo"},
        {"crc_malo.xlsx", "«xl/worksheets/sheet1.xml» está dañada"},
        {"bomba_declarada.xlsx", "ocupa más de 256 MB descomprimida"},
        {"bomba_oculta.xlsx", "más datos de los declarados"},
        {"bomba_total.xlsx", "ocupa más de 512 MB descomprimido"},
        {"sin_sst.xlsx", "usa un texto compartido que no existe (0)"},
        {"sst_corto.xlsx", "usa un texto compartido que no existe (7)"},
        {"no_utf8.xlsx", "«xl/worksheets/sheet1.xml», línea 1: carácter o byte no válido"},
        {"no_utf8_sst.xlsx", "«xl/sharedStrings.xml»"},
        {"xml_cortado.xlsx", "el XML termina antes de tiempo"},
        {"sin_hoja.xlsx", "declara la hoja «Hoja1», pero falta su contenido"},
        {"celda_xfe.xlsx", "referencia de celda no válida: «XFE1»"},
        {"fila_enorme.xlsx", "número de fila no válido"},
        {"xfd_muchas_filas.xlsx", "demasiadas celdas"},
        {"texto_repetido.xlsx", "ocupa más de 512 MB"},
    };
    for (const Case& c : cases) {
        try {
            xlsx::read(fx(c.file));
            ADD_FAILURE() << c.file << " was read";
        } catch (const ReadError& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos)
                << c.file << ": " << e.what();
        }
    }
}

TEST(XlsxRead, ZipCapsCountInflatedBytes) {
    namespace zip = formats::zip;
    // One part over the per-entry cap fails before inflating.
    zip::Archive small(fx("anchas.xlsx"), {100000, 1 << 20});
    const zip::Entry* sheet = small.find("XL/WORKSHEETS/SHEET1.XML");  // names compare case-blind
    ASSERT_NE(sheet, nullptr);
    EXPECT_GT(sheet->size, 100000u);
    EXPECT_THROW(small.read(*sheet), ReadError);
    // The document cap adds up every part read.
    zip::Archive total(fx("anchas.xlsx"), {1 << 20, sheet->size + 100});
    EXPECT_EQ(total.read(*total.find("xl/worksheets/sheet1.xml")).size(), sheet->size);
    try {
        for (const zip::Entry& e : total.entries()) total.read(e);
        ADD_FAILURE() << "the total cap did not hold";
    } catch (const ReadError& e) {
        EXPECT_NE(std::string(e.what()).find("bomba ZIP"), std::string::npos) << e.what();
    }
}
