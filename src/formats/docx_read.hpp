#pragma once
// Reader of DOCX documents: the body's paragraphs, then its tables, as rows of texts.
//
// Paragraph text: its runs joined (hyperlinks, insertions, fields and content
// controls included; deletions left out); a tab is "\t", a break "\n". Text
// boxes and footnotes are not body text.
// Body paragraphs and tables are the top-level ones (a content control around
// them is looked through); tables nested in a cell are not read, nor is their text.
// A table row has one cell per grid column: w:gridBefore/w:gridAfter give empty
// cells, a cell spanning several columns (w:gridSpan) repeats its text in each,
// a cell continuing a vertical merge has its own (normally empty) text, so the
// merged text stays in the first cell; a cell's text is its paragraphs joined by "\n".
#include <string>
#include <vector>

#include "formats/ooxml.hpp"

namespace formats::docx {

struct Table {
    size_t grid_cols = 0;   // columns of the table grid
    std::vector<Row> rows;  // non-blank rows; n counts every row from 1
};

struct Document {
    std::vector<Row> paragraphs;  // non-blank ones, one cell each; n counts every paragraph
    std::vector<Table> tables;    // every top-level table in order, also those without text
};

// Throws ReadError when the document cannot be read.
Document read(const std::string& path);

}  // namespace formats::docx
