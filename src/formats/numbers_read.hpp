#pragma once
// Reader of Numbers documents, single file (a ZIP) or package folder: every
// sheet in tab order, every table of a sheet in order, cells as plain text.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "formats/zip.hpp"

namespace formats::numbers {

// Zero-based, inclusive.
struct CellRange {
    uint32_t first_row = 0, first_col = 0, last_row = 0, last_col = 0;
};

struct Row {
    uint32_t n = 0;                  // 1-based row number within the table
    std::vector<std::string> cells;  // from the first column up to the last non-empty cell
};

struct Table {
    std::string name;
    uint32_t n_rows = 0, n_cols = 0;  // full size, blank rows and columns included
    std::vector<Row> rows;            // only rows with a non-empty cell, in row order
    std::vector<CellRange> merges;    // the value of a merge sits in its top-left cell
};

struct Sheet {
    std::string name;
    std::vector<Table> tables;
};

struct Document {
    std::vector<Sheet> sheets;
};

// A document that cannot be read; what() is a Spanish sentence for the user.
using Error = formats::ReadError;

// Reads a .numbers file or package folder. Throws Error.
Document read(const std::string& path);

// Cell texts:
//   number, currency  decimal rounded to 15 significant digits, plain notation
//                     ("1234567.25", "0.0000002"); exponent form ("1.234e-303")
//                     from 1e21 up and below 1e-20
//   date              "YYYY-MM-DDTHH:MM:SS[.fff]", wall-clock time, no time zone
//   duration          "[-][Nd ]HH:MM:SS[.fff]"
//   boolean           "TRUE" / "FALSE"
//   formula error     "#ERROR"
//   formula           its stored result
//   rich text         its plain text (attachment placeholders left out)
//   anything else     ""

// The value texts, exposed for tests. Each throws Error on a value it cannot show.
std::string _decimal128_text(std::string_view bid16);  // IEEE 754 decimal128, BID, little-endian
std::string _double_text(double v);
std::string _date_text(double secs_since_2001);
std::string _duration_text(double secs);

}  // namespace formats::numbers
