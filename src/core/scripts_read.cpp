// Script documents: finding them in a folder, reading each into rows of texts,
// and the lookup keys of a row.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <new>

#include "core/scripts_index.hpp"
#include "formats/docx_read.hpp"
#include "formats/numbers_read.hpp"
#include "formats/xlsx_read.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace scripts_index {

namespace {

// Linear search for an exact, case-sensitive match; the extension lists are compared against the
// lower-cased result of extension().
template <size_t N>
bool member(const std::array<std::string_view, N>& set, std::string_view s) {
    return std::find(set.begin(), set.end(), s) != set.end();
}

// Expects an already lower-cased name and reports whether it begins with any prefix in PROPIOS;
// list_docs skips such files.
bool own_export(const std::string& lower_name) {
    for (std::string_view p : PROPIOS)
        if (text::starts_with(lower_name, p)) return true;
    return false;
}

// A listed entry that is a folder, symbolic links followed (as a walk lists them).
bool names_folder(const std::string& path, const fsu::DirEntry& e) {
    // For a symbolic link, or an entry whose type the listing did not give, the path itself is
    // asked whether it is a folder.
    if (e.is_dir) return true;
    if (e.is_symlink || e.unknown) return fsu::is_dir(path);
    return false;
}

// ASCII letters, digits, '_' and '-' only; any byte of 0x80 or above ends a token, so non-ASCII
// text always splits tokens.
inline bool token_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
// A token must begin with a letter or digit, so "_abc" yields the token "abc".
inline bool token_start(unsigned char c) { return token_char(c) && c != '_' && c != '-'; }

// Only A–Z change; every other byte, UTF-8 included, is copied as is.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

}  // namespace

// Returns the last dot and what follows, lower-cased; leading dots of hidden names never count.
// "Guion.XLSX" gives ".xlsx", "a.b.docx" gives ".docx", ".bashrc" gives "" (its only dot is at 0,
// before start 1), "a." gives "." and "noext" gives "".
std::string extension(std::string_view name) {
    size_t start = 0;
    while (start < name.size() && name[start] == '.') ++start;
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot < start) return "";
    return text::lower(name.substr(dot));
}

// Depth-first walk with an explicit stack of folders still to list; an empty path or one that is
// not a folder gives an empty result.
std::vector<std::string> list_docs(const std::string& folder) {
    std::vector<std::string> docs;
    if (folder.empty() || !fsu::is_dir(folder)) return docs;
    std::vector<std::string> pending{folder};
    while (!pending.empty()) {
        std::string dir = std::move(pending.back());
        pending.pop_back();
        auto entries = fsu::list_dir(dir);
        if (!entries) continue;  // unreadable subfolder: skipped
        for (const fsu::DirEntry& e : *entries) {
            std::string path = fsu::join(dir, e.name);
            if (names_folder(path, e)) {
                // A Numbers package is one document; its insides are not walked.
                if (member(NUMBERS_EXTS, extension(e.name))) docs.push_back(path);
                else if (e.name[0] != '.' && !e.is_symlink) pending.push_back(path);
                // A folder is never tested as a file below; hidden folders and symlinked folders
                // are not descended into, but a Numbers package is kept even when hidden.
                continue;
            }
            // Names starting with "~$" or "." are skipped before any extension test.
            if (text::starts_with(e.name, "~$") || e.name[0] == '.') continue;
            if (own_export(text::lower(e.name))) continue;
            if (member(INDEXABLE, extension(e.name))) docs.push_back(path);
        }
    }
    // Sorting makes the result independent of the order the walk and the listings produced.
    std::sort(docs.begin(), docs.end());
    return docs;
}

// Looks only at the folder's own entries, with no recursion, and returns bare names (not paths) in
// listing order, folders included when their extension matches; an empty or unreadable folder
// gives an empty list.
std::vector<std::string> legacy_names(const std::string& folder) {
    std::vector<std::string> out;
    if (folder.empty()) return out;
    auto entries = fsu::list_dir(folder);
    if (!entries) return out;
    for (const fsu::DirEntry& e : *entries)
        if (member(LEGACY_EXTS, extension(e.name))) out.push_back(e.name);
    return out;
}

// ---- readers -----------------------------------------------------------------

std::vector<ReadRow> _read_xlsx(const std::string& path, const Progress& progress) {
    // The total is estimated from the sheets' XML sizes, with the bytes per
    // row calibrated on every sheet read so far.
    struct Est {
        // Bytes per row assumed until a finished sheet of more than 20 rows gives a measured
        // figure.
        double per_row = 200.0;
        // Until set, the reported total is 0, meaning unknown.
        bool calibrated = false;
        // Summed weight of the sheets already finished.
        double done = 0.0;
        int64_t seen = 0;  // rows delivered over all sheets, blank ones included
    };
    Est est;
    formats::xlsx::Options opts;
    std::string base = fsu::basename(path);
    if (progress) {
        opts.every = 400;
        // Captures locals by reference; valid because opts and the call using it end within this
        // function.
        opts.on_rows = [&est, &base, &progress](const formats::xlsx::Tick& t) {
            double weight = double(t.weight);
            est.seen = t.rows_seen;
            if (t.sheet_done) {
                est.done += weight;
                if (t.rows_in_sheet > 20 && weight > 0) {
                    // Running average with the old value: 200 per row and a sheet of 30000 over
                    // 100 rows (300 per row) gives 250.
                    est.per_row = (est.per_row + weight / double(t.rows_in_sheet)) / 2;
                    est.calibrated = true;
                }
                return;
            }
            // With no total weight, total is 1, so the remaining part is about 0 and the estimate
            // falls back to the rows seen.
            double total = t.total_weight > 0 ? double(t.total_weight) : 1.0;
            // Worked case: total 100000, done 30000, tick weight 50000, 100 rows in sheet at 250 →
            // advance 30000+min(50000,25000)=55000; remaining 45000/250=180; with 220 rows seen
            // the estimate is 400.
            double advance = est.done + std::min(weight, double(t.rows_in_sheet) * est.per_row);
            auto estimate = int64_t(double(t.rows_seen) + std::max(0.0, total - advance) / est.per_row);
            // Keeps the total at least one ahead of the count while reading; 0 before calibration.
            int64_t reported = est.calibrated ? std::max(estimate, t.rows_seen + 1) : 0;
            progress(t.rows_seen, reported,
                     "leyendo " + base + " · " + std::string(t.title));
        };
    }
    std::vector<formats::xlsx::Sheet> sheets = formats::xlsx::read(path, opts);
    std::vector<ReadRow> out;
    for (auto& s : sheets)
        for (auto& r : s.rows) out.push_back(ReadRow{s.name, r.n, std::move(r.cells)});
    // Final call reports count equal to total so the bar completes; est.seen stays 0 if no tick
    // arrived.
    if (progress) progress(est.seen, est.seen, "leyendo " + base);
    return out;
}

// Blank rows are dropped; each kept row is counted at its padded width toward MAX_CELLS, and
// passing it throws ReadError, which read_doc turns into an error message.
std::vector<ReadRow> _read_numbers(const std::string& path) {
    formats::numbers::Document doc = formats::numbers::read(path);
    std::vector<ReadRow> out;
    size_t cells = 0;
    for (auto& sheet : doc.sheets) {
        for (auto& table : sheet.tables) {
            // A sheet with one table is named alone; otherwise the table name is appended with " ·
            // ".
            std::string loc = sheet.tables.size() == 1 ? sheet.name : sheet.name + " · " + table.name;
            for (auto& r : table.rows) {
                // A row with no cells counts as blank too.
                bool blank = std::all_of(r.cells.begin(), r.cells.end(), formats::is_blank);
                if (blank) continue;
                // A row spans all the table's columns, as the table shows it.
                cells += std::max<size_t>(table.n_cols, r.cells.size());
                if (cells > formats::MAX_CELLS)
                    throw formats::ReadError("el documento tiene demasiadas celdas para leerlo");
                // Short rows are padded with default cells: with 5 columns, a 3-cell row gets 2
                // more.
                if (r.cells.size() < table.n_cols) r.cells.resize(table.n_cols);
                out.push_back(ReadRow{loc, int64_t(r.n), std::move(r.cells)});
            }
        }
    }
    return out;
}

// Paragraphs come first under loc "texto", then each table as "tabla 1", "tabla 2"… with the row
// numbers the reader gave.
std::vector<ReadRow> _read_docx(const std::string& path) {
    formats::docx::Document doc = formats::docx::read(path);
    std::vector<ReadRow> out;
    for (auto& p : doc.paragraphs) out.push_back(ReadRow{"texto", p.n, std::move(p.cells)});
    for (size_t t = 0; t < doc.tables.size(); ++t) {
        std::string loc = "tabla " + std::to_string(t + 1);
        for (auto& r : doc.tables[t].rows) out.push_back(ReadRow{loc, r.n, std::move(r.cells)});
    }
    return out;
}

// Chooses the reader by extension: SHEET_EXTS → xlsx, NUMBERS_EXTS → numbers, anything else is
// read as docx; the untrimmed path is what the readers get.
std::pair<std::string, std::vector<ReadRow>> _read_doc(const std::string& path, const Progress& progress) {
    std::string_view trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);  // "Guion.numbers/"
    std::string ext = extension(fsu::basename(std::string(trimmed)));
    if (member(SHEET_EXTS, ext)) return {"xlsx", _read_xlsx(path, progress)};
    if (member(NUMBERS_EXTS, ext)) return {"numbers", _read_numbers(path)};
    return {"docx", _read_docx(path)};
}

// Every exception is turned into an error text, so callers never see a throw; std::bad_alloc is
// caught before std::exception, from which it derives.
DocRead read_doc(const std::string& path, const Progress& progress) {
    DocRead out;
    try {
        auto [kind, rows] = _read_doc(path, progress);
        out.kind = kind;
        out.rows = std::move(rows);
    } catch (const formats::ReadError& e) {
        out.error = std::string("documento ilegible: ") + e.what();
    } catch (const std::bad_alloc&) {
        out.error = "sin memoria: el documento es demasiado grande para leerlo";
    } catch (const std::exception& e) {
        out.error = std::string("error inesperado: ") + e.what();
    } catch (...) {
        out.error = "error inesperado: fallo desconocido";
    }
    // Keeps the rule that a result carrying an error carries no rows.
    if (out.error) out.rows.clear();
    return out;
}

// ---- tokens and keys ---------------------------------------------------------

bool has_audio_suffix(std::string_view s) { return drop_audio_suffix(s).size() != s.size(); }

// Case-insensitive match against the list, after dropping one trailing newline; the first match
// wins. "Take_01.WAV\n" gives "Take_01", while "x.aiff" does not match ".aif" and goes on to
// ".aiff".
std::string_view drop_audio_suffix(std::string_view s) {
    static constexpr std::string_view EXTS[] = {".wav", ".aif", ".aiff", ".mp3", ".flac", ".m4a", ".ogg"};
    std::string_view body = s;
    if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    for (std::string_view ext : EXTS) {
        if (body.size() < ext.size()) continue;
        std::string_view tail = body.substr(body.size() - ext.size());
        bool same = true;
        for (size_t i = 0; i < ext.size() && same; ++i) {
            char c = tail[i];
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
            same = c == ext[i];
        }
        if (same) return body.substr(0, body.size() - ext.size());
    }
    // With no match the input comes back whole, newline included, so has_audio_suffix sees no
    // change in size.
    return s;
}

namespace {

// Calls `f` with each token of `text`, left to right.
template <class F>
void each_token(std::string_view text, F&& f) {
    // A token starts at a letter or digit, runs over token characters and may cross a dot only
    // when a token character follows. "see ROLL_01.take2.wav, ok." yields "see",
    // "ROLL_01.take2.wav" and "ok".
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        if (!token_start((unsigned char)text[i])) {
            ++i;
            continue;
        }
        size_t start = i++;
        while (i < n && token_char((unsigned char)text[i])) ++i;
        // ".xxx" groups: a dot not followed by a token character ends the token.
        while (i + 1 < n && text[i] == '.' && token_char((unsigned char)text[i + 1])) {
            i += 2;
            while (i < n && token_char((unsigned char)text[i])) ++i;
        }
        f(text.substr(start, i - start));
    }
}

}  // namespace

// Needs at least 6 bytes and some '-', '.' or digit: "take-one" passes, "abc12" (5 bytes) and
// "ab_cde_f" (no such character) do not.
bool _interesting(std::string_view token) {
    if (token.size() < 6) return false;  // tokens are ASCII: bytes are characters
    for (char c : token)
        if (c == '-' || c == '.' || (c >= '0' && c <= '9')) return true;
    return false;
}

// Gives the lower-cased token and, when different, its form without an audio extension, each only
// if at least 5 long. "SC01_T2.WAV" gives "sc01_t2.wav" and "sc01_t2"; "ab.wav" keeps only
// "ab.wav".
std::vector<std::string> _keys(std::string_view token) {
    std::vector<std::string> out;
    std::string low = ascii_lower(token);
    std::string bare(drop_audio_suffix(low));
    if (low.size() >= 5) out.push_back(low);
    if (bare.size() >= 5 && bare != low) out.push_back(std::move(bare));
    return out;
}

// Keys are unique and in first-seen order; the duplicate check is a linear search of the keys
// gathered so far.
std::vector<std::string> row_keys(const std::vector<std::string>& cells) {
    // Cells are joined with " | ", which separates tokens: each cell can be
    // tokenised alone.
    std::vector<std::string> out;
    for (const std::string& cell : cells)
        each_token(cell, [&](std::string_view tok) {
            if (!_interesting(tok)) return;
            for (std::string& k : _keys(tok))
                if (std::find(out.begin(), out.end(), k) == out.end()) out.push_back(std::move(k));
        });
    return out;
}

// Serialises a row as loc, n and its cells.
Json to_json(const ReadRow& r) { return Json{{"loc", r.loc}, {"n", r.n}, {"cells", r.cells}}; }

}  // namespace scripts_index
