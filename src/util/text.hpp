#pragma once
// UTF-8 text helpers. "Characters" are Unicode code points throughout.
#include <string>
#include <string_view>
#include <vector>

namespace text {
std::u32string to_u32(std::string_view s);  // invalid bytes become U+FFFD
std::string to_utf8(std::u32string_view s);
size_t length(std::string_view s);           // in code points
bool valid_utf8(std::string_view s);

std::string lower(std::string_view s);  // Unicode full lower-casing
std::string upper(std::string_view s);
bool is_space(char32_t c);              // Unicode white space
std::string strip(std::string_view s);  // white space off both ends
std::string strip_chars(std::string_view s, std::u32string_view chars);
std::string lstrip_chars(std::string_view s, std::u32string_view chars);

bool starts_with(std::string_view s, std::string_view p);
bool ends_with(std::string_view s, std::string_view p);
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// Last `n` code points of `s` (all of it when shorter).
std::string last_chars(std::string_view s, size_t n);
std::string first_chars(std::string_view s, size_t n);
// A value written as a single-quoted literal, as a log line shows it.
std::string quoted(std::string_view s);
}  // namespace text
