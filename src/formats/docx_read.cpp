/*
 * Reads a DOCX package's main document part and turns its body into rows of text. read locates and
 * parses the part, then walks the body's blocks through each_child; it keeps non-blank paragraphs
 * and hands each top-level table to read_table. Paragraph text is gathered by para_text and
 * run_text, and cell text by cell_text. One Budget is shared by all tables of the document. It
 * ends the read with ReadError once the cell count or the bytes of repeated text pass MAX_CELLS or
 * MAX_TEXT_BYTES.
 */
#include "formats/docx_read.hpp"

#include <algorithm>

#include "util/numfmt.hpp"

namespace formats::docx {

namespace {

using ooxml::local_name;

// Upper clamp for gridSpan, gridBefore and gridAfter, so that one huge declared span cannot
// allocate a row with that many cells.
constexpr int MAX_SPAN = 1024;  // grid columns one cell may claim

[[noreturn]] void fail(const std::string& msg) { throw ReadError(msg); }

// Calls f(element, local name) for each child element of `n`, looking through
// content controls and custom XML wrappers: the blocks (paragraphs, tables) of a
// body or cell, the rows of a table, the cells of a row.
template <class F>
void each_child(pugi::xml_node n, F&& f) {
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) continue;
        std::string_view ln = local_name(c.name());
        // Wrappers are entered recursively, so nested content controls and custom XML are
        // flattened into one sequence of callbacks.
        if (ln == "sdt") each_child(ooxml::child(c, "sdtContent"), f);
        else if (ln == "customXml") each_child(c, f);
        else f(c, ln);
    }
}

void run_text(pugi::xml_node r, std::string& out) {
    for (pugi::xml_node c = r.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) continue;
        std::string_view ln = local_name(c.name());
        if (ln == "t") {
            // Both text and CDATA children of w:t count; any other node inside it is ignored.
            for (pugi::xml_node t = c.first_child(); t; t = t.next_sibling())
                if (t.type() == pugi::node_pcdata || t.type() == pugi::node_cdata) out += t.value();
        } else if (ln == "tab" || ln == "ptab") {
            out += '\t';
        } else if (ln == "br" || ln == "cr") {
            out += '\n';
        } else if (ln == "noBreakHyphen") {
            out += '-';
        }
    }
}

void para_text(pugi::xml_node p, std::string& out) {
    for (pugi::xml_node c = p.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_element) continue;
        std::string_view ln = local_name(c.name());
        // Only runs and the listed wrapper elements are descended into; any other element, such as
        // a deletion, adds nothing.
        if (ln == "r") run_text(c, out);
        else if (ln == "sdt") para_text(ooxml::child(c, "sdtContent"), out);
        else if (ln == "hyperlink" || ln == "ins" || ln == "smartTag" || ln == "fldSimple" ||
                 ln == "customXml" || ln == "moveTo" || ln == "dir" || ln == "bdo")
            para_text(c, out);
    }
}

std::string cell_text(pugi::xml_node tc) {
    std::string out;
    bool first = true;
    each_child(tc, [&](pugi::xml_node b, std::string_view ln) {
        if (ln != "p") return;  // nested tables are not read
        // Paragraphs are separated by '\n', not terminated by it: a cell holding paragraphs "a"
        // and "b" gives "a\nb".
        if (!first) out += '\n';
        first = false;
        para_text(b, out);
    });
    return out;
}

// Reads w:val of the named property child. An absent property gives dflt; a present value is
// clamped into [lo, MAX_SPAN], so gridSpan 0 becomes 1 and 5000 becomes 1024.
int val_of(pugi::xml_node props, std::string_view name, int dflt, int lo) {
    pugi::xml_node n = ooxml::child(props, name);
    if (!n) return dflt;
    return std::clamp(ooxml::attr(n, "val").as_int(dflt), lo, MAX_SPAN);
}

// Cells and text bytes handed out: merged cells repeat their text, so a
// hostile document could otherwise multiply one long text many times over.
struct Budget {
    size_t cells = 0, bytes = 0;
    // Charges n cells that each carry text_bytes: a cell spanning 3 columns with 100 bytes of text
    // costs 3 cells and 300 bytes.
    void charge(size_t n, size_t text_bytes) {
        cells += n;
        bytes += n * text_bytes;
        if (cells > MAX_CELLS)
            fail("el documento tiene demasiadas celdas de tabla para leerlo (más de " +
                 numfmt::thousands((long long)MAX_CELLS) + ")");
        if (bytes > MAX_TEXT_BYTES)
            fail(numfmt::fmt("el texto de las tablas del documento ocupa más de %zu MB; no se lee",
                             MAX_TEXT_BYTES >> 20));
    }
};

Table read_table(pugi::xml_node tbl, Budget& budget) {
    Table t;
    for (pugi::xml_node g : ooxml::child(tbl, "tblGrid").children())
        if (local_name(g.name()) == "gridCol") ++t.grid_cols;
    // n numbers every w:tr from 1, blank or not, so Row::n keeps the row's position in the table.
    int64_t n = 0;
    each_child(tbl, [&](pugi::xml_node tr, std::string_view ln) {
        if (ln != "tr") return;
        ++n;
        const Budget before = budget;  // a blank row is dropped and costs nothing
        pugi::xml_node pr = ooxml::child(tr, "trPr");
        // gridBefore supplies leading empty cells; they are charged as cells with no text.
        std::vector<std::string> row(size_t(val_of(pr, "gridBefore", 0, 0)));
        budget.charge(row.size(), 0);
        each_child(tr, [&](pugi::xml_node tc, std::string_view cn) {
            if (cn != "tc") return;
            int span = val_of(ooxml::child(tc, "tcPr"), "gridSpan", 1, 1);
            std::string text = cell_text(tc);
            budget.charge(size_t(span), text.size());
            // A spanning cell repeats its text: span-1 copies are pushed first, then the original
            // is moved in.
            for (int i = 1; i < span; ++i) row.push_back(text);
            row.push_back(std::move(text));
        });
        // gridAfter adds trailing empty cells, and the row is padded to at least the grid width.
        // For example, 2 cells with gridAfter 1 in a 5-column grid give width max(3, 5) = 5.
        size_t width = std::max(row.size() + size_t(val_of(pr, "gridAfter", 0, 0)), t.grid_cols);
        budget.charge(width - row.size(), 0);
        row.resize(width);
        // A row whose cells are all blank is discarded, and the budget is rolled back to its
        // snapshot, so blank rows never count toward the caps.
        if (std::all_of(row.begin(), row.end(), [](const std::string& c) { return is_blank(c); })) {
            budget = before;
            return;
        }
        t.rows.push_back(Row{n, std::move(row)});
    });
    return t;
}

}  // namespace

Document read(const std::string& path) {
    zip::Archive a(path);
    std::string part = ooxml::main_part(a);
    // When the package names no main part, the conventional path is tried.
    if (part.empty() && a.find("word/document.xml")) part = "word/document.xml";
    const zip::Entry* e = part.empty() ? nullptr : a.find(part);
    if (!e) fail("no es un documento de Word: no tiene la parte del documento (document.xml)");
    pugi::xml_document doc = ooxml::load(a, *e);
    pugi::xml_node root = doc.document_element();
    pugi::xml_node body = ooxml::child(root, "body");
    if (local_name(root.name()) != "document" || !body)
        fail("no es un documento de Word: la parte principal no tiene cuerpo");

    Document out;
    int64_t n = 0;
    Budget budget;
    each_child(body, [&](pugi::xml_node b, std::string_view ln) {
        if (ln == "tbl") {
            out.tables.push_back(read_table(b, budget));
            return;
        }
        if (ln != "p") return;
        // Only paragraphs advance n; tables are not numbered in this sequence.
        ++n;
        std::string text;
        para_text(b, text);
        if (!is_blank(text)) out.paragraphs.push_back(Row{n, {std::move(text)}});
    });
    return out;
}

}  // namespace formats::docx
