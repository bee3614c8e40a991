// The index's cache file: gzip of one JSON object {sig, folder, docs, rows,
// keys, skipped_legacy}, characters outside ASCII escaped.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <future>
#include <stdexcept>

#include "core/scripts_index.hpp"
#include "util/fs.hpp"

namespace scripts_index {

namespace {

using Plain = nlohmann::json;

// ---- writing -------------------------------------------------------------------

// Appends `s` as a JSON string the way nlohmann's dump does with ensure_ascii:
// short escapes for quote, backslash and \b \f \n \r \t, \u00xx for the other
// controls and DEL, \uxxxx (surrogate pairs above U+FFFF) for the rest, and
// \ufffd for bytes that are not UTF-8. Done here by hand because building a
// JSON value per cell cost more than the whole rest of the file.
void put_str(std::string& out, std::string_view s) {
    static const char* HEX = "0123456789abcdef";
    auto u4 = [&](uint32_t c) {
        char b[6] = {'\\', 'u', HEX[(c >> 12) & 15], HEX[(c >> 8) & 15], HEX[(c >> 4) & 15], HEX[c & 15]};
        out.append(b, 6);
    };
    out += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        // Bytes that need no escape (printable ASCII other than quote and backslash) are copied in
        // one append per run; the run stops at a control byte, DEL, a quote, a backslash or any
        // byte from 0x80 up.
        size_t run = i;
        while (run < n && p[run] >= 0x20 && p[run] < 0x7F && p[run] != '"' && p[run] != '\\') ++run;
        out.append(s.data() + i, run - i);
        i = run;
        if (i == n) break;
        unsigned char c = p[i];
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default: u4(c);
            }
            ++i;
            continue;
        }
        // A UTF-8 sequence. An ill-formed one is replaced, like nlohmann does, by
        // one U+FFFD per maximal subpart (the bytes that could still have begun a
        // valid sequence).
        size_t len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        // The payload bits of the lead byte. Each accepted continuation byte shifts in six more.
        uint32_t cp = len == 4 ? c & 0x07 : len == 3 ? c & 0x0F : c & 0x1F;
        size_t k = 1;
        for (; len && k < len && i + k < n; ++k) {
            unsigned char lo = 0x80, hi = 0xBF, b = p[i + k];
            // Only the second byte has narrower limits. They reject overlong forms after E0 and
            // F0, surrogates after ED, and code points above U+10FFFF after F4.
            if (k == 1) {
                if (c == 0xE0) lo = 0xA0;
                else if (c == 0xED) hi = 0x9F;
                else if (c == 0xF0) lo = 0x90;
                else if (c == 0xF4) hi = 0x8F;
            }
            if (b < lo || b > hi) break;
            cp = (cp << 6) | (b & 0x3F);
        }
        // A sequence cut off by the end of the input also leaves k < len. The i += k skips exactly
        // the accepted prefix.
        if (!len || k < len) {
            u4(0xFFFD);
            i += k;
            continue;
        }
        // Above the BMP the code point is split into a surrogate pair. For U+1F600, cp - 0x10000 =
        // 0xF600, which gives 0xD83D and then 0xDE00.
        if (cp > 0xFFFF) {
            cp -= 0x10000;
            u4(0xD800 + (cp >> 10));
            u4(0xDC00 + (cp & 0x3FF));
        } else {
            u4(cp);
        }
        i += len;
    }
    out += '"';
}

// A JSON array of strings; an empty vector gives [].
void put_strs(std::string& out, const std::vector<std::string>& v) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ',';
        put_str(out, v[i]);
    }
    out += ']';
}

// The object is written by hand, with rows and keys (the bulk of the file) through put_str.
// Members go in the order sig, folder, docs, rows, keys, skipped_legacy. Writing rows before keys
// lets the Reader size the key map from the rows it has already parsed.
std::string to_text(const Index& idx) {
    std::string out;
    // Only a capacity hint; the string still grows past it.
    out.reserve(256 * idx.rows.size() + 64 * idx.keys.size() + 4096);
    out += "{\"sig\":";
    put_str(out, idx.sig);
    out += ",\"folder\":";
    put_str(out, idx.folder);
    out += ",\"docs\":[";
    for (size_t d = 0; d < idx.docs.size(); ++d) {
        if (d) out += ',';
        // Doc records are few, so they go through to_json and dump: compact, ensure_ascii and
        // replacing invalid UTF-8. The escaping matches put_str.
        out += to_json(idx.docs[d]).dump(-1, ' ', true, Json::error_handler_t::replace);
    }
    out += "],\"rows\":[";
    for (size_t r = 0; r < idx.rows.size(); ++r) {
        const ScriptRow& row = idx.rows[r];
        if (r) out += ',';
        out += "{\"doc\":" + std::to_string(row.doc) + ",\"loc\":";
        put_str(out, row.loc);
        out += ",\"n\":" + std::to_string(row.n) + ",\"cells\":";
        put_strs(out, row.cells);
        out += '}';
    }
    // Keys are a JSON object from name to an array of row ids. They are written in slot order, and
    // names[k] and ids[k] are parallel.
    out += "],\"keys\":{";
    for (size_t k = 0; k < idx.keys.size(); ++k) {
        if (k) out += ',';
        put_str(out, idx.keys.names[k]);
        out += ":[";
        const auto& ids = idx.keys.ids[k];
        for (size_t i = 0; i < ids.size(); ++i) {
            if (i) out += ',';
            out += std::to_string(ids[i]);
        }
        out += ']';
    }
    out += "},\"skipped_legacy\":";
    put_strs(out, idx.skipped_legacy);
    out += '}';
    return out;
}

// One gzip member of `data`.
std::string gzip_member(std::string_view data) {
    // The zero-initialised stream leaves zalloc, zfree and opaque null, so zlib uses its default
    // allocator.
    z_stream z{};
    // Speed over size: the file is rewritten at every build that reads documents
    // (level 1 with the larger hash tables also inflates faster than with the default ones).
    if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("no se pudo comprimir el índice de guiones");
    // deflateBound is the worst-case output size, so one deflate(Z_FINISH) call can finish the
    // stream; 32 bytes more is spare room.
    std::string out(deflateBound(&z, uLong(data.size())) + 32, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = uInt(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    int rc = deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    // The zlib state is freed before the result is checked, so it is also released on the throwing
    // path.
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("no se pudo comprimir el índice de guiones");
    return out;
}

// A large text is compressed in two halves at once, as two gzip members one
// after the other (which gzip readers take as one stream).
std::string gzip(const std::string& data) {
    // Texts under 1 MiB make one member. A 3 MiB text becomes two members of 1.5 MiB input each,
    // compressed at the same time.
    constexpr size_t SPLIT_FROM = 1 << 20;
    if (data.size() < SPLIT_FROM) return gzip_member(data);
    std::string_view all(data);
    size_t half = all.size() / 2;
    // The lambda captures all and half by reference. That is sound because get() runs before they
    // go out of scope, and a std::async future's destructor waits for the task if the first half
    // throws.
    auto second = std::async(std::launch::async, [&] { return gzip_member(all.substr(half)); });
    std::string out = gzip_member(all.substr(0, half));
    // The second member goes after the first, so decompression yields the text in order.
    out += second.get();
    return out;
}

// ---- reading -------------------------------------------------------------------

std::optional<std::string> gunzip(const std::string& data) {
    // A gzip member has a 10-byte header and an 8-byte trailer, so shorter data cannot hold one.
    if (data.size() < 18) return std::nullopt;
    // Inflate straight into a buffer of the size the trailer states (modulo
    // 2^32; no more than deflate can expand to), growing it when that was short
    // (several members, or a wrapped size).
    uint32_t isize = 0;
    // ISIZE is the last four bytes, little-endian. With two members it is only the second member's
    // size, so the buffer falls short and doubles below.
    for (int k = 3; k >= 0; --k) isize = (isize << 8) | (unsigned char)data[data.size() - 4 + size_t(k)];
    // The cap of 1032 times the compressed size (about deflate's largest ratio) keeps a damaged
    // trailer from asking for a huge buffer. The + 1 keeps the buffer from being empty, since
    // doubling a size of 0 would never grow it.
    std::string out(std::min<uint64_t>(isize, uint64_t(data.size()) * 1032) + 1, '\0');
    z_stream z{};
    // 15 + 32 lets inflate detect a zlib or a gzip header by itself.
    if (inflateInit2(&z, 15 + 32) != Z_OK) return std::nullopt;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = uInt(data.size());
    size_t done = 0;
    int rc = Z_OK;
    for (;;) {
        // The output pointer is recomputed from done after each resize, because resizing may move
        // the buffer.
        if (done == out.size()) out.resize(out.size() * 2);
        z.next_out = reinterpret_cast<Bytef*>(out.data() + done);
        z.avail_out = uInt(out.size() - done);
        rc = inflate(&z, Z_NO_FLUSH);
        done = out.size() - z.avail_out;
        // End of one member. If input remains, inflateReset starts the next member and keeps
        // next_in and avail_in. Bytes that are not a valid member then make inflate fail, and the
        // result is nullopt.
        if (rc == Z_STREAM_END) {
            if (z.avail_in == 0) break;
            if (inflateReset(&z) != Z_OK) break;  // the next member
            rc = Z_OK;
            continue;
        }
        // Z_BUF_ERROR with no output room only means the buffer is full: it is doubled and inflate
        // is called again.
        if (rc == Z_BUF_ERROR && z.avail_out == 0) continue;  // only the output was full
        // Input used up while output room remains means the data ended before its stream did.
        if (rc != Z_OK || (z.avail_in == 0 && z.avail_out != 0)) break;  // damaged or cut short
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return std::nullopt;
    out.resize(done);
    return out;
}

// Fills an Index from the JSON text as the parser reads it, without a DOM.
// Anything of the wrong type or a record missing a field rejects the file;
// members it does not know are skipped.
class Reader final : public nlohmann::json_sax<Plain> {
public:
    // Records are appended to idx in place as they open, so a rejected parse leaves partial data;
    // read_cache then discards the whole Index.
    explicit Reader(Index& idx) : idx_(idx) {}

    bool null() override { return scalar(Val{Val::NUL}); }
    // Booleans become OTHER, which no field accepts, so a known member holding one rejects the
    // file.
    bool boolean(bool) override { return scalar(Val{Val::OTHER}); }
    bool number_integer(number_integer_t v) override { return scalar(Val{Val::INT, v, double(v)}); }
    bool number_unsigned(number_unsigned_t v) override {
        // Values above INT64_MAX become OTHER and are rejected by every typed field.
        return v > uint64_t(INT64_MAX) ? scalar(Val{Val::OTHER}) : scalar(Val{Val::INT, int64_t(v), double(v)});
    }
    // A float carries only d, so integer fields refuse it while fill, fileish and avg_words accept
    // either kind of number.
    bool number_float(number_float_t v, const string_t&) override { return scalar(Val{Val::FLOAT, 0, v}); }
    // The pointer refers to the parser's own string; take() moves out of it and is only valid
    // during this call.
    bool string(string_t& s) override { return scalar(Val{Val::STR, 0, 0, &s}); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(false); }
    bool start_array(std::size_t) override { return open(true); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    // The member name is kept in the open frame; the next open() or scalar() decides by it. Array
    // frames keep an empty key.
    bool key(string_t& k) override {
        st_.back().key = std::move(k);
        return true;
    }
    // Any syntax error stops the parse with false.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    // The record or list the parser is inside. SKIP marks an unknown member and everything nested
    // in it.
    enum class C { ROOT, DOCS, DOC, ROLES, SHEET, COLS, COL, TEXT_COLS, HEADER, ROWS, ROW, CELLS, KEYS, KEYLIST, LEGACY, SKIP };
    struct Frame {
        C c;
        std::string key;
        // The required members already read in this record, one bit each as given by bit().
        uint32_t seen = 0;
    };
    struct Val {
        enum Kind { NUL, INT, FLOAT, STR, OTHER } kind;
        int64_t i = 0;
        double d = 0;
        string_t* s = nullptr;
    };

    // The members each record must have, one bit each.
    static uint32_t bit(C c, const std::string& k) {
        // A member's bit is its position in its list. For example, "n" of a ROW gives 1 << 2 = 4.
        // Unknown names and frames that are not listed give 0.
        static const std::pair<C, std::vector<std::string_view>> FIELDS[] = {
            {C::ROOT, {"sig", "folder", "docs", "rows", "keys", "skipped_legacy"}},
            {C::DOC, {"path", "name", "kind", "rows", "error", "roles"}},
            {C::SHEET, {"cols", "file_col", "text_cols", "tol_col", "header"}},
            {C::COL, {"i", "header", "role", "lang", "fill", "fileish", "avg_words"}},
            {C::ROW, {"doc", "loc", "n", "cells"}},
        };
        for (auto& [fc, names] : FIELDS)
            if (fc == c)
                for (size_t b = 0; b < names.size(); ++b)
                    if (names[b] == k) return 1u << b;
        return 0;
    }
    static uint32_t required(C c) {
        switch (c) {
            // Every listed member is required, except COL's avg_words (bit 6). Lists and other
            // frames have no requirement.
            case C::ROOT: case C::DOC: return 0x3F;
            case C::SHEET: return 0x1F;
            case C::COL: return 0x3F;  // avg_words is optional
            case C::ROW: return 0x0F;
            default: return 0;
        }
    }

    // doc() and sheet() are the records appended last. open() appends them before pushing the DOC,
    // SHEET or COL frame that uses them.
    Doc& doc() { return idx_.docs.back(); }
    SheetRoles& sheet() { return doc().roles.back().second; }

    bool open(bool array) {
        // The top-level value must be an object.
        if (st_.empty()) {
            if (array) return false;
            st_.push_back({C::ROOT, {}});
            return true;
        }
        Frame& f = st_.back();
        const std::string& k = f.key;
        C child = C::SKIP;
        switch (f.c) {
            case C::ROOT:
                // A known scalar member given as a container (say "sig": {}) has a nonzero bit and
                // is rejected; an unknown name becomes SKIP.
                if (k == "docs") child = C::DOCS;
                else if (k == "rows") child = C::ROWS;
                else if (k == "keys") child = C::KEYS, idx_.keys.reserve(2 * idx_.rows.size());  // about two a row
                else if (k == "skipped_legacy") child = C::LEGACY;
                else if (bit(f.c, k)) return false;
                // "keys" must be an object, and "docs", "rows" and "skipped_legacy" must be
                // arrays.
                if ((child == C::KEYS) == array && child != C::SKIP) return false;
                break;
            case C::DOCS:
                if (array) return false;
                idx_.docs.emplace_back();
                child = C::DOC;
                break;
            case C::DOC:
                // "roles" given as an array has a bit and is rejected.
                if (k == "roles" && !array) child = C::ROLES;
                else if (bit(f.c, k)) return false;
                break;
            // Each member name of "roles" is a location, and its object is that location's
            // SheetRoles.
            case C::ROLES:
                if (array) return false;
                doc().roles.emplace_back(k, SheetRoles{});
                child = C::SHEET;
                break;
            case C::SHEET:
                if (k == "cols") child = C::COLS;
                else if (k == "text_cols") child = C::TEXT_COLS;
                else if (k == "header") child = C::HEADER;
                else if (bit(f.c, k)) return false;
                // "cols", "text_cols" and "header" must be arrays.
                if (child != C::SKIP && !array) return false;
                break;
            case C::COLS:
                if (array) return false;
                sheet().cols.emplace_back();
                child = C::COL;
                break;
            case C::ROWS:
                if (array) return false;
                idx_.rows.emplace_back();
                child = C::ROW;
                break;
            case C::ROW:
                if (k == "cells" && array) child = C::CELLS;
                else if (bit(f.c, k)) return false;
                break;
            case C::KEYS:
                if (!array) return false;
                // list_ points into keys.ids and collects this key's ids until the array closes.
                // Clearing it means a repeated name keeps only its last list.
                list_ = &idx_.keys.at_or_add(k);
                list_->clear();
                child = C::KEYLIST;
                break;
            case C::COL:
                // A COL holds scalars only: a container under a known name rejects the file, and
                // one under an unknown name is skipped.
                if (bit(f.c, k)) return false;
                break;
            case C::SKIP:
                break;
            // TEXT_COLS, HEADER, CELLS, KEYLIST and LEGACY hold scalars only.
            default:  // a list of scalars
                return false;
        }
        st_.push_back({child, {}});
        return true;
    }

    // On close, the record's required bits are checked, and then the parent marks this member as
    // seen. A ROW without "cells" ends with seen = 0x07 against 0x0F and fails. Array elements
    // have the key "", whose bit is 0.
    bool close() {
        Frame f = std::move(st_.back());
        st_.pop_back();
        if ((f.seen & required(f.c)) != required(f.c)) return false;
        if (!st_.empty()) st_.back().seen |= bit(st_.back().c, st_.back().key);
        return true;
    }

    bool scalar(const Val& v) {
        // A bare scalar as the whole document is rejected.
        if (st_.empty()) return false;
        Frame& f = st_.back();
        const std::string& k = f.key;
        const bool str = v.kind == Val::STR, nul = v.kind == Val::NUL, num = v.kind == Val::INT || v.kind == Val::FLOAT;
        // Ids and column numbers must fit int32; "rows" and "n" take any int64.
        const bool integer = v.kind == Val::INT && v.i >= INT32_MIN && v.i <= INT32_MAX;
        auto take = [&] { return std::move(*v.s); };
        bool ok = true;
        switch (f.c) {
            case C::ROOT:
                // A known member of the wrong type ends at ok = !bit(...), which is false; an
                // unknown member gets bit 0 and is ignored.
                if (k == "sig" && str) idx_.sig = take();
                else if (k == "folder" && str) idx_.folder = take();
                else ok = !bit(f.c, k);
                break;
            case C::DOC:
                if (k == "path" && str) doc().path = take();
                else if (k == "name" && str) doc().name = take();
                else if (k == "kind" && (str || nul)) doc().kind = nul ? std::nullopt : std::optional(take());
                else if (k == "error" && (str || nul)) doc().error = nul ? std::nullopt : std::optional(take());
                else if (k == "rows" && v.kind == Val::INT) doc().rows = v.i;
                else ok = !bit(f.c, k);
                break;
            case C::SHEET:
                // file_col and tol_col take an int32 or null.
                if ((k == "file_col" || k == "tol_col") && (integer || nul)) {
                    (k == "file_col" ? sheet().file_col : sheet().tol_col) =
                        nul ? std::nullopt : std::optional<int>(int(v.i));
                } else {
                    ok = !bit(f.c, k);
                }
                break;
            case C::COL: {
                ColGuess& g = sheet().cols.back();
                if (k == "i" && integer) g.i = int(v.i);
                else if (k == "header" && str) g.header = take();
                else if (k == "role" && str) g.role = take();
                else if (k == "lang" && str) g.lang = take();
                else if (k == "fill" && num) g.fill = v.d;
                else if (k == "fileish" && num) g.fileish = v.d;
                else if (k == "avg_words" && num) g.avg_words = v.d;
                else ok = !bit(f.c, k);
                break;
            }
            case C::ROW: {
                ScriptRow& r = idx_.rows.back();
                if (k == "doc" && integer) r.doc = int32_t(v.i);
                else if (k == "loc" && str) r.loc = take();
                else if (k == "n" && v.kind == Val::INT) r.n = v.i;
                else ok = !bit(f.c, k);
                break;
            }
            // Each list element must have the list's type, or the file is rejected.
            case C::TEXT_COLS: if (integer) sheet().text_cols.push_back(int(v.i)); else ok = false; break;
            case C::HEADER: if (str) sheet().header.push_back(take()); else ok = false; break;
            case C::CELLS: if (str) idx_.rows.back().cells.push_back(take()); else ok = false; break;
            case C::KEYLIST: if (integer) list_->push_back(int32_t(v.i)); else ok = false; break;
            case C::LEGACY: if (str) idx_.skipped_legacy.push_back(take()); else ok = false; break;
            case C::SKIP: break;
            // Covers scalars directly inside docs, rows, roles, cols or keys, such as "abc": 5
            // under keys.
            default: ok = false;  // a scalar where records or lists belong
        }
        // Only listed members set a bit, so close() can check the required ones.
        if (ok && f.c != C::SKIP) f.seen |= bit(f.c, k);
        return ok;
    }

    Index& idx_;
    std::vector<Frame> st_;
    std::vector<int32_t>* list_ = nullptr;
};

}  // namespace

// Each failure (no file, a bad gzip, bad JSON or a wrong shape, ids out of range) gives nullopt.
std::optional<Index> read_cache(const std::string& path) {
    std::optional<std::string> packed = fsu::read_file(path);
    if (!packed) return std::nullopt;
    std::optional<std::string> text = gunzip(*packed);
    if (!text) return std::nullopt;
    // The compressed bytes are freed before parsing, to lower peak memory.
    packed.reset();
    Index idx;
    Reader reader(idx);
    if (!Plain::sax_parse(*text, &reader)) return std::nullopt;
    // Ids must point inside the index.
    for (const ScriptRow& r : idx.rows)
        if (r.doc < 0 || size_t(r.doc) >= idx.docs.size()) return std::nullopt;
    for (const auto& ids : idx.keys.ids)
        for (int32_t rid : ids)
            if (rid < 0 || size_t(rid) >= idx.rows.size()) return std::nullopt;
    return idx;
}

// The text is gzipped and written atomically, so a reader never sees a half-written file.
void write_cache(const std::string& path, const Index& idx) { fsu::write_file_atomic(path, gzip(to_text(idx))); }

}  // namespace scripts_index
