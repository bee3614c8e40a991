#pragma once
// Number formatting shared by every record and message.
#include <cstdarg>
#include <string>

namespace numfmt {
// Nearest value with n decimals, ties to even on the exact binary value.
double round_to(double x, int n);
// Shortest text that reads back as the same double, in the familiar
// "12.0", "0.05", "1e-05", "1e+16" shapes.
std::string repr(double x);
// printf into a std::string.
std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string vfmt(const char* format, va_list ap);
// Whole number with "." between thousands: 20000 -> "20.000".
std::string thousands(long long n);
}  // namespace numfmt
