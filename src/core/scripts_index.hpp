#pragma once
// The script index: the script documents of a folder (XLSX/XLSM, DOCX, Numbers)
// read into rows of texts, with lookup keys taken from every token that can name
// an audio file, a guess of each sheet's column roles, and a gzip cache file in
// the data folder so that unchanged documents are never read twice.
//
// Readers (scripts_read.cpp): listing, the three readers, tokens and keys.
// Index (scripts_index.cpp, scripts_roles.cpp, scripts_cache.cpp): build,
// column roles, find, context, the cache file.
//
// Rows and records are typed here; to_json() converts them at the edge.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/progress.hpp"
#include "util/json.hpp"

namespace scripts_index {

// ---- documents and read rows -------------------------------------------------

inline constexpr std::array<std::string_view, 2> SHEET_EXTS{".xlsx", ".xlsm"};
inline constexpr std::array<std::string_view, 1> NUMBERS_EXTS{".numbers"};
inline constexpr std::array<std::string_view, 1> DOC_EXTS{".docx"};
inline constexpr std::array<std::string_view, 4> INDEXABLE{".xlsx", ".xlsm", ".numbers", ".docx"};
// Name prefixes of the program's own exports (compared with the lower-cased name).
inline constexpr std::array<std::string_view, 5> PROPIOS{"revision-", "guion-asrec", "sonderal", "pendientes",
                                                         "historial"};
// Old formats that are reported, never read.
inline constexpr std::array<std::string_view, 2> LEGACY_EXTS{".xls", ".doc"};

// One non-blank row of a document: its location (sheet, "Hoja · Tabla",
// "texto", "tabla N"), its 1-based number there (blank rows counted) and its
// cells from the first column on, untrimmed.
struct ReadRow {
    std::string loc;
    int64_t n = 0;
    std::vector<std::string> cells;
};

// Lower-cased extension: from the last "." of the name, leading dots not counted.
std::string extension(std::string_view name);

// Script documents under `folder`, sorted by path (code-point order): Numbers
// packages count as documents and are not entered; hidden entries, office lock
// files (~$) and the program's own exports are skipped. Empty when `folder` is
// empty or not a folder.
std::vector<std::string> list_docs(const std::string& folder);

// Names of the .xls/.doc entries at the top of `folder`, in listing order.
std::vector<std::string> legacy_names(const std::string& folder);

// Reads one document: kind ("xlsx", "numbers" or "docx", by extension) and its
// non-blank rows in document order. Throws on a document it cannot read
// (formats::ReadError for the expected failures). `progress` (may be empty) is
// used by the XLSX reader only.
std::pair<std::string, std::vector<ReadRow>> _read_doc(const std::string& path, const Progress& progress = {});
std::vector<ReadRow> _read_xlsx(const std::string& path, const Progress& progress = {});
std::vector<ReadRow> _read_numbers(const std::string& path);
std::vector<ReadRow> _read_docx(const std::string& path);

// A document read without throwing: kind null and an error text on failure.
struct DocRead {
    std::optional<std::string> kind;
    std::vector<ReadRow> rows;
    std::optional<std::string> error;  // "<kind of failure>: <message>"
};
DocRead read_doc(const std::string& path, const Progress& progress = {});

// ---- tokens and keys ---------------------------------------------------------

// True when `s` ends in an audio extension (.wav .aif .aiff .mp3 .flac .m4a .ogg,
// any case), optionally followed by one final line feed.
bool has_audio_suffix(std::string_view s);
// `s` without a final audio extension (and the line feed after it).
std::string_view drop_audio_suffix(std::string_view s);

// A token is an ASCII letter or digit, then letters, digits, "_" and "-", then
// any ".xxx" groups; anything else separates tokens.
//
// At least 6 characters and a "-", "." or digit: a token that can name a file.
bool _interesting(std::string_view token);
// The token lower-cased, with and without its audio extension; keys under 5
// characters dropped, no repeats.
std::vector<std::string> _keys(std::string_view token);
// Keys of a row: the union of _keys over the interesting tokens of its cells
// joined by " | ", in order of first appearance.
std::vector<std::string> row_keys(const std::vector<std::string>& cells);

Json to_json(const ReadRow& r);  // {loc, n, cells}

// ---- the index -----------------------------------------------------------------

inline constexpr size_t TOPE_HITS = 400;      // most hits find() returns
inline constexpr size_t TOPE_PARECIDAS = 200;  // a suffix lookup with more rows finds nothing
inline constexpr int CONTEXT_SPAN = 40;

inline constexpr std::array<std::string_view, 9> FILE_WORDS{"filename", "file name", "archivo", "audio", "wav",
                                                            "asset",    "take",      "label",   "id"};
inline constexpr std::array<std::string_view, 4> TOL_EXTRA{"categ", "constrain", "tipo", "variance"};
inline constexpr std::array<std::string_view, 13> TOL_WORDS{"tol",  "sinc", "sync",  "lip",       "labial",
                                                            "margen", "desvi", "diff", "dif",   "categ",
                                                            "constrain", "tipo", "variance"};

// The guess for one column of a sheet.
struct ColGuess {
    int i = 0;
    std::string header;
    std::string role;  // "archivo", "tolerancia?", "texto", "etiqueta", "otro", "vacía"
    std::string lang = "?";
    double fill = 0.0;                 // 2 decimals
    double fileish = 0.0;              // 2 decimals
    std::optional<double> avg_words;  // 1 decimal; none for "vacía"
};

// The guess for one location.
struct SheetRoles {
    std::vector<ColGuess> cols;
    std::optional<int> file_col;
    std::vector<int> text_cols;
    std::optional<int> tol_col;
    std::vector<std::string> header;
};

// Location -> roles, in order of first appearance.
using Roles = std::vector<std::pair<std::string, SheetRoles>>;

struct Doc {
    std::string path;
    std::string name;
    std::optional<std::string> kind;  // null when reading failed
    int64_t rows = 0;
    std::optional<std::string> error;
    Roles roles;
    const SheetRoles* roles_of(std::string_view loc) const;  // nullptr when none
};

struct ScriptRow {
    int32_t doc = 0;  // document id
    std::string loc;
    int64_t n = 0;
    std::vector<std::string> cells;
};

// Lookup key -> row ids (ascending, no repeats), keys kept in insertion order.
struct KeyMap {
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    std::vector<std::string> names;              // insertion order
    std::vector<std::vector<int32_t>> ids;       // parallel to names
    std::unordered_map<std::string, uint32_t, Hash, std::equal_to<>> slot;

    const std::vector<int32_t>* find(std::string_view key) const;
    std::vector<int32_t>& at_or_add(const std::string& key);
    void reserve(size_t n);
    size_t size() const { return names.size(); }
};

struct Index {
    std::string sig;     // 40 hex digits, or "vacio" without documents
    std::string folder;  // as given
    std::vector<Doc> docs;
    std::vector<ScriptRow> rows;
    KeyMap keys;
    std::vector<std::string> skipped_legacy;

    // Memory only, built on first use and never copied with the index.
    struct Lazy {
        Lazy() = default;
        Lazy(const Lazy&) {}
        Lazy& operator=(const Lazy&) { return *this; }
        std::once_flag rev_once;
        std::vector<std::string> rev;   // keys written backwards, sorted
        std::vector<uint32_t> rev_slot;  // the key slot of each
        // Sheet tables of the content check, kept as long as the index.
        std::mutex tablas_mu;
        std::unordered_map<std::string, std::shared_ptr<const void>> _tablas;
    };
    mutable Lazy lazy;
};

// Reads the folder's documents, or the cache file when its signature matches
// (unless `force`). Throws when a document vanishes before its status is read
// or the cache file cannot be written.
Index build(const std::string& folder, bool force = false, const Progress& progress = {});
// Appends one document read (its record with roles, its rows and their keys).
void add_doc(Index& idx, const std::string& path, DocRead read);

Roles _roles(const std::vector<ReadRow>& rows);
std::optional<int> _pick_file(const std::vector<ColGuess>& cols);
std::optional<int> _pick_tol(const std::vector<ColGuess>& cols);

std::string _signature(const std::string& folder, const std::vector<std::string>& paths);
std::string _cache_path(const std::string& folder);

// The cache file: gzip of the index as ASCII-escaped JSON; nullopt when it is
// missing, damaged or not a valid index.
void write_cache(const std::string& path, const Index& idx);
std::optional<Index> read_cache(const std::string& path);

// One row found by find(); the pointers stay valid as long as the index.
struct Hit {
    int32_t rid = 0;
    const Doc* doc = nullptr;
    const ScriptRow* row = nullptr;
    const SheetRoles* roles = nullptr;  // nullptr: none
};

struct Lookup {
    struct DocCount {
        const Doc* doc = nullptr;
        int64_t hits = 0;
    };
    std::vector<DocCount> docs;
    std::vector<Hit> hits;
};

// Rows whose keys hold `base_name` (audio extension dropped), else rows of
// keys that end with it or equal it without a 1-3 character prefix.
Lookup find(const Index* idx, std::string_view base_name);
const std::vector<std::string>& _invertidas(const Index& idx);
std::vector<int32_t> _parecidas(const Index& idx, std::string_view b);

// Location of row `rid` when it belongs to the document at `path`.
std::optional<std::string> hoja_de(const Index& idx, const std::string& path, int64_t rid);

struct ContextRow {
    const ScriptRow* row = nullptr;
    bool focus = false;
    bool header = false;
};
std::vector<ContextRow> context(const Index& idx, const std::string& path, int64_t rid, int span = CONTEXT_SPAN);

Json to_json(const ColGuess& c);
Json to_json(const SheetRoles& r);
Json to_json(const Roles& r);
Json to_json(const Doc& d);
Json to_json(const Hit& h);
Json to_json(const Lookup& l);
Json to_json(const ContextRow& c);

}  // namespace scripts_index
