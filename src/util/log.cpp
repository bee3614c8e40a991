/*
 * Appends lines to the log file under one mutex, opening, writing and closing the file on each
 * call, so each line is flushed before the next.
 */
#include "util/log.hpp"

#include <cstdio>
#include <ctime>
#include <mutex>

#include "util/fs.hpp"

namespace applog {

namespace {
std::mutex mu;
}

void raw(const std::string& text) {
    try {
        std::lock_guard<std::mutex> lk(mu);
        std::string path = fsu::log_path();
        fsu::make_dirs(fsu::dirname(path));
        if (FILE* f = std::fopen(path.c_str(), "a")) {
            std::fwrite(text.data(), 1, text.size(), f);
            std::fputc('\n', f);
            std::fclose(f);
        }
    } catch (...) {
    }
}

void timed(const std::string& text) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[16];
    std::snprintf(buf, sizeof buf, "%02d:%02d:%02d ", tm.tm_hour, tm.tm_min, tm.tm_sec);
    raw(buf + text);
}

}  // namespace applog
