#pragma once
// The log file ~/Library/Logs/SONDERAL.log. Writing it never fails the caller.
#include <string>

namespace applog {
// Appends `text` and a newline as is (no time prefix).
void raw(const std::string& text);
// Appends "HH:MM:SS " (local time), the text and a newline.
void timed(const std::string& text);
}  // namespace applog
