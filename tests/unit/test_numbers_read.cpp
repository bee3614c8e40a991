/*
 * Checks the Numbers reader by dumping every table of fixture documents as tab-separated text and
 * comparing it with each fixture's .expected.tsv file, and checks the helpers that turn
 * decimal128, double, date and duration values into text. To make damaged or unusual input, the
 * helpers unpack a fixture layer by layer: ZIP entries through libzip, Snappy-framed .iwa streams
 * through unframe and frame, and protobuf records through parse and encode. write_zip then repacks
 * the result. Failure tests accept only an nr::Error whose message contains a given Spanish
 * fragment.
 */
#include <gtest/gtest.h>
#include <snappy.h>
#include <zip.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <sstream>

#include "formats/numbers_read.hpp"

namespace nr = formats::numbers;

namespace {

const std::string DIR = SONDERAL_TESTS_DIR "/fixtures/numbers/";

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Spreadsheet column letters from a 0-based index, in bijective base 26. For c = 26, n = 27 gives
// A (26 % 26), then n = 1 gives another A, so AA. Counting in 64 bits keeps c + 1 from wrapping.
std::string col_name(uint32_t c) {
    std::string s;
    for (uint64_t n = uint64_t(c) + 1; n; n = (n - 1) / 26) s.insert(s.begin(), char('A' + (n - 1) % 26));
    return s;
}

// Keeps each cell inside one tab-separated field; doubling backslashes first keeps a literal
// backslash-n apart from an escaped newline.
std::string escape(const std::string& s) {
    std::string out;
    for (char ch : s) {
        switch (ch) {
            case '\\': out += "\\\\"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            default: out += ch;
        }
    }
    return out;
}

// The whole grid of every table, in the layout of the fixtures' expected files.
std::string dump(const nr::Document& doc) {
    // Each table prints a header line, then its merged ranges in A1 form with rows made 1-based,
    // then exactly n_rows lines of n_cols fields.
    std::string out;
    for (auto& sh : doc.sheets) {
        for (auto& t : sh.tables) {
            out += "# sheet\t" + sh.name + "\ttable\t" + t.name + "\trows\t" + std::to_string(t.n_rows) +
                   "\tcols\t" + std::to_string(t.n_cols) + "\n";
            for (auto& m : t.merges)
                out += "# merge\t" + col_name(m.first_col) + std::to_string(m.first_row + 1) + ":" +
                       col_name(m.last_col) + std::to_string(m.last_row + 1) + "\n";
            // Rows are looked up by number, so a row the reader left out still prints as an empty
            // line.
            std::map<uint32_t, const nr::Row*> rows;
            for (auto& r : t.rows) {
                EXPECT_TRUE(r.n >= 1 && r.n <= t.n_rows && r.cells.size() <= t.n_cols);
                EXPECT_FALSE(r.cells.empty() || r.cells.back().empty()) << "row " << r.n;
                rows[r.n] = &r;
            }
            for (uint32_t n = 1; n <= t.n_rows; ++n) {
                for (uint32_t c = 0; c < t.n_cols; ++c) {
                    if (c) out += '\t';
                    auto it = rows.find(n);
                    // Missing rows and cells past a row's end print as empty fields, but the tabs
                    // are still written, so every line has n_cols - 1 of them.
                    if (it != rows.end() && c < it->second->cells.size()) out += escape(it->second->cells[c]);
                }
                out += '\n';
            }
        }
    }
    return out;
}

const char* const FIXTURES[] = {
    "sheetjs018-one-table.numbers",         "sheetjs020-three-sheets.numbers",
    "sheetjs020-tall-and-link.numbers",     "derived-two-tables-one-sheet.numbers",
    "derived-package.numbers",
};

// A ZIP written with libzip from (name, bytes) pairs; returns its path.
std::string write_zip(const std::string& name, const std::vector<std::pair<std::string, std::string>>& entries) {
    // Every call writes into the test temp directory, and ZIP_TRUNCATE replaces any earlier file
    // there, so names can be reused across cases.
    std::string path = testing::TempDir() + name;
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    EXPECT_TRUE(z);
    std::vector<std::string> keep;  // libzip reads the buffers at close
    // Reserving up front stops push_back from reallocating, which could move strings whose data
    // pointers libzip already holds.
    keep.reserve(entries.size());
    for (auto& [n, b] : entries) {
        keep.push_back(b);
        // The final 0 keeps libzip from freeing the buffer, which keep owns.
        zip_source_t* src = zip_source_buffer(z, keep.back().data(), keep.back().size(), 0);
        zip_int64_t i = zip_file_add(z, n.c_str(), src, ZIP_FL_OVERWRITE);
        EXPECT_GE(i, 0);
        zip_set_file_compression(z, zip_uint64_t(i), ZIP_CM_STORE, 0);  // as Apple writes them
    }
    EXPECT_EQ(zip_close(z), 0);
    return path;
}

std::vector<std::pair<std::string, std::string>> read_zip(const std::string& path) {
    std::vector<std::pair<std::string, std::string>> out;
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
    EXPECT_TRUE(z);
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(z, i, 0, &st);
        std::string b(st.size, '\0');
        zip_file_t* f = zip_fopen_index(z, i, 0);
        EXPECT_EQ(zip_fread(f, b.data(), b.size()), (zip_int64_t)b.size());
        zip_fclose(f);
        out.emplace_back(st.name, b);
    }
    zip_discard(z);
    return out;
}

// ---- Rewriting a fixture through its IWA and protobuf layers, to make damaged
// or unusual documents that no writer at hand produces.

std::string put_varint(uint64_t v) {
    std::string out;
    do {
        out += char((v & 0x7F) | (v > 0x7F ? 0x80 : 0));
        v >>= 7;
    } while (v);
    return out;
}
uint64_t get_varint(std::string_view d, size_t& p) {
    uint64_t v = 0;
    for (int sh = 0;; sh += 7) {
        auto b = (uint8_t)d.at(p++);
        v |= uint64_t(b & 0x7F) << sh;
        if (!(b & 0x80)) return v;
    }
}

// One protobuf field as it appeared on the wire: its number, wire type, and either a numeric value
// or raw bytes.
struct PField {
    uint32_t num, wire;
    uint64_t v;     // varint and fixed values
    std::string s;  // length-delimited
};
using Msg = std::vector<PField>;

// A flat, one-level decode: nested messages stay as bytes in s for a later parse. Fields keep
// their order and repeats, so encoding an unchanged Msg writes the same field sequence. Wire types
// 0, 1 and 5 fill v, and any other is read as a length-prefixed run.
Msg parse(std::string_view d) {
    Msg m;
    for (size_t p = 0; p < d.size();) {
        uint64_t key = get_varint(d, p);
        PField f{uint32_t(key >> 3), uint32_t(key & 7), 0, {}};
        if (f.wire == 0) f.v = get_varint(d, p);
        else if (f.wire == 1) std::memcpy(&f.v, d.data() + p, 8), p += 8;
        else if (f.wire == 5) std::memcpy(&f.v, d.data() + p, 4), p += 4;
        else {
            uint64_t n = get_varint(d, p);
            f.s = std::string(d.substr(p, n));
            p += n;
        }
        m.push_back(f);
    }
    return m;
}
std::string encode(const Msg& m) {
    std::string out;
    for (auto& f : m) {
        out += put_varint(uint64_t(f.num) << 3 | f.wire);
        if (f.wire == 0) out += put_varint(f.v);
        else if (f.wire == 1) out.append((const char*)&f.v, 8);
        else if (f.wire == 5) out.append((const char*)&f.v, 4);
        else out += put_varint(f.s.size()) + f.s;
    }
    return out;
}
// Changes every field with that number and adds none, so a field the message lacks stays absent.
void set_varint(Msg& m, uint32_t num, uint64_t v) {
    for (auto& f : m)
        if (f.num == num) f.v = v;
}

// The stream is a run of chunks. Each chunk is a 4-byte header, a type byte skipped here followed
// by a 24-bit little-endian length, then that many bytes of one Snappy block; header 00 10 00 00
// means 16 bytes.
std::string unframe(std::string_view f) {
    std::string out;
    for (size_t p = 0; p < f.size();) {
        size_t len = size_t((uint8_t)f[p + 1]) | size_t((uint8_t)f[p + 2]) << 8 | size_t((uint8_t)f[p + 3]) << 16;
        std::string part;
        EXPECT_TRUE(snappy::Uncompress(f.data() + p + 4, len, &part));
        out += part;
        p += 4 + len;
    }
    return out;
}
// The inverse: each 64 KiB of stream becomes one Snappy block behind a type-0 header that carries
// its compressed length.
std::string frame(std::string_view s) {  // 64 KiB pieces, as Apple writes them
    std::string out;
    for (size_t p = 0; p < s.size(); p += 65536) {
        std::string block;
        snappy::Compress(s.data() + p, std::min<size_t>(65536, s.size() - p), &block);
        out += char(0);
        out += char(block.size() & 0xFF), out += char(block.size() >> 8 & 0xFF), out += char(block.size() >> 16);
        out += block;
    }
    return out;
}

// Copies a fixture with `edit` applied to the unpacked stream of every .iwa.
using StreamEdit = std::function<void(const std::string& name, std::string& stream)>;
// Only .iwa entries are unpacked, edited and reframed; other entries pass through unchanged, in
// their order.
std::string rebuild(const std::string& fixture, const std::string& out, const StreamEdit& edit) {
    auto entries = read_zip(DIR + fixture);
    for (auto& [name, bytes] : entries) {
        if (name.size() < 4 || name.substr(name.size() - 4) != ".iwa") continue;
        std::string s = unframe(bytes);
        edit(name, s);
        bytes = frame(s);
    }
    return write_zip(out, entries);
}

// The same per object: `edit` may change the first message's type and payload.
using ObjEdit = std::function<void(uint64_t id, uint32_t& type, std::string& payload)>;
std::string rebuild_objects(const std::string& fixture, const std::string& out, const ObjEdit& edit) {
    // Each record is a varint length, a header message, then the payloads its infos describe, in
    // order.
    return rebuild(fixture, out, [&](const std::string&, std::string& s) {
        std::string res;
        for (size_t p = 0; p < s.size();) {
            uint64_t n = get_varint(s, p);
            Msg hdr = parse(std::string_view(s).substr(p, n));
            p += n;
            uint64_t id = 0;
            std::string payloads;
            bool first = true;
            for (auto& f : hdr) {
                // Header field 1 is taken as the object id, and each field 2 as an info whose
                // field 1 is the type and whose field 3 is the payload length.
                if (f.num == 1) id = f.v;
                if (f.num != 2) continue;
                Msg info = parse(f.s);
                uint64_t len = 0, type = 0;
                for (auto& g : info) {
                    if (g.num == 3) len = g.v;
                    if (g.num == 1) type = g.v;
                }
                std::string payload = s.substr(p, len);
                p += len;
                // Only the first payload goes to edit; its info is rewritten with the new type and
                // length, so the re-encoded header still matches the bytes that follow it.
                if (first) {
                    uint32_t t = uint32_t(type);
                    edit(id, t, payload);
                    set_varint(info, 1, t);
                    set_varint(info, 3, payload.size());
                    f.s = encode(info);
                    first = false;
                }
                payloads += payload;
            }
            std::string h = encode(hdr);
            res += put_varint(h.size()) + h + payloads;
        }
        s = res;
    });
}

}  // namespace

TEST(NumbersRead, FixturesGiveTheExpectedText) {
    for (const char* name : FIXTURES) {
        SCOPED_TRACE(name);
        EXPECT_EQ(dump(nr::read(DIR + name)), slurp(DIR + name + std::string(".expected.tsv")));
    }
}

TEST(NumbersRead, RowsKeepTheirNumbers) {
    auto doc = nr::read(DIR + "sheetjs020-three-sheets.numbers");
    ASSERT_EQ(doc.sheets.size(), 3u);
    auto& t = doc.sheets[0].tables[0];
    std::vector<uint32_t> ns;
    for (auto& r : t.rows) ns.push_back(r.n);
    EXPECT_EQ(ns, (std::vector<uint32_t>{1, 2, 4, 5, 6}));  // blank row 3 left out
    // rows[3] is row 5 of the numbers 1, 2, 4, 5, 6, and cell index 4 is column E.
    EXPECT_EQ(t.rows[3].cells[4], "multi\nline");
    EXPECT_EQ(t.rows[2].cells.size(), 4u);  // "Beta" row: its last cell is an empty string
}

// Index.zip as an entry of a single-file document, bare or under a package prefix
// (a zipped package folder).
TEST(NumbersRead, NestedIndexZip) {
    // The package fixture is a folder holding Index.zip. Its bytes become an entry of two new
    // single-file ZIPs, and both must dump like the package.
    std::string pkg = DIR + "derived-package.numbers";
    std::string index = slurp(pkg + "/Index.zip");
    std::string want = slurp(pkg + ".expected.tsv");
    EXPECT_EQ(dump(nr::read(write_zip("nested.numbers", {{"Index.zip", index}}))), want);
    EXPECT_EQ(dump(nr::read(write_zip("zipped-package.numbers",
                                      {{"X.numbers/Metadata/DocumentIdentifier", "id"},
                                       {"X.numbers/Index.zip", index}}))),
              want);
}

namespace {
// IEEE decimal128, BID, little-endian, for a coefficient below 2^64.
std::string bid(bool neg, uint64_t coef, int exp, uint64_t extra_hi = 0) {
    // The high word holds the sign at bit 63 and the exponent, biased by 6176, from bit 49;
    // coefficient bits above 64 go in through extra_hi. For 1.23 (coef 123, exp -2), 6174 << 49 is
    // 0x303C000000000000, the bytes 3c30 that end the first hex case.
    uint64_t hi = (uint64_t(exp + 6176) << 49) | (uint64_t(neg) << 63) | extra_hi;
    std::string b(16, '\0');
    std::memcpy(b.data(), &coef, 8);
    std::memcpy(b.data() + 8, &hi, 8);
    return b;
}
std::string hex(const char* h) {
    std::string b;
    for (size_t i = 0; h[i]; i += 2) b += char(std::stoi(std::string(h + i, 2), nullptr, 16));
    return b;
}
}  // namespace

// A component packed some other way (LZFSE, as collaboration history is) is
// skipped; the tables do not live there.
TEST(NumbersRead, SkipsComponentsThatAreNotSnappyFramed) {
    auto entries = read_zip(DIR + "sheetjs018-one-table.numbers");
    // An extra entry whose bytes are not Snappy chunks; the dump must still equal the fixture's
    // expected text.
    entries.emplace_back("Index/OperationStorage.iwa", std::string("bvxn\x01\x02\x03", 7));
    EXPECT_EQ(dump(nr::read(write_zip("lzfse.numbers", entries))),
              slurp(DIR + "sheetjs018-one-table.numbers.expected.tsv"));
}

// Texts keep 15 significant digits with ties to even. 22.6666666666667 has 15, 9999999999999999
// rounds up to 1000000000000000 and then gains a zero, and in 1000000000000015 the last kept digit
// 1 rounds up to 2.
TEST(NumbersRead, DecimalTexts) {
    struct Case {
        std::string bytes;
        const char* want;
    } cases[] = {
        {hex("7b000000000000000000000000003c30"), "1.23"},
        {hex("17000000000000000000000000003cb0"), "-0.23"},
        {hex("030000000000000000000000000040b0"), "-3"},
        {bid(false, 226666666666667, -13), "22.6666666666667"},
        {bid(false, 10000000000000002, -17), "0.1"},                  // float noise of 0.1
        {bid(false, 19999999999999996, -23), "0.0000002"},
        {bid(false, 9999999999999999, 0), "10000000000000000"},        // rounding carries over
        {bid(false, 1000000000000005, 0), "1000000000000000"},         // tie goes to even
        {bid(false, 1000000000000015, 0), "1000000000000020"},
        {bid(false, 12500, -2), "125"},
        {bid(true, 0, 0), "0"},                                        // negative zero
        {bid(false, 1, 20), "100000000000000000000"},
        {bid(false, 1, 21), "1e+21"},
        {bid(false, 1, -20), "0.00000000000000000001"},
        {bid(false, 1234, -306), "1.234e-303"},
        {bid(true, 15, -1), "-1.5"},
    };
    // Exponents up to 20 print in full and 21 switches to e notation; small values stay plain down
    // to 1e-20 but use e notation at 1.234e-303.
    for (auto& c : cases) EXPECT_EQ(nr::_decimal128_text(c.bytes), c.want);
    // A coefficient above 64 bits.
    std::string big = bid(false, 0, -20);
    // The coefficient is now 2^64, so the value is 0.18446744073709551616, which rounds to 15
    // significant digits.
    big[8] |= 1;  // + 2^64 = 18446744073709551616
    EXPECT_EQ(nr::_decimal128_text(big), "0.184467440737096");
    // The alternative encoding (infinity, NaN, huge coefficients) is refused.
    EXPECT_THROW(nr::_decimal128_text(bid(false, 1, 0, 3ull << 61)), nr::Error);
}

TEST(NumbersRead, DoubleDateAndDurationTexts) {
    // 0.1 + 0.2 is not exactly 0.3 as a double, yet it prints as 0.3; negative zero prints as 0
    // and NaN throws.
    EXPECT_EQ(nr::_double_text(0.1 + 0.2), "0.3");
    EXPECT_EQ(nr::_double_text(-42.0), "-42");
    EXPECT_EQ(nr::_double_text(1e-7), "0.0000001");
    EXPECT_EQ(nr::_double_text(-0.0), "0");
    EXPECT_THROW(nr::_double_text(std::nan("")), nr::Error);

    // Both helpers count seconds from 2001-01-01T00:00:00, so -978307200 is 1970-01-01. Fractions
    // print only when non-zero, and durations gain a day count only from one day up. -3661.5 is
    // -01:01:01.5 as a duration, but as a date it is 82738.5 seconds into the previous day,
    // 22:58:58.5.
    struct Case {
        double secs;
        const char* date;
        const char* duration;
    } cases[] = {
        {0, "2001-01-01T00:00:00", "00:00:00"},
        {11.5, "2001-01-01T00:00:11.5", "00:00:11.5"},
        {0.001, "2001-01-01T00:00:00.001", "00:00:00.001"},
        {604800, "2001-01-08T00:00:00", "7d 00:00:00"},
        {-978307200, "1970-01-01T00:00:00", "-11323d 00:00:00"},
        {730857600 + 45296, "2024-02-29T12:34:56", "8459d 12:34:56"},
        {-3182198400.0, "1900-03-01T00:00:00", "-36831d 00:00:00"},
        {-3661.5, "2000-12-31T22:58:58.5", "-01:01:01.5"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(nr::_date_text(c.secs), c.date) << c.secs;
        EXPECT_EQ(nr::_duration_text(c.secs), c.duration) << c.secs;
    }
    EXPECT_THROW(nr::_date_text(1e12), nr::Error);
    EXPECT_THROW(nr::_date_text(std::numeric_limits<double>::infinity()), nr::Error);
    EXPECT_THROW(nr::_duration_text(std::nan("")), nr::Error);
}

TEST(NumbersRead, UnreadableContainersFailWithSpanishErrors) {
    std::string good = slurp(DIR + "derived-two-tables-one-sheet.numbers");
    // Fixed-seed linear congruential bytes, so the noise is the same on every run.
    std::string noise(4096, '\0');
    uint32_t x = 12345;
    for (char& ch : noise) ch = char((x = x * 1103515245u + 12345u) >> 24);
    // A chunk header declaring 16 bytes, followed by 16 bytes that are not a valid Snappy block.
    std::string junk_iwa = std::string("\0\x10\0\0", 4) + std::string(16, '\x7f');

    // Each case gives a path and a fragment the error message must contain. With .iwpv2 present
    // the message must speak of the password even though the stream is also junk, and the temp
    // directory itself stands as a package folder with no Index.zip.
    struct Case {
        const char* what;
        std::string path;
        const char* message_part;
    } cases[] = {
        {"truncated", "", "ZIP"},
        {"random bytes", "", "ZIP"},
        {"empty file", "", "ZIP"},
        {"zip without index", write_zip("noindex.numbers", {{"Metadata/Properties.plist", "x"}}), "Index"},
        {"Index.zip that is no zip", write_zip("badnest.numbers", {{"Index.zip", noise}}), "Index.zip"},
        {"garbage snappy", write_zip("snappy.numbers", {{"Index/Document.iwa", junk_iwa}}), "bloque comprimido"},
        {"password", write_zip("locked.numbers", {{"Index/Document.iwa", junk_iwa}, {".iwpv2", "k"}}),
         "contraseña"},
        {"no root", write_zip("noroot.numbers", {{"Index/Document.iwa", ""}}), "raíz"},
        {"missing file", testing::TempDir() + "nope.numbers", "no existe"},
        {"package without Index.zip", testing::TempDir(), "Index.zip"},
    };
    auto put = [](const std::string& name, const std::string& bytes) {
        std::string p = testing::TempDir() + name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    };
    // These paths are filled here because put is declared after the array; the truncated copy
    // keeps the first half of a good document.
    cases[0].path = put("trunc.numbers", good.substr(0, good.size() / 2));
    cases[1].path = put("noise.numbers", noise);
    cases[2].path = put("empty.numbers", "");
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            nr::read(c.path);
            ADD_FAILURE() << "read without error";
        } catch (const nr::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
        }
    }
}

// Rows that carry only the older cell records (storage version 3 here) read
// the same as their version-5 twins.
TEST(NumbersRead, OlderCellRecordsAloneGiveTheSameText) {
    // Type 6002 objects carry row messages in field 5. Dropping fields 5 to 8 of each row leaves
    // only the older records, and the dump must not change.
    std::string path = rebuild_objects("sheetjs018-one-table.numbers", "pre5.numbers",
                                       [](uint64_t, uint32_t& type, std::string& payload) {
                                           if (type != 6002) return;
                                           Msg tile = parse(payload);
                                           for (auto& f : tile) {
                                               if (f.num != 5) continue;
                                               Msg row = parse(f.s), kept;
                                               for (auto& g : row)
                                                   if (g.num < 5 || g.num > 8) kept.push_back(g);
                                               f.s = encode(kept);
                                           }
                                           payload = encode(tile);
                                       });
    EXPECT_EQ(dump(nr::read(path)), slurp(DIR + "sheetjs018-one-table.numbers.expected.tsv"));
}

TEST(NumbersRead, DamagedOrForeignObjectsFailTheDocument) {
    struct Case {
        const char* what;
        ObjEdit edit;
        const char* message_part;
    } cases[] = {
        {"absurd row count",
         [](uint64_t, uint32_t& t, std::string& p) {
             // Field 6 of a type 6001 object is the declared row count, as the large-size test
             // below shows; two billion must be refused.
             if (t != 6001) return;
             Msg m = parse(p);
             set_varint(m, 6, 2'000'000'000);
             p = encode(m);
         },
         "tamaño imposible"},
        {"sheet name not UTF-8",
         [](uint64_t, uint32_t& t, std::string& p) {
             // Field 1 of the type 2 object gets byte 0xFF, which is never valid UTF-8.
             if (t != 2) return;
             Msg m = parse(p);
             for (auto& f : m)
                 if (f.num == 1) f.s = "Hoja \xff";
             p = encode(m);
         },
         "UTF-8"},
        {"string list emptied",
         [](uint64_t, uint32_t& t, std::string& p) {
             // Without field 3 of the type 6005 object, cells cite texts that no longer exist.
             if (t != 6005) return;
             Msg m = parse(p), kept;
             for (auto& f : m)
                 if (f.num != 3) kept.push_back(f);
             p = encode(kept);
         },
         "cita un texto"},
        {"tile missing",
         [](uint64_t, uint32_t& t, std::string&) {
             // With every tile retyped, no object of the expected type is left, and the message
             // must name 9999.
             if (t == 6002) t = 9999;
         },
         "tipo 9999"},
        {"Pages root", [](uint64_t id, uint32_t& t, std::string&) { if (id == 1) t = 10000; }, "Pages"},
        {"Keynote root",
         [](uint64_t id, uint32_t&, std::string& p) {
             // The bytes 12 00 append an empty length-delimited field 2 (2 << 3 | 2 = 0x12) to
             // object 1, which must then be reported as Keynote; in the case before, object 1
             // retyped as 10000 must be reported as Pages.
             if (id == 1) p += std::string("\x12\x00", 2);
         },
         "Keynote"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = rebuild_objects("sheetjs018-one-table.numbers", "edited.numbers", c.edit);
        try {
            nr::read(path);
            ADD_FAILURE() << "read without error";
        } catch (const nr::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
        }
    }
}

// A huge declared size costs nothing: only stored rows are handed back.
TEST(NumbersRead, LargeDeclaredSizeWithFewStoredRows) {
    std::string path = rebuild_objects("sheetjs018-one-table.numbers", "big.numbers",
                                       [](uint64_t, uint32_t& t, std::string& p) {
                                           if (t != 6001) return;
                                           Msg m = parse(p);
                                           // The declared size becomes 1,000,000 rows by 1,000
                                           // columns, yet the five stored rows must be all that
                                           // comes back.
                                           set_varint(m, 6, 1'000'000);
                                           set_varint(m, 7, 1'000);
                                           p = encode(m);
                                       });
    auto doc = nr::read(path);
    auto& t = doc.sheets.at(0).tables.at(0);
    EXPECT_EQ(t.n_rows, 1'000'000u);
    EXPECT_EQ(t.n_cols, 1'000u);
    EXPECT_EQ(t.rows.size(), 5u);
}

// Bytes changed or cut anywhere in the table's streams: the read either works
// or fails with a ReadError; never a crash or another exception.
TEST(NumbersRead, CorruptStreamsNeverCrash) {
    const std::string targets[] = {"Index/Document.iwa", "Index/CalculationEngine.iwa", "Index/Tables/Tile.iwa",
                                   "Index/Tables/DataList-904489-2.iwa"};
    auto entries = read_zip(DIR + "sheetjs018-one-table.numbers");
    int failures = 0, reads = 0;
    for (const std::string& target : targets) {
        auto it = std::find_if(entries.begin(), entries.end(), [&](auto& e) { return e.first == target; });
        ASSERT_NE(it, entries.end()) << target;
        const std::string original = it->second, stream = unframe(original);
        // Takes 25 evenly spaced positions per stream and reads twice at each: once with the byte
        // XORed with 0xA5, once with the stream cut there. With k = 0 the cut leaves an empty
        // stream.
        for (int k = 0; k < 25; ++k) {
            size_t at = stream.size() * k / 25;
            for (int cut = 0; cut < 2; ++cut) {
                std::string s = stream;
                if (cut) s.resize(at);
                else s[at] = char(s[at] ^ 0xA5);
                // Reframing keeps the Snappy layer valid, so the damage reaches the records
                // beneath it.
                it->second = frame(s);
                ++reads;
                try {
                    nr::read(write_zip("corrupt.numbers", entries));
                } catch (const nr::Error&) {
                    ++failures;
                } catch (const std::exception& e) {
                    ADD_FAILURE() << target << " at " << at << ": " << e.what();
                }
            }
        }
        // Restores the entry so the next target is the only one damaged.
        it->second = original;
    }
    // Some damage must be caught and some reads must still succeed, so the edits matter without
    // always breaking the document.
    EXPECT_GT(failures, 0);
    EXPECT_LT(failures, reads);
}
