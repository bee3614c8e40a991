/*
 * Reads a spreadsheet document stored as ZIP archives of IWA streams, and returns each sheet's
 * tables as rows of cell texts. read gathers the .iwa entries into a Container, taking them from a
 * package directory's Index.zip or from the single file and its nested Index.zip. load unpacks
 * each snappy-framed stream and indexes its objects by id in a Store. walk then follows the root
 * object to sheets, tables and their models. Two Budgets cap memory: one for unpacked bytes while
 * collecting and loading, one for cell slots and texts while decoding. A failed check ends the
 * read with an Error carrying a Spanish message.
 */
#include "formats/numbers_read.hpp"

#include <snappy.h>
#include <zip.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "util/fs.hpp"
#include "util/numfmt.hpp"
#include "util/text.hpp"

namespace formats::numbers {
namespace {

using numfmt::fmt;
// Holds the 113-bit decimal128 coefficient (49 bits from the high word plus 64 from the low),
// which does not fit in 64 bits.
__extension__ typedef unsigned __int128 u128;

// Caps that keep a hostile file from taking the machine's memory. Real
// documents stay far below them (a few MB unpacked for an ordinary script).
constexpr uint64_t MAX_UNPACKED = 384ull << 20;  // ZIP entries plus unpacked IWA streams
constexpr uint64_t MAX_OUTPUT = 256ull << 20;    // cell slots and texts handed back
constexpr uint64_t DEFLATE_MAX_RATIO = 1100;     // deflate expands at most ~1032:1
constexpr uint64_t SNAPPY_MAX_RATIO = 22;        // a 3-byte copy tag yields at most 64 bytes
constexpr uint64_t MAX_ROWS = 10'000'000;        // Numbers itself stops at 1,000,000
constexpr uint64_t MAX_COLS = 100'000;           // and at 1,000 columns
// Limits recursion into nested groups of drawables.
constexpr int MAX_GROUP_DEPTH = 32;

// Message types of the objects the walk visits.
constexpr uint32_t T_DOCUMENT = 1, T_SHEET = 2, T_STORAGE = 2001, T_GROUP = 3008,
                   T_TABLE_INFO = 6000, T_TABLE_MODEL = 6001, T_TILE = 6002, T_LIST = 6005,
                   T_LIST_SEGMENT = 6011, T_MERGE_MAP = 6144, T_RICH_PAYLOAD = 6218,
                   T_PAGES_DOCUMENT = 10000;

[[noreturn]] void fail(const std::string& msg) { throw Error(msg); }
[[noreturn]] void damaged() { fail("el documento está dañado (datos internos ilegibles)"); }

// A byte allowance counted down. take fails before subtracting, so left never wraps below zero.
struct Budget {
    uint64_t left;
    void take(uint64_t n) {
        if (n > left) fail("el documento es demasiado grande para leerlo");
        left -= n;
    }
};

uint32_t le32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;  // the build targets are little-endian, like the format
}
uint64_t le64(const char* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
double le_double(const char* p) {
    double v;
    std::memcpy(&v, p, 8);
    return v;
}

// ---------------------------------------------------------------- protobuf wire format

uint64_t varint(std::string_view d, size_t& p) {
    // Base-128 varint: 7 bits per byte, low group first, high bit set on every byte but the last.
    // More than 10 bytes, or running past the end, is damage. For example, bytes 0xAC 0x02 give
    // 0x2C | 2<<7 = 300.
    uint64_t v = 0;
    for (int i = 0; i < 10; ++i) {
        if (p >= d.size()) damaged();
        auto b = (uint8_t)d[p++];
        v |= uint64_t(b & 0x7F) << (7 * i);
        if (!(b & 0x80)) return v;
    }
    damaged();
}

// One decoded field. Only the member that matches wire is meaningful; s is cleared for every
// field, so a scalar never keeps a previous field's bytes.
struct Field {
    uint32_t num = 0;
    uint32_t wire = 0;
    uint64_t v = 0;        // varint, fixed64 or fixed32 value
    std::string_view s;    // length-delimited bytes
};

// Walks the fields of one message; every length is checked against the span.
class Fields {
public:
    explicit Fields(std::string_view d) : d_(d) {}
    // Returns false at the end of the span. Otherwise it decodes one key (field number and wire
    // type) and its value, and advances past both. Field number 0, or one above 2^29-1, is
    // rejected.
    bool next(Field& f) {
        if (p_ >= d_.size()) return false;
        uint64_t key = varint(d_, p_);
        if ((key >> 3) == 0 || (key >> 3) > 0x1FFFFFFF) damaged();
        f.num = uint32_t(key >> 3);
        f.wire = uint32_t(key & 7);
        f.s = {};
        switch (f.wire) {
            case 0: f.v = varint(d_, p_); break;
            case 1:
                // Comparing the remaining length, rather than p_ + 8, cannot overflow; varint
                // keeps p_ within the span.
                if (d_.size() - p_ < 8) damaged();
                f.v = le64(d_.data() + p_);
                p_ += 8;
                break;
            case 2: {
                uint64_t n = varint(d_, p_);
                // A declared length longer than what remains is damage, not a short read.
                if (n > d_.size() - p_) damaged();
                f.s = d_.substr(p_, n);
                p_ += n;
                break;
            }
            case 5:
                if (d_.size() - p_ < 4) damaged();
                f.v = le32(d_.data() + p_);
                p_ += 4;
                break;
            default: damaged();  // groups (3, 4) and undefined types
        }
        return true;
    }

private:
    std::string_view d_;
    size_t p_ = 0;
};

// Last scalar of field n (proto2: the last occurrence wins).
std::optional<uint64_t> opt_u(std::string_view m, uint32_t n) {
    // Only occurrences that are not length-delimited count, so bytes under the same number are
    // ignored.
    std::optional<uint64_t> r;
    Fields fs(m);
    Field f;
    while (fs.next(f))
        if (f.num == n && f.wire != 2) r = f.v;
    return r;
}
// A missing field gives def.
uint64_t u(std::string_view m, uint32_t n, uint64_t def = 0) { return opt_u(m, n).value_or(def); }

// The last length-delimited occurrence wins. The returned view points into m, so m's buffer must
// outlive it.
std::optional<std::string_view> sub(std::string_view m, uint32_t n) {
    std::optional<std::string_view> r;
    Fields fs(m);
    Field f;
    while (fs.next(f))
        if (f.num == n && f.wire == 2) r = f.s;
    return r;
}
// Every length-delimited occurrence, in stored order, for repeated fields.
std::vector<std::string_view> subs(std::string_view m, uint32_t n) {
    std::vector<std::string_view> r;
    Fields fs(m);
    Field f;
    while (fs.next(f))
        if (f.num == n && f.wire == 2) r.push_back(f.s);
    return r;
}
// An occurrence of any wire type counts.
bool has(std::string_view m, uint32_t n) {
    Fields fs(m);
    Field f;
    while (fs.next(f))
        if (f.num == n) return true;
    return false;
}
// A reference (field 1 of the sub-message) held in field n.
std::optional<uint64_t> ref(std::string_view m, uint32_t n) {
    auto s = sub(m, n);
    return s ? opt_u(*s, 1) : std::nullopt;
}

// Invalid UTF-8 ends the read instead of being passed on.
std::string utf8(std::string_view s) {
    if (!text::valid_utf8(s)) fail("el documento contiene texto que no es UTF-8 válido");
    return std::string(s);
}

// ---------------------------------------------------------------- container (ZIP)

struct Entry {
    std::string name;
    std::string bytes;
};

struct Container {
    std::vector<Entry> iwa;
    bool locked = false;  // password protection: every .iwa is encrypted
};

// Either entry marks the document as password-protected.
bool locks(const std::string& name) {
    return text::ends_with(name, ".iwpv2") || text::ends_with(name, ".iwph");
}

// Declared ahead because collect and collect_from_memory call each other.
void collect_from_memory(std::string_view zip_bytes, Container& c, Budget& b);

// Collects every .iwa entry whatever its prefix. An Index.zip entry is opened
// as a nested archive, one level deep: that is all the format uses.
template <class ReadEntry>
void collect(const std::vector<std::string>& names, ReadEntry&& read_entry, Container& c, Budget& b,
             bool nested) {
    // read_entry(i) must return the bytes of names[i]. It is called only for entries that are
    // kept, so other entries are never unpacked.
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        size_t slash = name.rfind('/');
        std::string_view base = std::string_view(name).substr(slash == std::string::npos ? 0 : slash + 1);
        if (locks(name)) {
            c.locked = true;
        } else if (text::ends_with(name, ".iwa")) {
            c.iwa.push_back({name, read_entry(i)});
        } else if (base == "Index.zip" && !nested) {
            collect_from_memory(read_entry(i), c, b);
        }
    }
}

// Names are copied first, so that index i in collect refers to a.entries()[i].
void collect_from_path(const std::string& path, Container& c, Budget& b, bool nested) {
    zip::Archive a(path);
    std::vector<std::string> names;
    for (auto& e : a.entries()) names.push_back(e.name);
    collect(names, [&](size_t i) { return a.read(a.entries()[i]); }, c, b, nested);
}

// zip_discard closes the archive and frees it without writing anything back.
struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// An entry of an in-memory archive, under the same caps as the outer one.
std::string read_memory_entry(zip_t* z, zip_uint64_t i, Budget& b) {
    // Before any memory is reserved, an entry is refused when its sizes are unknown or its size
    // exceeds DEFLATE_MAX_RATIO times the compressed size plus 4096. For example, 1000 compressed
    // bytes allow at most 1,104,096.
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) ||
        !(st.valid & ZIP_STAT_COMP_SIZE) || st.size > st.comp_size * DEFLATE_MAX_RATIO + 4096)
        fail("el documento está dañado (Index.zip está dañado)");
    // The declared size is charged to the shared unpacked budget before the buffer is allocated.
    b.take(st.size);
    std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(z, i, 0));
    if (!f) fail("el documento está dañado (Index.zip está dañado)");
    std::string out(st.size, '\0');
    zip_uint64_t got = 0;
    // zip_fread may return fewer bytes than asked, so it loops until the declared size is filled;
    // a return of 0 or an error means damage.
    while (got < st.size) {
        zip_int64_t r = zip_fread(f.get(), out.data() + got, st.size - got);
        if (r <= 0) fail("el documento está dañado (Index.zip está dañado)");
        got += zip_uint64_t(r);
    }
    char extra;  // longer than declared, or a bad CRC, shows at the end
    if (zip_fread(f.get(), &extra, 1) != 0) fail("el documento está dañado (Index.zip está dañado)");
    return out;
}

// The Index.zip inside a single-file document: opened from memory.
void collect_from_memory(std::string_view zip_bytes, Container& c, Budget& b) {
    zip_error_t err;
    zip_error_init(&err);
    // The buffer is not freed by libzip (freep 0), so zip_bytes must outlive the archive; here z
    // is released before the function returns.
    zip_source_t* src = zip_source_buffer_create(zip_bytes.data(), zip_bytes.size(), 0, &err);
    zip_t* raw = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
    // When opening fails the source still belongs to the caller and is freed here; on success the
    // archive owns it.
    if (!raw && src) zip_source_free(src);
    zip_error_fini(&err);
    if (!raw) fail("el documento está dañado (Index.zip no es un ZIP válido)");
    std::unique_ptr<zip_t, ZipCloser> z(raw);
    std::vector<std::string> names;
    for (zip_int64_t i = 0, n = zip_get_num_entries(z.get(), 0); i < n; ++i) {
        const char* name = zip_get_name(z.get(), zip_uint64_t(i), 0);
        if (!name) fail("el documento está dañado (Index.zip está dañado)");
        names.push_back(name);
    }
    // Entries are read by index in the order their names were listed. nested is true, so no deeper
    // Index.zip is opened.
    collect(names, [&](size_t i) { return read_memory_entry(z.get(), i, b); }, c, b, true);
}

// ---------------------------------------------------------------- IWA streams and objects

// Chunks of [type 0][24-bit length][raw snappy block], unpacked and joined:
// objects straddle chunk boundaries.
std::string unframe(std::string_view f, const std::string& name, Budget& b) {
    auto bad = [&] { fail(fmt("el documento está dañado (bloque comprimido ilegible en %s)", name.c_str())); };
    std::string out;
    size_t p = 0;
    while (p < f.size()) {
        // Each chunk header is 4 bytes: a zero type byte and a 24-bit little-endian length. For
        // example, 00 10 27 00 announces a 10000-byte block.
        if (f.size() - p < 4 || f[p] != 0) bad();
        size_t len = size_t((uint8_t)f[p + 1]) | size_t((uint8_t)f[p + 2]) << 8 |
                     size_t((uint8_t)f[p + 3]) << 16;
        p += 4;
        if (len > f.size() - p) bad();
        size_t n = 0;
        // The uncompressed length the block declares is checked against SNAPPY_MAX_RATIO before
        // allocating, so a 100-byte block may claim at most 2216 bytes.
        if (!snappy::GetUncompressedLength(f.data() + p, len, &n) || n > len * SNAPPY_MAX_RATIO + 16)
            bad();
        b.take(n);
        size_t old = out.size();
        // Blocks are appended to one buffer because an object can start in one chunk and end in
        // the next.
        out.resize(old + n);
        if (!snappy::RawUncompress(f.data() + p, len, out.data() + old)) bad();
        p += len;
    }
    return out;
}

struct Obj {
    uint32_t type = 0;
    // A view into Store::streams; it stays valid as long as the Store does.
    std::string_view data;  // the first message's payload
};

struct Store {
    // A deque keeps earlier strings in place when more are pushed back, so views into them stay
    // valid.
    std::deque<std::string> streams;  // owns the bytes the objects point into
    std::unordered_map<uint64_t, Obj> objs;
    std::vector<std::string> skipped;  // .iwa files that are not snappy-framed

    // Fails, naming the id and both types, when the object exists but has another type.
    const Obj& need(uint64_t id, uint32_t type) const {
        const Obj& o = any(id);
        if (o.type != type)
            fail(fmt("el documento está dañado: el objeto %llu es de tipo %u y se esperaba %u",
                     (unsigned long long)id, o.type, type));
        return o;
    }
    // Fails when the id is missing; the message lists the skipped .iwa files that might have held
    // the object.
    const Obj& any(uint64_t id) const {
        auto it = objs.find(id);
        if (it == objs.end()) {
            std::string why;
            if (!skipped.empty())
                why = fmt(" (partes con una compresión no admitida: %s)", text::join(skipped, ", ").c_str());
            fail(fmt("el documento está incompleto: falta el objeto %llu%s", (unsigned long long)id,
                     why.c_str()));
        }
        return it->second;
    }
    // Null when the id is missing, for lookups that may fail.
    const Obj* find(uint64_t id) const {
        auto it = objs.find(id);
        return it == objs.end() ? nullptr : &it->second;
    }
};

// Each object: varint length, ArchiveInfo header, then the payload of every
// message the header lists. Only the first message matters for tables, but
// all are skipped over to stay in step.
void index_objects(std::string_view s, Store& st) {
    size_t p = 0;
    while (p < s.size()) {
        // n is the length of the ArchiveInfo header that follows.
        uint64_t n = varint(s, p);
        if (n > s.size() - p) damaged();
        Fields hdr(s.substr(p, n));
        p += n;
        uint64_t id = 0;
        std::optional<Obj> first;
        Field f;
        while (hdr.next(f)) {
            // Field 1 of the header is the object id. Each field 2 describes one message, and its
            // field 3 gives that message's payload length; the payloads follow the header in the
            // same order.
            if (f.num == 1 && f.wire == 0) {
                id = f.v;
            } else if (f.num == 2 && f.wire == 2) {
                uint64_t len = u(f.s, 3);
                if (len > s.size() - p) damaged();
                // Only the first message's type and payload are kept; later payloads are stepped
                // over.
                if (!first) first = Obj{uint32_t(u(f.s, 1)), s.substr(p, len)};
                p += len;
            }
        }
        // emplace keeps the first object indexed under an id, so a later duplicate is ignored. A
        // header that lists no message indexes nothing.
        if (first) st.objs.emplace(id, *first);
    }
}

void load(Container&& c, Store& st, Budget& b) {
    // Protection is checked before anything is unpacked.
    if (c.locked) fail("el documento está protegido con contraseña");
    if (c.iwa.empty()) fail("no es un documento de Numbers (no contiene Index)");
    for (auto& e : c.iwa) {
        if (e.bytes.empty()) continue;
        if (e.bytes[0] != 0) {  // LZFSE or another packing: never seen on table data
            st.skipped.push_back(e.name);
            continue;
        }
        st.streams.push_back(unframe(e.bytes, e.name, b));
        // The packed bytes are freed as soon as their stream is unpacked, so the packed and
        // unpacked copies of every entry are never held together.
        std::string().swap(e.bytes);
        // Objects are indexed right after their stream is stored, and their views point into that
        // deque element.
        index_objects(st.streams.back(), st);
    }
}

// ---------------------------------------------------------------- value texts

// value = (neg ? -1 : 1) × digits × 10^exp, digits in decimal.
std::string render_decimal(bool neg, std::string digits, int64_t exp) {
    // Leading zeros are stripped. An all-zero coefficient prints "0" with no sign.
    size_t nz = digits.find_first_not_of('0');
    if (nz == std::string::npos) return "0";  // negative zero too
    digits.erase(0, nz);
    // The 16th digit decides the rounding, and a tie goes to an even 15th digit. For example,
    // 1234567890123455 has 5 next with nothing after it and an odd last digit 5, so it becomes
    // 123456789012346 and exp rises by 1.
    if (digits.size() > 15) {  // 15 significant digits, ties to even
        int64_t cut = int64_t(digits.size()) - 15;
        char first = digits[15];
        bool rest = digits.find_first_not_of('0', 16) != std::string::npos;
        digits.resize(15);
        exp += cut;
        bool up = first > '5' || (first == '5' && (rest || (digits.back() - '0') % 2 == 1));
        if (up) {
            // A carry through all nines turns the digits into 1 followed by 14 zeros, with exp one
            // higher.
            int i = 14;
            while (i >= 0 && digits[i] == '9') digits[i--] = '0';
            if (i >= 0) {
                ++digits[i];
            } else {
                digits.insert(digits.begin(), '1');
                digits.pop_back();
                ++exp;
            }
        }
    }
    // Trailing zeros move into the exponent, so the digit string is minimal: digits "1200" with
    // exp 0 become "12" with exp 2.
    while (digits.size() > 1 && digits.back() == '0') {
        digits.pop_back();
        ++exp;
    }
    int64_t point = int64_t(digits.size()) + exp;  // digits before the decimal point
    std::string out = neg ? "-" : "";
    // Scientific form is used when the leading digit's power of ten is beyond ±20. For example,
    // digits "15" with exp 20 give point 22 and "1.5e+21".
    if (point - 1 > 20 || point - 1 < -20) {
        out += digits[0];
        if (digits.size() > 1) out += "." + digits.substr(1);
        out += fmt("e%c%02lld", point - 1 < 0 ? '-' : '+', (long long)std::llabs(point - 1));
    } else if (point <= 0) {
        out += "0." + std::string(size_t(-point), '0') + digits;
    } else if (point >= int64_t(digits.size())) {
        out += digits + std::string(size_t(point - int64_t(digits.size())), '0');
    } else {
        out += digits.substr(0, size_t(point)) + "." + digits.substr(size_t(point));
    }
    return out;
}

// Splits a millisecond count of a day into "HH:MM:SS[.fff]" (fraction trimmed).
std::string clock_text(int64_t ms) {
    // Hours are not reduced modulo 24; both callers pass a count within one day. For example,
    // 3723450 ms gives "01:02:03.45".
    std::string s = fmt("%02lld:%02lld:%02lld", (long long)(ms / 3600000), (long long)(ms / 60000 % 60),
                        (long long)(ms / 1000 % 60));
    if (ms % 1000) {
        std::string frac = fmt(".%03lld", (long long)(ms % 1000));
        while (frac.back() == '0') frac.pop_back();
        s += frac;
    }
    return s;
}

}  // namespace

// Exposed for tests.
std::string _decimal128_text(std::string_view b) {
    // Exactly 16 bytes: the low word then the high word, both little-endian.
    if (b.size() != 16) damaged();
    uint64_t lo = le64(b.data()), hi = le64(b.data() + 8);
    // In the IEEE 754 binary-integer decimal layout, these two bits both set select the alternate
    // coefficient form or a special value, and neither is read.
    if (((hi >> 61) & 3) == 3) fail("el documento contiene un número que no se puede leer");
    bool neg = hi >> 63;
    // The exponent field has a bias of 6176. A stored field of 6174 means ×10^-2, so coefficient
    // 12345 reads as 123.45.
    int64_t exp = int64_t((hi >> 49) & 0x3FFF) - 6176;
    u128 coef = (u128(hi & ((uint64_t(1) << 49) - 1)) << 64) | lo;
    std::string digits;
    // Digits come out least significant first and are then reversed; a zero coefficient yields
    // "0".
    do {
        digits += char('0' + int(coef % 10));
        coef /= 10;
    } while (coef);
    std::reverse(digits.begin(), digits.end());
    return render_decimal(neg, digits, exp);
}

std::string _double_text(double v) {
    if (!std::isfinite(v)) fail("el documento contiene un número que no se puede leer");
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.14e", v);  // d.dddddddddddddde±X: 15 significant digits
    const char* p = buf;
    bool neg = *p == '-';
    if (neg) ++p;
    std::string digits;
    for (; *p && *p != 'e'; ++p)
        if (*p != '.') digits += *p;
    // The 15 mantissa digits carry an implied point after the first, hence the shift by 14. For
    // example, 0.25 prints as 2.50000000000000e-01, giving exp -15 and the text "0.25".
    int64_t exp = std::atoll(p + 1) - 14;
    return render_decimal(neg, digits, exp);
}

std::string _date_text(double secs) {
    // Seconds since 2001-01-01 00:00:00 as wall-clock time: plain civil arithmetic, no zone.
    if (!std::isfinite(secs) || std::fabs(secs) > 3e11)
        fail("el documento contiene una fecha fuera de rango");
    // The ±3e11 s bound keeps this millisecond count well inside int64 before the epoch offset is
    // added.
    int64_t ms = std::llround(secs * 1000.0) + 978307200000LL;  // Unix milliseconds
    // Floor division, so an instant before the Unix epoch falls on the previous day with a
    // non-negative in_day: ms -1 gives days -1 and in_day 86399999.
    int64_t days = ms >= 0 ? ms / 86400000 : -((-ms + 86399999) / 86400000);
    int64_t in_day = ms - days * 86400000;
    // days-from-civil inverse (proleptic Gregorian)
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    // The computed year starts in March, so January and February (m ≤ 2) belong to the following
    // year.
    int64_t y = yoe + era * 400 + (m <= 2);
    // Years outside 1..9999 cannot be written with four digits and are refused.
    if (y < 1 || y > 9999) fail("el documento contiene una fecha fuera de rango");
    // Date and time of day are joined by 'T'.
    return fmt("%04lld-%02lld-%02lldT", (long long)y, (long long)m, (long long)d) + clock_text(in_day);
}

std::string _duration_text(double secs) {
    if (!std::isfinite(secs) || std::fabs(secs) > 1e13)
        fail("el documento contiene una duración fuera de rango");
    // The sign is handled apart from the magnitude, so a value that rounds to 0 ms prints without
    // "-". For example, -90061.5 gives "-1d 01:01:01.5".
    int64_t ms = std::llround(std::fabs(secs) * 1000.0);
    std::string s = secs < 0 && ms > 0 ? "-" : "";
    if (ms >= 86400000) s += fmt("%lldd ", (long long)(ms / 86400000));
    return s + clock_text(ms % 86400000);
}

namespace {

// ---------------------------------------------------------------- cells

struct Cell {
    // A decoded cell record: the value type byte, plus whichever optional fields its storage held;
    // text_of chooses among them by type.
    uint8_t type = 0;
    std::optional<std::string_view> dec;  // decimal128 bytes
    std::optional<double> dbl, date;
    std::optional<int32_t> str, rich;
};

// Storage version 5: 12-byte header, then fields in mask-bit order. Every bit
// from 0x8 up adds 4 bytes; bits above 0x100000 are unknown, so stop there.
bool parse_v5(std::string_view r, Cell& c) {
    // Byte 1 is the cell type and bytes 8-11 the field mask; fields follow from offset 12.
    if (r.size() < 12) return false;
    c.type = (uint8_t)r[1];
    uint32_t mask = le32(r.data() + 8);
    size_t p = 12;
    // take checks that n bytes remain, without computing p + n.
    auto take = [&](size_t n) { return r.size() - p >= n; };
    if (mask & 0x1) {
        if (!take(16)) return false;
        c.dec = r.substr(p, 16);
        p += 16;
    }
    if (mask & 0x2) {
        if (!take(8)) return false;
        c.dbl = le_double(r.data() + p);
        p += 8;
    }
    if (mask & 0x4) {
        if (!take(8)) return false;
        c.date = le_double(r.data() + p);
        p += 8;
    }
    // Bits 3-20 each hold a 4-byte key. Only the string key (bit 3) and the rich-text key (bit 4)
    // are kept; the others are stepped over to stay in step.
    for (int bit = 3; bit <= 20; ++bit) {
        if (!(mask & (1u << bit))) continue;
        if (!take(4)) return false;
        auto key = (int32_t)le32(r.data() + p);
        if (bit == 3) c.str = key;
        if (bit == 4) c.rich = key;
        p += 4;
    }
    return true;
}

// Storage versions 0-4, used only when a row has no version-5 data.
bool parse_pre_v5(std::string_view r, Cell& c) {
    // Version byte 0-4. The type byte sits at offset 2 before version 4 and at offset 1 from
    // version 4 on; flags are at bytes 4-7, and fields start at 8 for versions 0-1 and at 12 after
    // that.
    if (r.size() < 8) return false;
    auto ver = (uint8_t)r[0];
    if (ver > 4) return false;
    c.type = (uint8_t)(ver >= 4 ? r[1] : r[2]);
    uint32_t flags = le32(r.data() + 4);
    size_t p = ver <= 1 ? 8 : 12;
    if (r.size() < p) return false;
    bool ok = true;
    // Returns the next n bytes when its flag bit is set, and advances past them. After one short
    // read ok turns false, and every later call returns null.
    auto field = [&](uint32_t bit, size_t n) -> const char* {
        if (!ok || !(flags & bit)) return nullptr;
        if (r.size() - p < n) {
            ok = false;
            return nullptr;
        }
        const char* at = r.data() + p;
        p += n;
        return at;
    };
    // These calls follow the storage order, so unneeded fields are still consumed and later
    // offsets come out right.
    field(0x2, 4);  // format key
    for (uint32_t bit : {0x4u, 0x8u, 0x80u, 0x100u}) field(bit, 4);
    if (ver >= 2) field(0x400, 4), field(0x800, 4);
    if (auto k = field(0x200, 4)) c.rich = (int32_t)le32(k);
    field(0x1000, 4);
    if (ver >= 2) field(0x2000, 4);
    if (auto k = field(0x10, 4)) c.str = (int32_t)le32(k);
    if (auto v = field(0x20, 8)) c.dbl = le_double(v);
    if (auto v = field(0x40, 8)) c.date = le_double(v);
    return ok;
}

struct TableCtx {
    const Store& st;
    std::string_view table;
    std::unordered_map<int32_t, std::string> strings;   // string list, by key
    std::unordered_map<int32_t, uint64_t> rich;         // rich-text list: key → payload object
    Budget& out;

    [[noreturn]] void missing_key(int32_t key) const {
        fail(fmt("el documento está dañado: la tabla «%.*s» cita un texto que no existe (%d)",
                 int(table.size()), table.data(), key));
    }

    std::string string_text(int32_t key) const {
        auto it = strings.find(key);
        if (it == strings.end()) missing_key(key);
        return it->second;
    }

    // Rich text: payload → storage → its text runs joined. U+FFFC only marks
    // where an attachment sits; it carries no text.
    std::string rich_text(int32_t key) const {
        auto it = rich.find(key);
        if (it == rich.end()) missing_key(key);
        const Obj& payload = st.need(it->second, T_RICH_PAYLOAD);
        auto sid = ref(payload.data, 1);
        if (!sid) damaged();
        const Obj& storage = st.need(*sid, T_STORAGE);
        std::string s;
        for (auto run : subs(storage.data, 3)) {
            // Each run is charged to the output budget before it is appended.
            out.take(run.size());
            s += run;
        }
        // The joined runs are validated as a whole, so a multi-byte character split across two
        // runs is accepted.
        s = utf8(s);
        return text::replace_all(s, "\xEF\xBF\xBC", "");
    }

    // Numbers and currencies prefer the exact decimal128 value over the double. A boolean reads
    // its double as > 0. A missing value gives an empty string.
    std::string text_of(const Cell& c) const {
        switch (c.type) {
            case 2:   // number
            case 10:  // currency
                if (c.dec) return _decimal128_text(*c.dec);
                if (c.dbl) return _double_text(*c.dbl);
                return "";
            case 3: return c.str ? string_text(*c.str) : "";
            case 5: return c.date ? _date_text(*c.date) : "";
            case 6: return c.dbl ? (*c.dbl > 0 ? "TRUE" : "FALSE") : "";
            case 7: return c.dbl ? _duration_text(*c.dbl) : "";
            case 8: return "#ERROR";
            case 9: return c.rich ? rich_text(*c.rich) : "";
            default: return "";  // 0 empty; 1, 4 and unknown types carry no value
        }
    }
};

// One stored row: offsets (u16 per column, 0xFFFF absent) into the record
// buffer; a record runs to the next larger offset or the buffer's end.
std::vector<std::string> decode_row(std::string_view ri, uint32_t n_cols, const TableCtx& ctx,
                                    uint64_t row) {
    // Fields 7 and 6 hold the version-5 offsets and buffer; when 7 is absent or empty, fields 4
    // and 3 hold the older layout.
    auto offs = sub(ri, 7);
    auto buf = sub(ri, 6);
    bool v5 = offs && !offs->empty();
    // For example, offset 3 in a wide version-5 row starts at byte 12.
    uint64_t unit = v5 && u(ri, 8) ? 4 : 1;  // wide rows count 4-byte units
    if (!v5) {
        offs = sub(ri, 4);
        buf = sub(ri, 3);
    }
    if (!offs || offs->empty()) return {};
    std::string_view data = buf.value_or(std::string_view());
    auto bad = [&](uint64_t col) {
        fail(fmt("el documento está dañado: celda ilegible en la tabla «%.*s» (fila %llu, columna %llu)",
                 int(ctx.table.size()), ctx.table.data(), (unsigned long long)row + 1,
                 (unsigned long long)col + 1));
    };
    // Odd-length offset data cannot be read as u16 values, and it is reported against the first
    // column.
    if (offs->size() % 2) bad(0);
    size_t count = offs->size() / 2;
    std::vector<std::pair<uint64_t, uint32_t>> present;  // (byte offset, column)
    for (size_t c = 0; c < count; ++c) {
        uint16_t o;
        // memcpy avoids an unaligned read; the value is taken in host order.
        std::memcpy(&o, offs->data() + 2 * c, 2);
        if (o != 0xFFFF) present.emplace_back(uint64_t(o) * unit, uint32_t(c));
    }
    // Sorting by byte offset lets each record end at the next larger start; stable_sort keeps
    // column order among equal offsets.
    std::stable_sort(present.begin(), present.end());
    std::vector<std::string> cells;
    size_t width = std::min<size_t>(count, n_cols);
    // The row's slots are charged up front; columns past n_cols are not kept.
    ctx.out.take(width * sizeof(std::string));
    cells.resize(width);
    uint64_t end = data.size();
    // The walk runs from the highest offset down. end starts at the buffer's end and becomes the
    // next strictly larger start, so records with the same start share an end. Offsets 0, 12, 12
    // and 30 in 40 bytes give [30,40), [12,30) twice, then [0,12).
    for (size_t i = present.size(); i-- > 0;) {
        auto [start, col] = present[i];
        if (i + 1 < present.size() && present[i + 1].first > start) end = present[i + 1].first;
        // A start past its end, or an end past the buffer, is damage even when the column is then
        // skipped.
        if (start > end || end > data.size()) bad(col);
        if (col >= width) continue;
        Cell c;
        std::string_view rec = data.substr(start, end - start);
        if (!(v5 ? parse_v5(rec, c) : parse_pre_v5(rec, c))) bad(col);
        cells[col] = ctx.text_of(c);
        ctx.out.take(cells[col].size());
    }
    while (!cells.empty() && cells.back().empty()) cells.pop_back();
    // Trailing empty cells have been trimmed, so a row without text comes back empty.
    return cells;
}

// Key → entry of a lookup list, segments included. Keys are not positions.
template <class F>
void list_entries(const Store& st, uint64_t id, F&& each) {
    // Entries held directly in the list come first, then those of each segment object in turn.
    const Obj& list = st.need(id, T_LIST);
    for (auto e : subs(list.data, 3)) each(e);
    for (auto seg : subs(list.data, 4)) {
        auto sid = opt_u(seg, 1);
        if (!sid) damaged();
        for (auto e : subs(st.need(*sid, T_LIST_SEGMENT).data, 3)) each(e);
    }
}

void add_merge(Table& t, uint64_t r0, uint64_t c0, uint64_t r1, uint64_t c1) {
    // Reversed ranges, and ranges that start outside the table, are dropped; an end past the table
    // is clamped to its last row or column.
    if (r1 < r0 || c1 < c0 || r0 >= t.n_rows || c0 >= t.n_cols) return;
    t.merges.push_back({uint32_t(r0), uint32_t(c0), uint32_t(std::min<uint64_t>(r1, t.n_rows - 1)),
                        uint32_t(std::min<uint64_t>(c1, t.n_cols - 1))});
}

// Zigzag decoding maps 0, 1, 2, 3 to 0, -1, 1, -2.
int64_t zigzag(uint64_t v) { return int64_t(v >> 1) ^ -int64_t(v & 1); }

// Merged ranges, in whichever of the two stored forms the table uses.
void read_merges(const Store& st, std::string_view model, std::string_view ds, Table& t) {
    if (auto id = ref(ds, 13)) {  // region map (older files and other writers)
        for (auto range : subs(st.need(*id, T_MERGE_MAP).data, 1)) {
            auto origin = sub(range, 1), size = sub(range, 2);
            if (!origin || !size) continue;
            uint64_t o = u(*origin, 1), s = u(*size, 1);
            // Origin and size pack the row in the low 16 bits and the column in the next 16. For
            // example, origin 0x00030002 with size 0x00020001 covers row 2, columns 3 to 4.
            uint64_t r = o & 0xFFFF, c = (o >> 16) & 0xFFFF, nr = s & 0xFFFF, nc = (s >> 16) & 0xFFFF;
            if (nr && nc) add_merge(t, r, c, r + nr - 1, c + nc - 1);
        }
    }
    auto owner = sub(model, 47);  // one formula per range, in current Numbers
    auto store = owner ? sub(*owner, 2) : std::nullopt;
    if (!store) return;
    for (auto pair : subs(*store, 3)) {
        auto formula = sub(pair, 2);
        auto nodes_msg = formula ? sub(*formula, 1) : std::nullopt;
        if (!nodes_msg) continue;
        std::vector<std::pair<int64_t, int64_t>> corners;  // (row, column) of reference nodes
        for (auto node : subs(*nodes_msg, 1)) {
            uint64_t type = u(node, 1);
            if (type == 67) {  // colon-tract: absolute column and row ranges
                auto tract = sub(node, 40);
                if (!tract) continue;
                auto cols = subs(*tract, 3), rows = subs(*tract, 4);
                if (cols.empty() || rows.empty()) continue;
                uint64_t c0 = u(cols[0], 1), r0 = u(rows[0], 1);
                // A range without an end defaults to its start, which gives a single row or
                // column.
                add_merge(t, r0, c0, u(rows[0], 2, r0), u(cols[0], 2, c0));
            } else if (type == 36) {  // cell reference: corner of a pair
                auto col = sub(node, 26), row = sub(node, 27);
                // Corners are stored as (row, column) pairs, each zigzag-decoded.
                if (col && row) corners.emplace_back(zigzag(u(*row, 1)), zigzag(u(*col, 1)));
            }
        }
        // Only the first two corners are used, and only when none of their coordinates is
        // negative; the range runs from their minimums to their maximums.
        if (corners.size() >= 2 && corners[0].first >= 0 && corners[0].second >= 0 &&
            corners[1].first >= 0 && corners[1].second >= 0) {
            auto [ra, ca] = corners[0];
            auto [rb, cb] = corners[1];
            add_merge(t, uint64_t(std::min(ra, rb)), uint64_t(std::min(ca, cb)),
                      uint64_t(std::max(ra, rb)), uint64_t(std::max(ca, cb)));
        }
    }
}

Table read_table(const Store& st, const Obj& model, Budget& out) {
    Table t;
    t.name = utf8(sub(model.data, 8).value_or(""));
    uint64_t n_rows = u(model.data, 6), n_cols = u(model.data, 7);
    // The declared size is checked before it is narrowed to 32 bits.
    if (n_rows > MAX_ROWS || n_cols > MAX_COLS)
        fail(fmt("el documento está dañado: la tabla «%s» declara un tamaño imposible (%llu × %llu)",
                 t.name.c_str(), (unsigned long long)n_rows, (unsigned long long)n_cols));
    t.n_rows = uint32_t(n_rows);
    t.n_cols = uint32_t(n_cols);
    auto ds = sub(model.data, 4);
    if (!ds) return t;

    // ctx holds a view of t.name, so t.name must not change while ctx is in use.
    TableCtx ctx{st, t.name, {}, {}, out};
    if (auto id = ref(*ds, 4))
        list_entries(st, *id, [&](std::string_view e) {
            // A later entry with the same key replaces an earlier one.
            ctx.strings[int32_t(u(e, 1))] = utf8(sub(e, 3).value_or(""));
        });
    if (auto id = ref(*ds, 17))
        list_entries(st, *id, [&](std::string_view e) {
            // A rich-text key maps to its payload object id; the text is fetched only when a cell
            // uses that key.
            if (auto p = ref(e, 9)) ctx.rich[int32_t(u(e, 1))] = *p;
        });

    // Row-tile tree: tile id → first table row of the tile.
    std::unordered_map<uint64_t, uint64_t> first_row;
    // Tree nodes give (first row, tile id); emplace keeps the first node seen for a tile id.
    if (auto tree = sub(*ds, 9))
        for (auto node : subs(*tree, 1)) first_row.emplace(u(node, 2), u(node, 1));

    std::map<uint64_t, std::vector<std::string>> rows;
    auto storage = sub(*ds, 3);
    // The tile size defaults to 256 rows, also when it is stored as 0, so it is never a zero
    // divisor.
    uint64_t tile_size = storage ? u(*storage, 2, 256) : 256;
    if (tile_size == 0) tile_size = 256;
    for (auto entry : storage ? subs(*storage, 1) : std::vector<std::string_view>{}) {
        uint64_t tid = u(entry, 1);
        auto tile_id = ref(entry, 2);
        if (!tile_id) damaged();
        const Obj& tile = st.need(*tile_id, T_TILE);
        uint64_t start;
        // Without a tree node, a tile is placed at tid × tile_size, but only within the declared
        // rows. For example, 600 rows at 256 per tile accept tiles 0 to 2.
        if (auto it = first_row.find(tid); it != first_row.end()) start = it->second;
        else if (tid < n_rows / tile_size + 1) start = tid * tile_size;
        else continue;  // past the table's end
        for (auto ri : subs(tile.data, 5)) {
            uint64_t idx = u(ri, 1);
            // The bound is written as a difference so start + idx cannot overflow; rows outside
            // the table are skipped.
            if (start >= n_rows || idx >= n_rows - start) continue;
            uint64_t row = start + idx;
            auto cells = decode_row(ri, t.n_cols, ctx, row);
            // A later tile entry for the same row replaces an earlier one, and an empty decode
            // removes it.
            if (cells.empty()) rows.erase(row);
            else rows[row] = std::move(cells);
        }
    }
    // std::map yields the rows in ascending order; the numbers stored in Table are 1-based.
    for (auto& [r, cells] : rows) t.rows.push_back({uint32_t(r + 1), std::move(cells)});

    read_merges(st, model.data, *ds, t);
    // Both stored forms are read, so sorting brings identical ranges together and unique drops the
    // repeats.
    std::sort(t.merges.begin(), t.merges.end(), [](const CellRange& a, const CellRange& b) {
        return std::tie(a.first_row, a.first_col, a.last_row, a.last_col) <
               std::tie(b.first_row, b.first_col, b.last_row, b.last_col);
    });
    t.merges.erase(std::unique(t.merges.begin(), t.merges.end(),
                               [](const CellRange& a, const CellRange& b) {
                                   return a.first_row == b.first_row && a.first_col == b.first_col &&
                                          a.last_row == b.last_row && a.last_col == b.last_col;
                               }),
                   t.merges.end());
    return t;
}

// Tables among a sheet's drawables, in order; groups are entered.
void collect_tables(const Store& st, const std::vector<std::string_view>& drawables,
                    std::vector<const Obj*>& out, std::unordered_set<uint64_t>& groups, int depth) {
    // A drawable whose id is missing from the store fails through any; objects of other types are
    // ignored.
    for (auto d : drawables) {
        auto id = opt_u(d, 1);
        if (!id) continue;
        const Obj& o = st.any(*id);
        if (o.type == T_TABLE_INFO) {
            out.push_back(&o);
        } else if (o.type == T_GROUP && depth < MAX_GROUP_DEPTH && groups.insert(*id).second) {
            collect_tables(st, subs(o.data, 2), out, groups, depth + 1);
        }
    }
}

Document walk(const Store& st) {
    // Object 1 is tried as the root first; if it is missing or of another type, the lowest id of
    // the document type is used.
    const Obj* root = st.find(1);
    if (root && root->type == T_PAGES_DOCUMENT)
        fail("no es un documento de Numbers (parece un documento de Pages)");
    if (!root || root->type != T_DOCUMENT) {
        root = nullptr;  // fall back on the lowest-numbered root-typed object
        uint64_t best = 0;
        for (auto& [id, o] : st.objs)
            if (o.type == T_DOCUMENT && (!root || id < best)) root = &o, best = id;
    }
    if (!root) fail("no es un documento de Numbers (falta la raíz del documento)");
    // A root that carries field 2 is refused as a presentation.
    if (has(root->data, 2)) fail("no es un documento de Numbers (parece una presentación de Keynote)");

    // The output budget is separate from the unpacked one and is shared by every table in the
    // document.
    Budget out{MAX_OUTPUT};
    Document doc;
    for (auto sref : subs(root->data, 1)) {
        auto id = opt_u(sref, 1);
        if (!id) continue;
        const Obj& so = st.any(*id);
        if (so.type != T_SHEET) continue;  // form sheets and anything else hold no table
        Sheet sheet;
        sheet.name = utf8(sub(so.data, 1).value_or(""));
        std::vector<const Obj*> infos;
        std::unordered_set<uint64_t> groups;
        collect_tables(st, subs(so.data, 2), infos, groups, 0);
        for (const Obj* info : infos) {
            // A table info refers to its model through field 2.
            auto mid = ref(info->data, 2);
            if (!mid) damaged();
            sheet.tables.push_back(read_table(st, st.need(*mid, T_TABLE_MODEL), out));
        }
        doc.sheets.push_back(std::move(sheet));
    }
    return doc;
}

}  // namespace

Document read(const std::string& path) {
    Budget b{MAX_UNPACKED};
    Container c;
    // For a package directory, lock markers are looked for among its top-level files as well as
    // inside Index.zip. Index.zip is read as nested, so no deeper Index.zip is opened.
    if (fsu::is_dir(path)) {  // package: Index.zip plus plain files
        if (auto entries = fsu::list_dir(path))
            for (auto& e : *entries)
                if (locks(e.name)) c.locked = true;
        std::string index = fsu::join(path, "Index.zip");
        if (!fsu::exists(index)) fail("no es un documento de Numbers (falta Index.zip en el paquete)");
        collect_from_path(index, c, b, true);
    } else {
        // A single file: an Index.zip entry inside it is opened one level deep.
        collect_from_path(path, c, b, false);
    }
    Store st;
    // The container is moved in so that each packed entry can be freed once it is unpacked.
    load(std::move(c), st, b);
    return walk(st);
}

}  // namespace formats::numbers
