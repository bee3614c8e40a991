/*
 * Formats numbers as text: rounding through printf, the shortest double text that reads back the
 * same, printf into a std::string, and thousands grouped with dots.
 */
#include "util/numfmt.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace numfmt {

double round_to(double x, int n) {
    if (!std::isfinite(x)) return x;
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", n, x);  // glibc rounds the exact value, ties to even
    return std::strtod(buf, nullptr);
}

std::string repr(double x) {
    if (std::isnan(x)) return "nan";
    if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
    if (x == 0) return std::signbit(x) ? "-0.0" : "0.0";
    char buf[64];
    // to_chars without a precision gives the shortest digits that read back exactly; the rest of
    // the function only reshapes them.
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string sci(buf, r.ptr);
    // sci is like "-1.2345e-05": split digits and exponent
    bool neg = sci[0] == '-';
    std::string body = neg ? sci.substr(1) : sci;
    size_t e = body.find('e');
    std::string mant = body.substr(0, e);
    int exp = std::atoi(body.c_str() + e + 1);
    std::string digits;
    for (char c : mant)
        if (c != '.') digits += c;
    std::string out;
    // Worked shapes: 1.2345e-05 (exp -5) stays exponential as "1.2345e-05", 0.05 ("5e-02") becomes
    // "0.05", 12 ("1.2e+01") becomes "12.0", and 1e16 switches to "1e+16".
    if (exp < -4 || exp >= 16) {
        out = digits.substr(0, 1);
        if (digits.size() > 1) out += "." + digits.substr(1);
        char eb[16];
        std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
        out += eb;
    } else if (exp < 0) {
        out = "0." + std::string(-exp - 1, '0') + digits;
    } else if ((int)digits.size() <= exp + 1) {
        out = digits + std::string(exp + 1 - digits.size(), '0') + ".0";
    } else {
        out = digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
    }
    return neg ? "-" + out : out;
}

std::string vfmt(const char* format, va_list ap) {
    va_list ap2;
    // The first vsnprintf only measures, but it consumes its list, so it gets a copy and ap is
    // left for the real write.
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, format, ap2);
    va_end(ap2);
    if (n <= 0) return "";
    std::vector<char> buf(n + 1);
    std::vsnprintf(buf.data(), buf.size(), format, ap);
    return std::string(buf.data(), n);
}

std::string fmt(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string s = vfmt(format, ap);
    va_end(ap);
    return s;
}

std::string thousands(long long n) {
    std::string d = std::to_string(n < 0 ? -n : n);
    std::string out;
    int c = 0;
    for (auto it = d.rbegin(); it != d.rend(); ++it) {
        // Digits are walked from the right with a dot before every third, so 1234567 becomes
        // "1.234.567" once the text is reversed back.
        if (c && c % 3 == 0) out += '.';
        out += *it;
        ++c;
    }
    if (n < 0) out += '-';
    return std::string(out.rbegin(), out.rend());
}

}  // namespace numfmt
