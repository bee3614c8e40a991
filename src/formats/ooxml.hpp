#pragma once
// Shared pieces of the office-package readers (XLSX, DOCX): the row shape they
// hand out, parts parsed whole (pugixml) or streamed (expat), and relationships.
#include <expat.h>

#include <cstdint>
#include <exception>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "formats/zip.hpp"

namespace formats {

// One non-blank row: its number in its sheet/table/body (counted from 1, blank
// rows included) and its cells from the first column on, as texts.
struct Row {
    int64_t n = 0;
    std::vector<std::string> cells;
};

// Most cells one document may produce (padding included): a few stray cells at
// column 16,384 over thousands of rows must fail cleanly, not eat the memory.
constexpr size_t MAX_CELLS = 8'000'000;
// Most text bytes one document may hand out: a shared string or a merged cell
// repeated in many cells is copied into each of them.
constexpr size_t MAX_TEXT_BYTES = 512u << 20;

// Empty or Unicode white space only.
bool is_blank(std::string_view s);

namespace ooxml {

// Local part of a possibly prefixed XML name ("w:p" -> "p").
inline std::string_view local_name(const char* name) {
    std::string_view s(name);
    size_t c = s.rfind(':');
    return c == std::string_view::npos ? s : s.substr(c + 1);
}

// First child element / attribute with that local name.
pugi::xml_node child(pugi::xml_node n, std::string_view local);
pugi::xml_attribute attr(pugi::xml_node n, std::string_view local);

// A whole part as a DOM; throws ReadError on bad XML or bytes that are not UTF-8.
pugi::xml_document load(zip::Archive& a, const zip::Entry& e);

// Feeds an entry through an expat parser in large chunks; throws ReadError
// (Spanish, with the part and line) when the XML is not well formed. Handlers
// must not throw through expat (C code): they store the exception in *pending
// and call XML_StopParser; stream() rethrows it.
void stream(zip::Archive& a, const zip::Entry& e, XML_Parser p, std::exception_ptr* pending);

struct Rel {
    std::string id, type, target;  // target resolved to a part name ("xl/worksheets/sheet1.xml")
    bool external = false;
};
// Relationships of `part` ("" for the package itself); empty when it has none.
std::vector<Rel> rels(zip::Archive& a, const std::string& part);
// Type URIs end in ".../worksheet", ".../officeDocument", ...: compare the last segment.
bool rel_is(const Rel& r, std::string_view last_segment);
// Part name of the main document (workbook.xml, document.xml), or "" when none is declared.
std::string main_part(zip::Archive& a);

}  // namespace ooxml
}  // namespace formats
