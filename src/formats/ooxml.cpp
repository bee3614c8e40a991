/*
 * Shared helpers for the office-package readers: a whitespace test, whole-part DOM loading,
 * chunked SAX streaming and relationship lookup. Both loaders raise ReadError with Spanish text
 * naming the part. Relationship targets are made into package part names by percent-decoding them,
 * joining them to the source part's folder and folding "." and ".." segments, so main_part and the
 * format readers can pass them straight to Archive::find.
 */
#include "formats/ooxml.hpp"

#include <cctype>
#include <cstring>

#include "util/numfmt.hpp"
#include "util/text.hpp"

namespace formats {

// Bytes are checked as ASCII until the first byte at or above 0x80; from then on the whole string
// is decoded and every code point must satisfy text::is_space. The earlier ASCII bytes have
// already passed, so checking them again changes nothing.
bool is_blank(std::string_view s) {
    for (unsigned char c : s) {
        if (c >= 0x80) {
            for (char32_t u : text::to_u32(s))
                if (!text::is_space(u)) return false;
            return true;
        }
        // Accepts space, tab through carriage return (0x09–0x0D) and the four separator controls
        // 0x1C–0x1F.
        if (!(c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F))) return false;
    }
    return true;
}

namespace ooxml {

namespace {

[[noreturn]] void fail(const std::string& msg) { throw ReadError(msg); }

std::string xml_error_text(XML_Error code) {
    switch (code) {
        case XML_ERROR_INVALID_TOKEN:
            return "carácter o byte no válido (¿texto que no es UTF-8?)";
        case XML_ERROR_UNKNOWN_ENCODING:
        case XML_ERROR_INCORRECT_ENCODING: return "codificación de caracteres no admitida";
        case XML_ERROR_NO_ELEMENTS:
        case XML_ERROR_UNCLOSED_TOKEN:
        case XML_ERROR_PARTIAL_CHAR: return "el XML termina antes de tiempo";
        case XML_ERROR_TAG_MISMATCH: return "etiquetas que no se corresponden";
        case XML_ERROR_NO_MEMORY: return "no hay memoria suficiente";
        case XML_ERROR_AMPLIFICATION_LIMIT_BREACH: return "expansión de entidades abusiva";
        default: return "XML mal formado";
    }
}

// Declared encoding other than UTF-8 (or a UTF-16/32 byte-order mark): pugixml
// converts those itself, so the UTF-8 check does not apply.
bool declares_other_encoding(std::string_view b) {
    // A UTF-16 byte-order mark, FF FE or FE FF, counts as another encoding.
    if (b.size() >= 2 && ((uint8_t(b[0]) == 0xFF && uint8_t(b[1]) == 0xFE) ||
                          (uint8_t(b[0]) == 0xFE && uint8_t(b[1]) == 0xFF)))
        return true;
    if (b.substr(0, 5) != "<?xml") return false;
    std::string_view decl = b.substr(0, b.find("?>"));
    size_t p = decl.find("encoding");
    if (p == std::string_view::npos) return false;
    size_t q = decl.find_first_of("\"'", p);
    if (q == std::string_view::npos) return false;
    // Only the five characters after the opening quote are compared, lower-cased: "UTF-8" gives
    // "utf-8" and passes, while "ISO-8859-1" gives "iso-8" and counts as another encoding.
    std::string enc = text::lower(decl.substr(q + 1, 5));
    return enc != "utf-8" && enc.substr(0, 4) != "utf8";
}

std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // Needs two hex digits after '%'; "a%20b" becomes "a b", while a lone "%" or "%G1" is
        // copied unchanged.
        if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(uint8_t(s[i + 1])) &&
            std::isxdigit(uint8_t(s[i + 2]))) {
            out += char(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Part name of `target` seen from the folder of `source` ("xl/workbook.xml").
std::string resolve(const std::string& source, std::string_view target) {
    std::string t = percent_decode(target);
    std::string path;
    // A leading '/' means the target is relative to the package root. Otherwise it is joined to
    // the source's folder: "worksheets/sheet1.xml" from "xl/workbook.xml" gives
    // "xl/worksheets/sheet1.xml".
    if (!t.empty() && t[0] == '/') {
        path = t.substr(1);
    } else {
        size_t slash = source.rfind('/');
        path = (slash == std::string::npos ? "" : source.substr(0, slash + 1)) + t;
    }
    std::vector<std::string> parts;
    for (const std::string& seg : text::split(path, "/")) {
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            // A ".." above the root is dropped rather than rejected: "../../a.xml" from "x.xml"
            // gives "a.xml".
            if (!parts.empty()) parts.pop_back();
        } else {
            parts.push_back(seg);
        }
    }
    return text::join(parts, "/");
}

}  // namespace

pugi::xml_node child(pugi::xml_node n, std::string_view local) {
    for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && local_name(c.name()) == local) return c;
    return {};
}

pugi::xml_attribute attr(pugi::xml_node n, std::string_view local) {
    for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute())
        if (local_name(a.name()) == local) return a;
    return {};
}

pugi::xml_document load(zip::Archive& a, const zip::Entry& e) {
    std::string bytes = a.read(e);
    // Bytes are validated as UTF-8 before parsing unless the part declares another encoding, which
    // pugixml converts itself.
    if (!declares_other_encoding(bytes) && !text::valid_utf8(bytes))
        fail("la parte «" + e.name + "» tiene bytes que no son texto UTF-8 válido");
    pugi::xml_document doc;
    // parse_ws_pcdata_single keeps a whitespace-only text node when it is an element's only child,
    // so a cell holding just spaces keeps them.
    pugi::xml_parse_result r = doc.load_buffer(bytes.data(), bytes.size(),
                                               pugi::parse_default | pugi::parse_ws_pcdata_single);
    if (!r)
        fail(numfmt::fmt("XML no válido en la parte «%s» (posición %lld)", e.name.c_str(),
                         (long long)r.offset));
    return doc;
}

void stream(zip::Archive& a, const zip::Entry& e, XML_Parser p, std::exception_ptr* pending) {
    constexpr int CHUNK = 1 << 20;
    zip::Stream s = a.open(e);
    for (;;) {
        void* buf = XML_GetBuffer(p, CHUNK);
        if (!buf) fail("no hay memoria suficiente para leer la parte «" + e.name + "»");
        size_t n = s.read(static_cast<char*>(buf), CHUNK);
        // The final call passes zero bytes with isFinal set, so expat can report a document that
        // ends early. An exception stored by a handler wins over expat's own error, since
        // XML_StopParser itself makes this call fail.
        if (XML_ParseBuffer(p, int(n), n == 0) != XML_STATUS_OK) {
            if (pending && *pending) std::rethrow_exception(*pending);
            fail(numfmt::fmt("XML no válido en la parte «%s», línea %lu: %s", e.name.c_str(),
                             (unsigned long)XML_GetCurrentLineNumber(p),
                             xml_error_text(XML_GetErrorCode(p)).c_str()));
        }
        if (n == 0) break;
    }
}

std::vector<Rel> rels(zip::Archive& a, const std::string& part) {
    size_t slash = part.rfind('/');
    std::string dir = slash == std::string::npos ? "" : part.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? part : part.substr(slash + 1);
    // For "xl/workbook.xml" this looks up "xl/_rels/workbook.xml.rels"; for the package itself
    // ("") it looks up "_rels/.rels".
    const zip::Entry* e = a.find(dir + "_rels/" + base + ".rels");
    std::vector<Rel> out;
    if (!e) return out;
    pugi::xml_document doc = load(a, *e);
    pugi::xml_node root = doc.document_element();
    for (pugi::xml_node r = root.first_child(); r; r = r.next_sibling()) {
        if (r.type() != pugi::node_element || local_name(r.name()) != "Relationship") continue;
        Rel rel;
        rel.id = r.attribute("Id").value();
        rel.type = r.attribute("Type").value();
        // External targets such as URLs are kept verbatim; only internal ones are resolved to part
        // names.
        rel.external = std::strcmp(r.attribute("TargetMode").value(), "External") == 0;
        rel.target = rel.external ? r.attribute("Target").value()
                                  : resolve(part, r.attribute("Target").value());
        out.push_back(std::move(rel));
    }
    return out;
}

bool rel_is(const Rel& r, std::string_view last_segment) {
    size_t slash = r.type.rfind('/');
    std::string_view seg = std::string_view(r.type).substr(slash == std::string::npos ? 0 : slash + 1);
    return seg == last_segment;
}

std::string main_part(zip::Archive& a) {
    for (const Rel& r : rels(a, ""))
        if (!r.external && rel_is(r, "officeDocument")) return r.target;
    return "";
}

}  // namespace ooxml
}  // namespace formats
