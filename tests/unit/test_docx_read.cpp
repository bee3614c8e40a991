// DOCX reader: body paragraphs, top-level tables, merges, and bad input.
// Fixtures come from tests/fixtures/make_scripts.py (python-docx and hand-made packages).
#include <gtest/gtest.h>

#include "formats/docx_read.hpp"

using formats::ReadError;
using formats::Row;
namespace docx = formats::docx;
using Rows = std::vector<std::pair<int64_t, std::vector<std::string>>>;

namespace {

std::string fx(const std::string& name) { return SONDERAL_TESTS_DIR "/fixtures/scripts/" + name; }

Rows rows_of(const std::vector<Row>& rows) {
    Rows out;
    for (const Row& r : rows) out.emplace_back(r.n, r.cells);
    return out;
}

}  // namespace

TEST(DocxRead, ParagraphsThenTablesWrittenByPythonDocx) {
    docx::Document d = docx::read(fx("tablas.docx"));
    // Empty and blank paragraphs are counted but not handed on; the paragraph
    // after the first table is still body text.
    EXPECT_EQ(rows_of(d.paragraphs), (Rows{{1, {"Guion de prueba"}},
                                           {3, {"Hero_001.wav\tHola\nsegunda línea"}},
                                           {5, {"fin"}},
                                           {6, {"después de la tabla"}}}));
    ASSERT_EQ(d.tables.size(), 2u);  // the table nested in a cell is not a table of its own
    EXPECT_EQ(d.tables[0].grid_cols, 3u);
    EXPECT_EQ(rows_of(d.tables[0].rows),
              (Rows{{1, {"Archivo", "Texto", "Tol"}},
                    {2, {"a_001.wav", "ancha", "ancha"}},  // merged across two grid columns
                    // paragraphs joined by line feeds; the nested table's text is not
                    // read, only the empty paragraphs around it
                    {3, {"uno\ndos", "\n", ""}}}));
    // Vertical merge: the text stays in the first cell, the continuation is empty.
    EXPECT_EQ(rows_of(d.tables[1].rows), (Rows{{1, {"vertical", "b1"}}, {2, {"", "b2"}}}));
}

TEST(DocxRead, RunsControlsAndGridsMadeByHand) {
    docx::Document d = docx::read(fx("raro.docx"));
    EXPECT_EQ(rows_of(d.paragraphs),
              (Rows{{1, {"Ver enlace nuevo"}},           // hyperlink and insertion in, deletion out
                    {2, {"en control\ntras salto"}},    // paragraph inside a content control; page break
                    {3, {"antes "}}}));                  // the text box is not body text
    ASSERT_EQ(d.tables.size(), 3u);  // an empty table keeps its number
    EXPECT_EQ(d.tables[0].grid_cols, 4u);
    EXPECT_EQ(rows_of(d.tables[0].rows),
              (Rows{{1, {"", "b", "c", ""}},             // gridBefore and gridAfter
                    {2, {"v", "x\ty", "x\ty", "x\ty"}},  // gridSpan 3
                    {3, {"", "z", "", ""}}}));           // vMerge continuation; row padded to the grid
    // row 4 holds only white space and is dropped
    EXPECT_TRUE(d.tables[1].rows.empty());
    EXPECT_EQ(rows_of(d.tables[2].rows), (Rows{{1, {"tercera"}}}));
}

TEST(DocxRead, BadInputFailsCleanly) {
    struct Case {
        const char* file;
        const char* error;
    } cases[] = {
        {"no_existe.docx", "el archivo no existe"},
        {"no_es_zip.docx", "no es un archivo ZIP"},
        {"no_utf8.docx", "no son texto UTF-8 válido"},
        {"xml_malo.docx", "XML no válido en la parte «word/document.xml»"},
        {"libro_con_nombre.docx", "no es un documento de Word"},
        {"truncado.xlsx", "dañado o incompleto"},
        {"celda_repetida.docx", "ocupa más de 512 MB"},
    };
    for (const Case& c : cases) {
        try {
            docx::read(fx(c.file));
            ADD_FAILURE() << c.file << " was read";
        } catch (const ReadError& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos)
                << c.file << ": " << e.what();
        }
    }
}
