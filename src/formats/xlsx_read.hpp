#pragma once
// Streaming reader of XLSX/XLSM workbooks: stored values as texts, row by row.
//
// Sheet XML is parsed with expat in large chunks, never as a DOM. Values are the
// ones stored in the file (a formula's last computed value; none when absent).
// Cell texts:
//   text (shared, inline, formula string)  as stored; rich runs joined, phonetic runs left out
//   number without "." or exponent          its digits with sign: "12", "-3"
//   other number                            shortest round-trip: "0.05", "12.0", "1e-05"
//   boolean                                 "True" / "False"
//   error                                   its text: "#N/A"
//   date/time number format                 "2024-03-05 00:00:00"; "13:45:00" for a time of
//                                           day (serial in [0, 1)); sub-second values add
//                                           ".ffffff"; a date out of range reads "#VALUE!"
//   elapsed-time format ([h], [m], [s])     total hours:minutes:seconds, "26:30:00", "-0:15:00"
// Rows keep the file's row numbers; rows missing from the XML and rows whose
// cells are all empty or white space are left out. Every row spans from column A
// to the sheet's last used column (the last column holding a value), sized by
// content, never by the declared <dimension>.
//
// A cell pointing at a shared string that does not exist (sharedStrings part
// missing or too short) fails the document: the workbook is damaged.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/ooxml.hpp"

namespace formats::xlsx {

struct Sheet {
    std::string name;
    int64_t width = 0;     // columns of every row
    std::vector<Row> rows;  // non-blank rows in file order
};

// Progress of the rows delivered, the way a row-by-row reader delivers them:
// every row from 1 to the sheet's last <row>, missing ones included.
struct Tick {
    size_t sheet = 0;           // worksheet index
    std::string_view title;     // its name
    int64_t rows_seen = 0;      // all worksheets so far
    int64_t rows_in_sheet = 0;  // this worksheet so far
    bool sheet_done = false;    // the worksheet ended (one tick per worksheet)
    uint64_t weight = 0;        // this worksheet's share of sheet_weights()
    uint64_t total_weight = 0;  // their sum
};

struct Options {
    // Called when rows_seen reaches a multiple of `every` (once per jump when
    // missing rows skip several multiples, with the last one), and at the end of
    // every worksheet.
    std::function<void(const Tick&)> on_rows;
    int64_t every = 400;
};

// Worksheets in workbook order (chart and other non-worksheet sheets left out).
// Throws ReadError when the workbook cannot be read.
std::vector<Sheet> read(const std::string& path, const Options& opts = {});

// Uncompressed size of each worksheet's XML, for a progress estimate: the
// members "xl/worksheets/sheet*.xml" ordered by the number in their base name
// (archive order on ties), paired in that order with the worksheets in workbook
// order. Worksheets without a pair weigh 0; never throws (all 0, or an empty
// list, when the file cannot be opened).
std::vector<uint64_t> sheet_weights(const std::string& path);

// The pieces, exposed for tests.
enum class NumKind { plain, date, elapsed };
NumKind format_kind(int numfmt_id, const std::string* custom_code);
std::string number_text(std::string_view v);
std::string date_text(double serial, bool date1904);
std::string elapsed_text(double days);

}  // namespace formats::xlsx
