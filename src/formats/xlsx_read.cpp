/*
 * Reads every worksheet of a spreadsheet workbook into rows of cell texts. The workbook part and
 * its relationships are parsed first to find the shared-string table, the styles and the
 * worksheets in workbook order; shared strings are streamed into one pooled buffer and each cell
 * style is reduced to a number kind (plain, date or elapsed). Each sheet is then streamed through
 * Expat callbacks that follow row, cell and inline-string nesting and turn each cell into text by
 * its type and style. One counter spans all sheets of a read, so the cell and text limits apply to
 * the whole book, and an optional callback receives progress ticks.
 */
#include "formats/xlsx_read.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

#include "util/numfmt.hpp"
#include "util/text.hpp"

namespace formats::xlsx {

namespace {

using ooxml::local_name;

// A three-letter column reference can reach 18278 (ZZZ), above MAX_COL, so begin_cell checks both
// the letter count and this value.
constexpr int MAX_COL = 16384;      // XFD
constexpr int64_t MAX_ROW = 1048576;

[[noreturn]] void fail(const std::string& msg) { throw ReadError(msg); }

std::string_view trim_ascii(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

// Accepts only a whole string of digits with an optional minus: spaces or a '+' sign make it fail,
// and empty text gives nothing.
template <class T>
std::optional<T> parse_int(std::string_view s) {
    T v{};
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// Spaces and one '+' are dropped first because from_chars takes neither, so " +1.5 " gives 1.5;
// any trailing text gives nothing.
std::optional<double> parse_double(std::string_view s) {
    s = trim_ascii(s);
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    double v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}

// ---- dates ---------------------------------------------------------------

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t days_from_civil(int64_t y, int m, int d) {
    // Counting years from March puts the leap day last, so the month formula is the same every
    // year; days_from_civil(1970, 1, 1) returns 0.
    y -= m <= 2;
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// Inverse of days_from_civil with the same March-based year; y is raised back at the end for
// January and February.
void civil_from_days(int64_t z, int64_t& y, int& m, int& d) {
    z += 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = yoe + era * 400;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    d = int(doy - (153 * mp + 2) / 5 + 1);
    m = int(mp < 10 ? mp + 3 : mp - 9);
    y += m <= 2;
}

constexpr int64_t MS_PER_DAY = 86400000;

// "HH:MM:SS", with ".ffffff" when the milliseconds are not zero.
std::string clock_text(int64_t ms_of_day) {
    // Milliseconds are printed as six digits, e.g. 1500 gives "00:00:01.500000".
    int64_t s = ms_of_day / 1000;
    std::string out = numfmt::fmt("%02d:%02d:%02d", int(s / 3600), int(s / 60 % 60), int(s % 60));
    if (ms_of_day % 1000) out += numfmt::fmt(".%06d", int(ms_of_day % 1000) * 1000);
    return out;
}

// ---- number formats ------------------------------------------------------

// Kind of a format code, from its first section: date/time tokens d m y h s
// outside quoted text, escapes (\x, _x, *x) and brackets; a bracket holding
// only h, m or s is elapsed time; colours, conditions and locales are ignored.
NumKind code_kind(std::string_view c) {
    // An unclosed quote or bracket ends the scan. E.g. "[h]:mm:ss" is elapsed, "[Red]0.00" is
    // plain, and 0 "days" is plain because its letters are quoted.
    bool date = false, elapsed = false;
    for (size_t i = 0; i < c.size(); ++i) {
        char ch = c[i];
        if (ch == ';') break;
        if (ch == '"') {
            size_t j = c.find('"', i + 1);
            if (j == std::string_view::npos) break;
            i = j;
        } else if (ch == '\\' || ch == '_' || ch == '*') {
            // Skips the character after an escape, so \d or _m never counts as a date token.
            ++i;
        } else if (ch == '[') {
            size_t j = c.find(']', i + 1);
            if (j == std::string_view::npos) break;
            std::string_view in = c.substr(i + 1, j - i - 1);
            char l = in.empty() ? 0 : char(std::tolower(uint8_t(in[0])));
            if ((l == 'h' || l == 'm' || l == 's') &&
                std::all_of(in.begin(), in.end(), [l](char x) { return std::tolower(uint8_t(x)) == l; }))
                elapsed = true;
            i = j;
        } else {
            switch (std::tolower(uint8_t(ch))) {
                case 'd': case 'm': case 'y': case 'h': case 's': date = true; break;
                default: break;
            }
        }
    }
    // Elapsed wins over date because an elapsed code also holds unbracketed m or s tokens.
    return elapsed ? NumKind::elapsed : date ? NumKind::date : NumKind::plain;
}

// ---- shared strings --------------------------------------------------------

struct SharedStrings {
    std::string pool;                                   // all texts, back to back
    std::vector<std::pair<uint32_t, uint32_t>> spans;  // offset, length
    // Spans hold offsets rather than views because the pool reallocates while it grows; at() needs
    // i < spans.size(), which cell_text checks.
    std::string_view at(size_t i) const { return {pool.data() + spans[i].first, spans[i].second}; }
};

struct Parser {
    // Owns one Expat parser, freed on scope exit; copying is deleted so it is freed once.
    XML_Parser p;
    explicit Parser() : p(XML_ParserCreate(nullptr)) {
        if (!p) fail("no hay memoria suficiente para leer el libro");
    }
    ~Parser() { XML_ParserFree(p); }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;
};

// Runs a handler body; an exception is kept for stream() and stops the parser.
template <class H, class F>
void guarded(H* h, F&& f) {
    // Once a failure is kept, every later callback does nothing and the parser is stopped without
    // resume, so no exception crosses Expat's C callbacks and only the first one is reported.
    if (h->err) return;
    try {
        f();
    } catch (...) {
        h->err = std::current_exception();
        XML_StopParser(h->parser, XML_FALSE);
    }
}

// Collects each si element as one span: the text of all its t elements joined, skipping t inside
// rPh. An empty si still gets a zero-length span, so span indices match the indices that t="s"
// cells use.
struct SstHandler {
    XML_Parser parser;
    std::exception_ptr err;
    SharedStrings& out;
    bool in_si = false, in_t = false;
    // Depth of rPh nesting; t text is captured only at depth 0.
    int rph = 0;
    size_t start = 0;

    static void on_start(void* ud, const XML_Char* name, const XML_Char**) {
        auto* h = static_cast<SstHandler*>(ud);
        std::string_view ln = local_name(name);
        if (ln == "si") {
            h->in_si = true;
            h->rph = 0;
            h->start = h->out.pool.size();
        } else if (h->in_si) {
            if (ln == "rPh") ++h->rph;
            else if (ln == "t" && h->rph == 0) h->in_t = true;
        }
    }
    static void on_end(void* ud, const XML_Char* name) {
        auto* h = static_cast<SstHandler*>(ud);
        std::string_view ln = local_name(name);
        if (ln == "t") {
            h->in_t = false;
        } else if (ln == "rPh") {
            --h->rph;
        } else if (ln == "si" && h->in_si) {
            h->in_si = false;
            guarded(h, [&] {
                h->out.spans.emplace_back(uint32_t(h->start), uint32_t(h->out.pool.size() - h->start));
            });
        }
    }
    static void on_text(void* ud, const XML_Char* s, int len) {
        auto* h = static_cast<SstHandler*>(ud);
        if (h->in_t) guarded(h, [&] { h->out.pool.append(s, size_t(len)); });
    }
};

SharedStrings read_shared(zip::Archive& a, const zip::Entry& e) {
    SharedStrings sst;
    Parser ps;
    SstHandler h{ps.p, nullptr, sst};
    XML_SetUserData(ps.p, &h);
    XML_SetElementHandler(ps.p, SstHandler::on_start, SstHandler::on_end);
    XML_SetCharacterDataHandler(ps.p, SstHandler::on_text);
    ooxml::stream(a, e, ps.p, &h.err);
    return sst;
}

// ---- styles ----------------------------------------------------------------

std::vector<NumKind> read_styles(zip::Archive& a, const zip::Entry& e) {
    pugi::xml_document doc = ooxml::load(a, e);
    pugi::xml_node root = doc.document_element();
    // A cell's s attribute indexes the cellXfs list, so kinds[s] is that style's number kind; an
    // xf without numFmtId counts as id 0, and when several numFmt entries share an id the last one
    // wins.
    std::vector<std::pair<int, std::string>> custom;
    for (pugi::xml_node f : ooxml::child(root, "numFmts").children())
        if (local_name(f.name()) == "numFmt")
            custom.emplace_back(ooxml::attr(f, "numFmtId").as_int(-1),
                                ooxml::attr(f, "formatCode").value());
    std::vector<NumKind> kinds;
    for (pugi::xml_node xf : ooxml::child(root, "cellXfs").children()) {
        if (local_name(xf.name()) != "xf") continue;
        int id = ooxml::attr(xf, "numFmtId").as_int(0);
        const std::string* code = nullptr;
        for (const auto& [cid, c] : custom)
            if (cid == id) code = &c;
        kinds.push_back(format_kind(id, code));
    }
    return kinds;
}

// ---- workbook --------------------------------------------------------------

struct SheetRef {
    std::string name;
    // Points into the archive's entry list, so it is valid only while that Archive lives.
    const zip::Entry* entry;
    uint64_t weight = 0;  // for progress estimates (sheet_weights)
};

struct Book {
    std::vector<SheetRef> sheets;  // worksheets only, workbook order
    uint64_t total_weight = 0;
    bool date1904 = false;
    const zip::Entry* shared = nullptr;
    const zip::Entry* styles = nullptr;
};

// Digits of a member's base name, as a number compared without overflow.
std::string digits_of(std::string_view name) {
    // E.g. "xl/worksheets/sheet010.xml" gives "10"; a name without nonzero digits gives "", which
    // sorts first. Comparing length before text puts sheet2 before sheet10.
    std::string d;
    for (char c : name.substr(name.rfind('/') + 1))
        if (c >= '0' && c <= '9') d += c;
    size_t nz = d.find_first_not_of('0');
    return nz == std::string::npos ? "" : d.substr(nz);
}

// The members "xl/worksheets/sheet*.xml" ordered by the number in their base
// name (archive order on ties), their sizes paired in that order with the worksheets.
void weigh(const zip::Archive& a, Book& b) {
    std::vector<const zip::Entry*> members;
    for (const zip::Entry& e : a.entries())
        if (text::starts_with(e.name, "xl/worksheets/sheet") && text::ends_with(e.name, ".xml"))
            members.push_back(&e);
    std::stable_sort(members.begin(), members.end(), [](const zip::Entry* x, const zip::Entry* y) {
        std::string dx = digits_of(x->name), dy = digits_of(y->name);
        return dx.size() != dy.size() ? dx.size() < dy.size() : dx < dy;
    });
    // Pairs by position only: the i-th sorted member weighs the i-th worksheet, and sheets past
    // the last member keep weight 0.
    for (size_t i = 0; i < b.sheets.size() && i < members.size(); ++i) {
        b.sheets[i].weight = members[i]->size;
        b.total_weight += members[i]->size;
    }
}

std::string workbook_part(zip::Archive& a) {
    std::string part = ooxml::main_part(a);
    // Falls back to the usual path when main_part finds nothing.
    if (part.empty() && a.find("xl/workbook.xml")) part = "xl/workbook.xml";
    if (part.empty() || !a.find(part))
        fail("no es un libro de hoja de cálculo: no tiene la parte del libro (workbook.xml)");
    return part;
}

Book read_book(zip::Archive& a) {
    std::string part = workbook_part(a);
    pugi::xml_document doc = ooxml::load(a, *a.find(part));
    pugi::xml_node wb = doc.document_element();
    if (local_name(wb.name()) != "workbook")
        fail("no es un libro de hoja de cálculo: la parte principal no es un libro");
    Book b;
    std::string d1904 = ooxml::attr(ooxml::child(wb, "workbookPr"), "date1904").value();
    // Accepts "1" or any case of "true"; a missing attribute reads as empty and keeps the 1900
    // system.
    b.date1904 = d1904 == "1" || text::lower(d1904) == "true";

    std::vector<ooxml::Rel> rels = ooxml::rels(a, part);
    for (const ooxml::Rel& r : rels) {
        if (r.external) continue;
        // External targets are skipped; when several relationships match, the last one wins.
        if (ooxml::rel_is(r, "sharedStrings")) b.shared = a.find(r.target);
        if (ooxml::rel_is(r, "styles")) b.styles = a.find(r.target);
    }
    for (pugi::xml_node s : ooxml::child(wb, "sheets").children()) {
        if (local_name(s.name()) != "sheet") continue;
        std::string name = ooxml::attr(s, "name").value();
        std::string rid;
        // The relationship id is any prefixed attribute whose local name is id, so the prefix the
        // file chooses does not matter.
        for (pugi::xml_attribute at = s.first_attribute(); at; at = at.next_attribute())
            if (std::strchr(at.name(), ':') && local_name(at.name()) == "id") rid = at.value();
        const ooxml::Rel* rel = nullptr;
        for (const ooxml::Rel& r : rels)
            if (r.id == rid && !r.external) rel = &r;
        if (rel && !ooxml::rel_is(*rel, "worksheet")) continue;  // chart, dialog, macro sheets
        // A sheet whose id matches no internal relationship gets no entry and fails below, as does
        // a target absent from the archive.
        const zip::Entry* e = rel ? a.find(rel->target) : nullptr;
        if (!e) fail("el libro declara la hoja «" + name + "», pero falta su contenido");
        b.sheets.push_back({std::move(name), e});
    }
    weigh(a, b);
    return b;
}

// ---- sheets ----------------------------------------------------------------

enum class CellType { number, shared, inline_str, str, boolean, error, iso_date };

CellType cell_type(const char* t) {
    // A missing, empty or unknown t attribute is read as a number cell.
    if (!t || !*t || std::strcmp(t, "n") == 0) return CellType::number;
    if (std::strcmp(t, "s") == 0) return CellType::shared;
    if (std::strcmp(t, "inlineStr") == 0) return CellType::inline_str;
    if (std::strcmp(t, "str") == 0) return CellType::str;
    if (std::strcmp(t, "b") == 0) return CellType::boolean;
    if (std::strcmp(t, "e") == 0) return CellType::error;
    if (std::strcmp(t, "d") == 0) return CellType::iso_date;
    return CellType::number;
}

std::string bool_text(std::string_view v) {
    v = trim_ascii(v);
    if (v.empty()) return "";
    // Any integer maps by truth: "1" and "-2" give True, " 0 " gives False; other text comes back
    // trimmed.
    if (auto i = parse_int<long long>(v)) return *i ? "True" : "False";
    std::string l = text::lower(v);
    if (l == "true") return "True";
    if (l == "false") return "False";
    return std::string(v);
}

// ISO 8601 value of a t="d" cell: "2024-03-05T13:45:00Z" -> "2024-03-05 13:45:00".
std::string iso_text(std::string_view v) {
    v = trim_ascii(v);
    std::string_view s = v;
    if (!s.empty() && s.back() == 'Z') s.remove_suffix(1);
    std::string date, clock;
    // A date part is taken only when dashes sit at positions 4 and 7; the rest must be HH:MM with
    // optional :SS and a dot fraction, otherwise the trimmed input is returned. E.g. "13:45" gives
    // "13:45:00" and "2024-03-05T13:45:07.5" gives "2024-03-05 13:45:07.500000".
    if (s.size() >= 10 && s[4] == '-' && s[7] == '-') {
        date = std::string(s.substr(0, 10));
        s.remove_prefix(10);
        if (!s.empty() && (s[0] == 'T' || s[0] == ' ')) s.remove_prefix(1);
    }
    if (!s.empty()) {
        int h = 0, m = 0, sec = 0;
        double frac = 0;
        if (s.size() < 5 || s[2] != ':') return std::string(v);
        auto hh = parse_int<int>(s.substr(0, 2)), mm = parse_int<int>(s.substr(3, 2));
        if (!hh || !mm) return std::string(v);
        h = *hh, m = *mm;
        if (s.size() > 5) {
            if (s.size() < 8 || s[5] != ':') return std::string(v);
            auto ss = parse_int<int>(s.substr(6, 2));
            if (!ss) return std::string(v);
            sec = *ss;
            if (s.size() > 8) {
                // Prefixing 0 turns ".5" into "0.5" for parse_double; the dot itself is checked
                // separately, so a comma there is rejected.
                auto f = parse_double("0" + std::string(s.substr(8)));
                if (!f || s[8] != '.') return std::string(v);
                frac = *f;
            }
        }
        clock = clock_text(((h * 60 + m) * 60 + sec) * 1000LL + std::llround(frac * 1000));
    }
    if (date.empty() && clock.empty()) return std::string(v);
    if (date.empty()) return clock;
    if (clock.empty()) return date;
    return date + " " + clock;
}

// Shared by all sheets of one read, so its limits cover the whole workbook; rows_seen also feeds
// the progress ticks.
struct Count {
    int64_t rows_seen = 0;
    size_t cells = 0;
    size_t bytes = 0;  // of the cell texts kept
};

void charge_text(Count& c, size_t n) {
    c.bytes += n;
    if (c.bytes > MAX_TEXT_BYTES)
        fail(numfmt::fmt("el texto de las celdas del libro ocupa más de %zu MB; no se lee",
                         MAX_TEXT_BYTES >> 20));
}

void charge_cells(Count& c, size_t n) {
    c.cells += n;
    if (c.cells > MAX_CELLS)
        fail("el libro tiene demasiadas celdas para leerlo (más de " +
             numfmt::thousands((long long)MAX_CELLS) + ")");
}

// Streaming state for one worksheet: flags follow sheetData, row, c and is nesting, cap says which
// buffer receives character data, cur collects the current row by column, and finished rows go
// straight into sheet.
struct SheetHandler {
    XML_Parser parser;
    std::exception_ptr err;
    const SharedStrings& sst;
    const std::vector<NumKind>& kinds;
    const Book& book;
    size_t index;
    const Options& opts;
    Sheet& sheet;
    Count& count;

    bool in_data = false, in_row = false, in_cell = false, in_is = false;
    enum { none, cap_v, cap_t } cap = none;
    int rph = 0;
    // row_n is the current row number; in_sheet is the highest row number reached in this sheet,
    // so rows_seen counts row numbers, gaps included.
    int64_t row_n = 0, in_sheet = 0;
    // col_counter is the previous cell's column, used when a cell has no reference.
    int col = 0, col_counter = 0;
    CellType type = CellType::number;
    NumKind kind = NumKind::plain;
    bool has_v = false;
    std::string v{}, inl{};
    std::vector<std::string> cur{};
    bool nonblank = false;
    size_t row_bytes = 0;  // text bytes of the current row

    Tick tick(int64_t rows_seen, int64_t rows_in_sheet, bool done) const {
        return Tick{index, sheet.name, rows_seen, rows_in_sheet, done, book.sheets[index].weight, book.total_weight};
    }

    void advance(int64_t n) {
        if (n <= in_sheet) return;  // a row out of order adds no new rows
        int64_t before = count.rows_seen;
        // E.g. rows numbered 1 and then 100 add 1 and then 99, so rows_seen grows by 100.
        count.rows_seen += n - in_sheet;
        in_sheet = n;
        int64_t every = opts.every;
        // Fires when rows_seen crosses a multiple of every, at most once per call. E.g. every =
        // 1000, 950 rows from earlier sheets and a first row numbered 1100: rows_seen becomes
        // 2050, m is 2000 and the tick names row 1050 of this sheet; the crossing of 1000 gets no
        // tick of its own.
        if (opts.on_rows && every > 0 && count.rows_seen / every != before / every) {
            int64_t m = count.rows_seen / every * every;
            opts.on_rows(tick(m, in_sheet - (count.rows_seen - m), false));
        }
    }

    void begin_row(const XML_Char** atts) {
        const char* r = nullptr;
        for (int i = 0; atts[i]; i += 2)
            if (std::strcmp(atts[i], "r") == 0) r = atts[i + 1];
        // A missing r continues from the previous row; a present one must be a number from 1 to
        // MAX_ROW.
        if (r) {
            auto n = parse_int<int64_t>(trim_ascii(r));
            if (!n || *n < 1 || *n > MAX_ROW)
                fail("la hoja «" + sheet.name + "» tiene un número de fila no válido: «" +
                     std::string(r) + "»");
            row_n = *n;
        } else {
            row_n += 1;
        }
        advance(row_n);
        in_row = true;
        nonblank = false;
        col_counter = 0;
        row_bytes = 0;
        cur.clear();
    }

    void begin_cell(const XML_Char** atts) {
        const char *r = nullptr, *t = nullptr, *s = nullptr;
        for (int i = 0; atts[i]; i += 2) {
            const char* a = atts[i];
            if (a[0] && !a[1]) {
                if (a[0] == 'r') r = atts[i + 1];
                else if (a[0] == 't') t = atts[i + 1];
                else if (a[0] == 's') s = atts[i + 1];
            }
        }
        if (r) {
            // Letters give the column in base 26 with no zero digit: "AB12" gives 1*26 + 2 = 28.
            // Lowercase is accepted, the digits after the letters are not checked, and a fourth
            // letter fails.
            int c = 0, letters = 0;
            for (const char* p = r; *p; ++p) {
                char ch = *p;
                if (ch >= 'a' && ch <= 'z') ch = char(ch - 'a' + 'A');
                if (ch < 'A' || ch > 'Z') break;
                c = c * 26 + (ch - 'A' + 1);
                if (++letters > 3) break;
            }
            if (letters == 0 || letters > 3 || c > MAX_COL)
                fail("la hoja «" + sheet.name + "» tiene una referencia de celda no válida: «" +
                     std::string(r) + "»");
            col = c;
        } else {
            col = col_counter + 1;
            if (col > MAX_COL)
                fail("la hoja «" + sheet.name + "» tiene más de 16.384 columnas");
        }
        col_counter = col;
        type = cell_type(t);
        size_t style = 0;
        // An unparsable s counts as style 0; an index past the known styles, or a book without
        // styles, gives plain.
        if (s) style = parse_int<size_t>(trim_ascii(s)).value_or(0);
        kind = style < kinds.size() ? kinds[style] : NumKind::plain;
        has_v = false;
        in_is = false;
        v.clear();
        inl.clear();
        in_cell = true;
    }

    std::string cell_text() {
        switch (type) {
            case CellType::shared: {
                if (!has_v || trim_ascii(v).empty()) return "";  // <v/>: no text, like no <v>
                auto i = parse_int<size_t>(trim_ascii(v));
                if (!i || *i >= sst.spans.size())
                    fail("la hoja «" + sheet.name + "» usa un texto compartido que no existe (" +
                         std::string(trim_ascii(v)) + "): el libro está dañado");
                return std::string(sst.at(*i));
            }
            // Moving out of inl and v is harmless because begin_cell clears both for the next
            // cell.
            case CellType::inline_str: return std::move(inl);
            case CellType::str:
            case CellType::error: return has_v ? std::move(v) : std::string();
            case CellType::boolean: return has_v ? bool_text(v) : std::string();
            case CellType::iso_date: return has_v ? iso_text(v) : std::string();
            case CellType::number: break;
        }
        if (!has_v || trim_ascii(v).empty()) return "";
        // Plain numbers keep their written form; date and elapsed kinds are converted from the
        // serial value, and text that does not parse as a number is returned as written.
        if (kind == NumKind::plain) return number_text(v);
        std::optional<double> d = parse_double(v);
        if (!d) return std::string(v);
        return kind == NumKind::date ? date_text(*d, book.date1904) : elapsed_text(*d);
    }

    void end_cell() {
        in_cell = false;
        std::string t = cell_text();
        // Empty results store nothing and do not widen the sheet, so width ends as the last column
        // holding text.
        if (t.empty()) return;
        charge_text(count, t.size());
        row_bytes += t.size();
        // Columns skipped within the row become empty strings, which a later cell of the same row
        // can still fill.
        if (cur.size() < size_t(col)) cur.resize(size_t(col));
        cur[size_t(col - 1)] = std::move(t);
        sheet.width = std::max<int64_t>(sheet.width, col);
        if (!nonblank && !is_blank(cur[size_t(col - 1)])) nonblank = true;
    }

    void end_row() {
        in_row = false;
        if (!nonblank) {
            count.bytes -= row_bytes;  // a blank row is dropped and keeps nothing
            return;
        }
        // Only kept rows charge cells here; the padding added in read_sheet is charged there.
        charge_cells(count, cur.size());
        size_t keep = cur.size();
        sheet.rows.push_back(Row{row_n, std::move(cur)});
        // cur was moved from, so it is reset and given the last kept row's size as capacity.
        cur = {};
        cur.reserve(keep);
    }

    static void on_start(void* ud, const XML_Char* name, const XML_Char** atts) {
        auto* h = static_cast<SheetHandler*>(ud);
        guarded(h, [&] {
            std::string_view ln = local_name(name);
            // Elements before sheetData are ignored; inside it a cell's children are handled
            // first, then c inside a row, then row, so a row element met inside a row is ignored.
            if (!h->in_data) {
                if (ln == "sheetData") h->in_data = true;
            } else if (h->in_cell) {
                if (ln == "v") {
                    h->cap = cap_v;
                    h->has_v = true;
                    h->v.clear();
                } else if (ln == "is") {
                    h->in_is = true;
                    h->rph = 0;
                } else if (h->in_is) {
                    if (ln == "rPh") ++h->rph;
                    else if (ln == "t" && h->rph == 0) h->cap = cap_t;
                }
            } else if (h->in_row) {
                if (ln == "c") h->begin_cell(atts);
            } else if (ln == "row") {
                h->begin_row(atts);
            }
        });
    }

    static void on_end(void* ud, const XML_Char* name) {
        auto* h = static_cast<SheetHandler*>(ud);
        guarded(h, [&] {
            if (!h->in_data) return;
            std::string_view ln = local_name(name);
            if (h->in_cell) {
                // Both v and t end capture; the cell's own end is what turns the buffered value
                // into text.
                if (ln == "v" || ln == "t") h->cap = none;
                else if (ln == "rPh") --h->rph;
                else if (ln == "is") h->in_is = false;
                else if (ln == "c") h->end_cell();
            } else if (h->in_row) {
                if (ln == "row") h->end_row();
            } else if (ln == "sheetData") {
                h->in_data = false;
            }
        });
    }

    static void on_text(void* ud, const XML_Char* s, int len) {
        auto* h = static_cast<SheetHandler*>(ud);
        // Text outside v and t returns here, before guarded runs.
        if (h->cap == none) return;
        guarded(h, [&] { (h->cap == cap_v ? h->v : h->inl).append(s, size_t(len)); });
    }
};

Sheet read_sheet(zip::Archive& a, const Book& b, size_t index, const SharedStrings& sst,
                 const std::vector<NumKind>& kinds, const Options& opts, Count& count) {
    Sheet sheet;
    sheet.name = b.sheets[index].name;
    Parser ps;
    SheetHandler h{ps.p, nullptr, sst, kinds, b, index, opts, sheet, count};
    XML_SetUserData(ps.p, &h);
    XML_SetElementHandler(ps.p, SheetHandler::on_start, SheetHandler::on_end);
    XML_SetCharacterDataHandler(ps.p, SheetHandler::on_text);
    ooxml::stream(a, *b.sheets[index].entry, ps.p, &h.err);

    // Every row spans to the last used column.
    size_t pad = 0;
    // sheet.width is at least each row's size because it grows with every stored cell; the padding
    // is charged against the cell limit before any row is resized.
    for (const Row& r : sheet.rows) pad += size_t(sheet.width) - r.cells.size();
    charge_cells(count, pad);
    for (Row& r : sheet.rows) r.cells.resize(size_t(sheet.width));
    // A final tick marks the sheet done, carrying the running totals.
    if (opts.on_rows) opts.on_rows(h.tick(count.rows_seen, h.in_sheet, true));
    return sheet;
}

}  // namespace

NumKind format_kind(int id, const std::string* custom_code) {
    // A custom code for the id decides alone; without one, id 46 is checked before the date range
    // that also contains it, and every other id, 0 included, is plain.
    if (custom_code) return code_kind(*custom_code);
    if (id == 46) return NumKind::elapsed;  // [h]:mm:ss
    if ((id >= 14 && id <= 22) || (id >= 45 && id <= 47) || (id >= 27 && id <= 36) ||
        (id >= 50 && id <= 58))
        return NumKind::date;
    return NumKind::plain;
}

std::string number_text(std::string_view raw) {
    std::string_view v = trim_ascii(raw);
    // Text with no point or exponent is kept digit for digit instead of passing through a double,
    // so "-000123" gives "-123", "-0" gives "0" and a 25-digit integer keeps every digit; other
    // non-numeric text comes back as given, untrimmed.
    if (v.find_first_of(".eE") == std::string_view::npos) {
        // Whole number: its digits with sign, whatever their count.
        std::string_view d = v;
        bool neg = false;
        if (!d.empty() && (d[0] == '-' || d[0] == '+')) {
            neg = d[0] == '-';
            d.remove_prefix(1);
        }
        if (!d.empty() && std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            size_t nz = d.find_first_not_of('0');
            if (nz == std::string_view::npos) return "0";
            return (neg ? "-" : "") + std::string(d.substr(nz));
        }
        return std::string(raw);
    }
    std::optional<double> x = parse_double(v);
    // Decimal and exponent forms go through numfmt::repr; unparsable ones come back as given.
    return x ? numfmt::repr(*x) : std::string(raw);
}

std::string date_text(double v, bool date1904) {
    if (!std::isfinite(v) || std::fabs(v) > 3e6) return "#VALUE!";  // 9999-12-31 is 2958465
    double day = std::floor(v);
    // fmod keeps the sign of v, so a negative fraction is moved into [0, 1) to match the floor:
    // -0.25 gives day -1 and fraction 0.75, printed as 1899-12-29 18:00:00 in the 1900 system.
    double frac = std::fmod(v, 1.0);
    if (frac < 0) frac += 1.0;
    int64_t ms = int64_t(std::nearbyint(frac * 86400.0 * 1000.0));  // ties to even
    // Rounding can reach a whole day, e.g. 0.9999999999 gives 86400000 ms, so such a value skips
    // the clock-only form and carries into the date below.
    if (v >= 0 && v < 1 && ms < MS_PER_DAY) return clock_text(ms);
    int64_t d = int64_t(day);
    // The 1900 system counts a fictitious 29 February 1900, so serials below 60 are shifted one
    // day against the 1899-12-30 epoch: 1.5 gives day 2, printed as 1900-01-01 12:00:00.
    if (!date1904 && v > 0 && v < 60) d += 1;  // serials before the fictitious 1900-02-29
    int64_t epoch = date1904 ? days_from_civil(1904, 1, 1) : days_from_civil(1899, 12, 30);
    // ms / MS_PER_DAY carries a fraction that rounded up to a whole day into the date, and ms %
    // MS_PER_DAY then prints 00:00:00.
    int64_t total = epoch + d + ms / MS_PER_DAY;
    int64_t y;
    int m, dd;
    civil_from_days(total, y, m, dd);
    if (y < 1 || y > 9999) return "#VALUE!";
    return numfmt::fmt("%04d-%02d-%02d ", int(y), m, dd) + clock_text(ms % MS_PER_DAY);
}

std::string elapsed_text(double days) {
    // Hours are not wrapped at 24 and the sign is printed once: 1.5 gives "36:00:00", -0.5 gives
    // "-12:00:00".
    if (!std::isfinite(days) || std::fabs(days) > 1e9) return "#VALUE!";
    int64_t ms = int64_t(std::nearbyint(days * 86400.0 * 1000.0));
    bool neg = ms < 0;
    if (neg) ms = -ms;
    int64_t s = ms / 1000;
    std::string out = numfmt::fmt("%s%lld:%02d:%02d", neg ? "-" : "", (long long)(s / 3600),
                                  int(s / 60 % 60), int(s % 60));
    if (ms % 1000) out += numfmt::fmt(".%06d", int(ms % 1000) * 1000);
    return out;
}

std::vector<Sheet> read(const std::string& path, const Options& opts) {
    zip::Archive a(path);
    Book b = read_book(a);
    // The sizes declared for shared strings, styles and every worksheet are added to what the
    // archive has already inflated and passed to the archive's check before any of those parts is
    // parsed.
    uint64_t declared = a.inflated();
    for (const zip::Entry* e : {b.shared, b.styles})
        if (e) declared += e->size;
    for (const SheetRef& s : b.sheets) declared += s.entry->size;
    a.check_declared(declared);
    SharedStrings sst;
    // Without a shared-string part the table is empty, so any t="s" cell with a value fails;
    // without styles every number is plain.
    if (b.shared) sst = read_shared(a, *b.shared);
    std::vector<NumKind> kinds;
    if (b.styles) kinds = read_styles(a, *b.styles);
    std::vector<Sheet> out;
    out.reserve(b.sheets.size());
    Count count;
    // Sheets are read in workbook order with one Count, so the limits and rows_seen accumulate
    // across them.
    for (size_t i = 0; i < b.sheets.size(); ++i)
        out.push_back(read_sheet(a, b, i, sst, kinds, opts, count));
    return out;
}

std::vector<uint64_t> sheet_weights(const std::string& path) {
    try {
        zip::Archive a(path);
        std::vector<uint64_t> w;
        for (const SheetRef& s : read_book(a).sheets) w.push_back(s.weight);
        return w;
    } catch (const ReadError&) {
        return {};
    }
}

}  // namespace formats::xlsx
