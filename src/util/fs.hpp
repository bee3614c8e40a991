#pragma once
// File-system helpers. Paths are UTF-8 byte strings, used unchanged.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fsu {

// What one status query of a file gives; travels with a path from the listing
// to the probe and the cache so a file is queried once.
struct Stat {
    double mtime = 0;   // seconds with fraction
    int64_t size = 0;
    uint64_t dev = 0;
    bool is_dir = false;
    bool is_file = false;
};

std::optional<Stat> stat_path(const std::string& path);   // follows symbolic links
std::optional<Stat> lstat_path(const std::string& path);  // does not
bool is_dir(const std::string& path);
bool exists(const std::string& path);

// Canonical absolute path with symbolic links resolved; the parts that do not
// exist are kept unchanged.
std::string real_path(const std::string& path);
std::string absolute(const std::string& path);
// Absolute against the working folder, with ".", ".." and repeated slashes
// collapsed; symbolic links are not resolved.
std::string abspath(const std::string& path);

struct DirEntry {
    std::string name;
    bool is_dir = false;      // a real folder (links not followed)
    bool is_symlink = false;
    bool unknown = false;     // the listing could not tell the type
};
// Entries of a folder, "." and ".." left out; nullopt when it cannot be listed.
std::optional<std::vector<DirEntry>> list_dir(const std::string& path);

std::string join(const std::string& a, const std::string& b);
std::string basename(const std::string& path);
std::string dirname(const std::string& path);

// A file open for reading, closed when the object dies; `fd` < 0 when it could not be opened.
struct File {
    int fd = -1;
    explicit File(const std::string& path);
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    explicit operator bool() const { return fd >= 0; }
};
// Reads up to `n` bytes at `pos` (fewer only at the end of the file); -1 on error.
long long read_at(int fd, void* buf, size_t n, long long pos);
// Exactly n bytes at pos, or false (end of file or error).
inline bool read_exact(int fd, void* buf, size_t n, long long pos) { return read_at(fd, buf, n, pos) == (long long)n; }

std::optional<std::string> read_file(const std::string& path);
// Writes to a temporary file beside `path`, then renames it over `path`.
// Throws std::runtime_error with the reason on failure; `path` is untouched then.
void write_file_atomic(const std::string& path, const std::string& data);
bool make_dirs(const std::string& path);  // like mkdir -p; true when it exists after

std::string home();          // $HOME
std::string data_dir();      // ~/.sonderal
std::string log_path();      // ~/Library/Logs/SONDERAL.log

}  // namespace fsu
