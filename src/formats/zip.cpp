/*
 * Opens a ZIP file with libzip, lists every entry once at construction, and reads entries through
 * Streams that charge each inflated byte to a per-entry cap and a per-archive cap. Archive::open
 * checks the declared size against both caps before inflating, then hands out a Stream holding a
 * pointer back to its Archive, so the Archive must outlive its Streams. Stream::read compares the
 * bytes actually inflated with the declared size, failing on more or on fewer, and passes each
 * chunk to Archive::count, whose running total_ is shared by all streams of one archive. Every
 * failure becomes a ReadError whose Spanish message is picked from libzip's error code.
 */
#include "formats/zip.hpp"

#include <zip.h>

#include <cerrno>
#include <cstdio>

#include "util/numfmt.hpp"

namespace formats::zip {

namespace {

// The only place that throws; being [[noreturn]], each switch case below ends in it without a
// break.
[[noreturn]] void fail(const std::string& msg) { throw ReadError(msg); }

// First bytes of the file, to tell a cut ZIP or an old or encrypted Office
// file from junk.
std::string magic(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    // An unopenable file gives an empty text, which matches neither signature below, so the
    // generic message follows.
    if (!f) return "";
    char b[8] = {};
    // A file shorter than 8 bytes yields only the bytes read, so a 3-byte file can never match the
    // 4-byte prefix test.
    size_t n = std::fread(b, 1, sizeof b, f);
    std::fclose(f);
    return std::string(b, n);
}

[[noreturn]] void open_failed(const std::string& path, zip_error_t* err) {
    int code = zip_error_code_zip(err);
    int sys = zip_error_code_system(err);
    // Both codes are copied out first because fini releases the error and fail() never returns.
    zip_error_fini(err);
    switch (code) {
        case ZIP_ER_NOENT: fail("el archivo no existe");
        case ZIP_ER_OPEN:
        case ZIP_ER_READ:
            // For open and read errors the system code carries errno, which tells a missing file,
            // a denied permission and a directory apart.
            if (sys == ENOENT) fail("el archivo no existe");
            if (sys == EACCES || sys == EPERM) fail("no hay permiso para leer el archivo");
            if (sys == EISDIR) fail("es una carpeta, no un archivo");
            fail(numfmt::fmt("no se pudo abrir el archivo (error %d del sistema)", sys));
        case ZIP_ER_NOZIP:
            if (magic(path).substr(0, 4) == "PK\x03\x04")
                fail("el archivo ZIP está dañado o incompleto (¿copiado a medias?)");
            if (magic(path) == "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")
                fail("es un documento de Office antiguo o protegido con contraseña; "
                     "guárdelo sin contraseña en formato actual");
            fail("no es un archivo ZIP: el documento está dañado o no es de este formato");
        case ZIP_ER_MULTIDISK: fail("es un ZIP de varios volúmenes, que no se admite");
        case ZIP_ER_MEMORY: fail("no hay memoria suficiente para abrir el archivo");
        default: fail("el archivo ZIP está dañado o incompleto");
    }
}

[[noreturn]] void read_failed(const std::string& name, zip_error_t* err) {
    // A null error pointer is treated as ZIP_ER_INTERNAL and so reaches the default message.
    int code = err ? zip_error_code_zip(err) : ZIP_ER_INTERNAL;
    switch (code) {
        case ZIP_ER_CRC: fail("la parte «" + name + "» está dañada (CRC incorrecto)");
        case ZIP_ER_ZLIB:
        case ZIP_ER_COMPRESSED_DATA:
            fail("la parte «" + name + "» está dañada (datos comprimidos no válidos)");
        case ZIP_ER_COMPNOTSUPP:
            fail("la parte «" + name + "» usa un método de compresión no admitido");
        case ZIP_ER_ENCRNOTSUPP:
        case ZIP_ER_NOPASSWD:
        case ZIP_ER_WRONGPASSWD: fail("la parte «" + name + "» está cifrada");
        case ZIP_ER_MEMORY: fail("no hay memoria suficiente para leer la parte «" + name + "»");
        default:
            fail("no se pudo leer la parte «" + name + "»: el archivo está dañado o incompleto");
    }
}

// Only ASCII letters are lowered; bytes of multibyte UTF-8 names are compared unchanged.
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Lengths must match first; e.g. "XL/Workbook.xml" equals "xl/workbook.xml".
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    return true;
}

}  // namespace

Archive::Archive(const std::string& path, Limits limits) : limits_(limits) {
    zip_error_t err;
    zip_error_init(&err);
    // Start 0 and length -1 take the whole file.
    zip_source_t* src = zip_source_file_create(path.c_str(), 0, -1, &err);
    if (!src) open_failed(path, &err);
    z_ = zip_open_from_source(src, ZIP_RDONLY, &err);
    if (!z_) {
        // When opening fails the source still belongs to the caller, so it is freed here before
        // throwing.
        zip_source_free(src);
        open_failed(path, &err);
    }
    zip_error_fini(&err);
    zip_int64_t n = zip_get_num_entries(z_, 0);
    if (n < 0) {
        // A throw from the constructor skips ~Archive, so z_ is discarded by hand before each
        // failure.
        zip_discard(z_);
        fail("el archivo ZIP está dañado o incompleto");
    }
    entries_.reserve(size_t(n));
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(z_, zip_uint64_t(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
            zip_discard(z_);
            fail("el archivo ZIP está dañado o incompleto");
        }
        // An entry without a known size is recorded as 0, so Stream::read fails it as soon as any
        // data arrives.
        entries_.push_back({st.name, (st.valid & ZIP_STAT_SIZE) ? st.size : 0, zip_uint64_t(i)});
    }
}

Archive::~Archive() {
    if (z_) zip_discard(z_);
}

const Entry* Archive::find(std::string_view name) const {
    // Linear scan; with names differing only in case, the first in archive order wins.
    for (const Entry& e : entries_)
        if (same_name(e.name, name)) return &e;
    return nullptr;
}

[[noreturn]] static void too_big_total(uint64_t cap) {
    fail(numfmt::fmt("el documento ocupa más de %llu MB descomprimido; no se lee "
                     "(posible bomba ZIP)",
                     (unsigned long long)(cap >> 20)));
}

void Archive::check_declared(uint64_t declared_total) const {
    if (declared_total > limits_.total) too_big_total(limits_.total);
}

// Charges `more` inflated bytes of `e` (of which `got` were read before) to the caps.
void Archive::count(const Entry& e, uint64_t got, size_t more) {
    // Example: with a 256 MB entry cap, got 255 MB plus more 2 MB fails here.
    if (got + more > limits_.entry)
        fail(numfmt::fmt("la parte «%s» ocupa más de %llu MB descomprimida; no se lee "
                         "(posible bomba ZIP)",
                         e.name.c_str(), (unsigned long long)(limits_.entry >> 20)));
    // Checked before adding, so total_ never exceeds the document cap.
    if (total_ + more > limits_.total) too_big_total(limits_.total);
    total_ += more;
}

Stream Archive::open(const Entry& e) {
    // A declared size over the caps fails before anything is inflated.
    if (e.size > limits_.entry || total_ + e.size > limits_.total) count(e, 0, e.size);
    zip_file_t* f = zip_fopen_index(z_, e.index, 0);
    if (!f) read_failed(e.name, zip_get_error(z_));
    return Stream(*this, e, f);
}

std::string Archive::read(const Entry& e) {
    Stream s = open(e);
    // Sized from the declared size; Stream fails rather than return more than that.
    std::string out(size_t(e.size), '\0');
    size_t got = 0;
    while (got < out.size()) {
        size_t n = s.read(out.data() + got, out.size() - got);
        if (n == 0) break;  // Stream has failed a short entry already
        got += n;
    }
    char extra;
    s.read(&extra, 1);  // the end: a longer entry or a bad CRC fails here
    return out;
}

Stream::Stream(Stream&& o) noexcept
    : archive_(o.archive_), entry_(std::move(o.entry_)), file_(o.file_), got_(o.got_) {
    // The moved-from Stream loses its file handle, so only one destructor closes it.
    o.file_ = nullptr;
}

Stream::~Stream() {
    if (file_) zip_fclose(file_);
}

size_t Stream::read(char* buf, size_t n) {
    // A moved-from Stream or a zero-length request returns 0 without calling libzip.
    if (!file_ || n == 0) return 0;
    zip_int64_t r = zip_fread(file_, buf, n);
    if (r < 0) read_failed(entry_.name, zip_file_get_error(file_));
    if (r == 0) {
        // End of data: the inflated count must equal the declared size exactly, else the entry is
        // short.
        if (got_ != entry_.size)
            fail("la parte «" + entry_.name + "» está dañada (tamaño distinto del declarado)");
        return 0;
    }
    // Checked before counting, so an entry never delivers more than it declared.
    if (got_ + uint64_t(r) > entry_.size)
        fail("la parte «" + entry_.name + "» está dañada (más datos de los declarados)");
    // Charged before got_ grows, since count() takes the bytes read before this chunk.
    archive_->count(entry_, got_, size_t(r));
    got_ += uint64_t(r);
    return size_t(r);
}

}  // namespace formats::zip
