/*
 * Wraps POSIX calls for status queries, path arithmetic, folder listing, and whole-file or
 * positioned reads and writes. The path helpers are pure string work, except absolute, which reads
 * the working folder, and real_path, which asks the disk through realpath. Failures come back as
 * nullopt, false or -1, except in write_file_atomic, which throws. The home-based helpers combine
 * home with join to place the program's data and log files.
 */
#include "util/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace fsu {

namespace {
Stat from_stat(const struct stat& st) {
    Stat s;
    // Nanoseconds are kept as a fraction, so two writes within the same second still differ.
    s.mtime = (double)st.st_mtim.tv_sec + (double)st.st_mtim.tv_nsec / 1e9;
    s.size = (int64_t)st.st_size;
    s.dev = (uint64_t)st.st_dev;
    s.is_dir = S_ISDIR(st.st_mode);
    s.is_file = S_ISREG(st.st_mode);
    return s;
}
}  // namespace

std::optional<Stat> stat_path(const std::string& path) {
    struct stat st;
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
    return from_stat(st);
}

std::optional<Stat> lstat_path(const std::string& path) {
    struct stat st;
    if (path.empty() || ::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return from_stat(st);
}

bool is_dir(const std::string& path) {
    auto s = stat_path(path);
    return s && s->is_dir;
}

bool exists(const std::string& path) { return stat_path(path).has_value(); }

std::string absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char buf[PATH_MAX];
    // If the working folder cannot be read, paths are made absolute against the root.
    std::string cwd = getcwd(buf, sizeof buf) ? buf : "/";
    return join(cwd, path);
}

namespace {
// Collapse ".", ".." and repeated slashes without touching the disk.
std::string normalize(const std::string& path) {
    std::vector<std::string> parts;
    size_t i = 0;
    // The bound is <= so the piece after the last slash is also taken; "/a/./b/../c//d" gives
    // "/a/c/d", and ".." at the root is dropped.
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string::npos) j = path.size();
        std::string p = path.substr(i, j - i);
        if (p.empty() || p == ".") {
        } else if (p == "..") {
            if (!parts.empty()) parts.pop_back();
        } else {
            parts.push_back(p);
        }
        i = j + 1;
    }
    std::string out;
    for (auto& p : parts) out += "/" + p;
    return out.empty() ? "/" : out;
}
}  // namespace

std::string abspath(const std::string& path) { return normalize(absolute(path)); }

std::string real_path(const std::string& path) {
    std::string abs = normalize(absolute(path));
    // Resolve the longest existing prefix, keep the rest as written.
    std::string head = abs, tail;
    // Walks up one component at a time until realpath succeeds; "/usr/nope/x" with only "/usr"
    // present resolves "/usr" and appends "nope/x" to it.
    for (;;) {
        char buf[PATH_MAX];
        if (::realpath(head.c_str(), buf)) {
            std::string r = buf;
            if (tail.empty()) return r;
            return r == "/" ? "/" + tail : r + "/" + tail;
        }
        // If nothing resolved, not even the root, the normalised path is returned as is.
        if (head == "/" || head.empty()) return abs;
        size_t s = head.rfind('/');
        std::string last = head.substr(s + 1);
        tail = tail.empty() ? last : last + "/" + tail;
        head = s == 0 ? "/" : head.substr(0, s);
    }
}

std::optional<std::vector<DirEntry>> list_dir(const std::string& path) {
    DIR* d = ::opendir(path.c_str());
    if (!d) return std::nullopt;
    std::vector<DirEntry> out;
    while (struct dirent* e = ::readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        DirEntry de;
        de.name = e->d_name;
        // Some file systems leave the type blank; lstat is used then so links are not followed,
        // and an entry it cannot query is marked unknown.
        if (e->d_type == DT_UNKNOWN) {
            auto st = lstat_path(join(path, de.name));
            if (!st) de.unknown = true;
            else de.is_dir = st->is_dir;
            struct stat ls;
            if (::lstat(join(path, de.name).c_str(), &ls) == 0) de.is_symlink = S_ISLNK(ls.st_mode);
        } else {
            de.is_dir = e->d_type == DT_DIR;
            de.is_symlink = e->d_type == DT_LNK;
        }
        out.push_back(std::move(de));
    }
    ::closedir(d);
    return out;
}

std::string join(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    // An absolute second part replaces the first, as in shell paths.
    if (!b.empty() && b[0] == '/') return b;
    return a.back() == '/' ? a + b : a + "/" + b;
}

std::string basename(const std::string& path) {
    size_t s = path.rfind('/');
    return s == std::string::npos ? path : path.substr(s + 1);
}

std::string dirname(const std::string& path) {
    size_t s = path.rfind('/');
    // A path with no slash gives an empty parent; "/x" gives "/".
    if (s == std::string::npos) return "";
    if (s == 0) return "/";
    return path.substr(0, s);
}

File::File(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
File::~File() {
    if (fd >= 0) ::close(fd);
}

long long read_at(int fd, void* buf, size_t n, long long pos) {
    size_t got = 0;
    char* out = static_cast<char*>(buf);
    // Short reads are repeated until n bytes arrive; a zero read means end of file and returns
    // what was read so far.
    while (got < n) {
        ssize_t r = ::pread(fd, out + got, n - got, (off_t)(pos + (long long)got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        got += size_t(r);
    }
    return (long long)got;
}

std::optional<std::string> read_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buf, n);
    }
    ::close(fd);
    return out;
}

void write_file_atomic(const std::string& path, const std::string& data) {
    static std::atomic<unsigned> counter{0};
    // The process id plus a counter shared by all threads keeps concurrent writers from using the
    // same temporary file.
    std::string tmp = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("no se pudo escribir " + path + ": " + std::strerror(errno));
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            throw std::runtime_error("no se pudo escribir " + path + ": " + std::strerror(e));
        }
        off += (size_t)n;
    }
    // fsync makes the data durable before the rename swaps it in; the temporary sits in the same
    // folder, so the rename stays on one file system and replaces the target in one step.
    if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        throw std::runtime_error("no se pudo escribir " + path + ": " + std::strerror(e));
    }
}

bool make_dirs(const std::string& path) {
    if (path.empty()) return false;
    if (is_dir(path)) return true;
    std::string parent = dirname(path);
    // The parent's own result is not checked: the final mkdir decides, and a folder that exists by
    // then still counts as success.
    if (!parent.empty() && parent != path) make_dirs(parent);
    return ::mkdir(path.c_str(), 0755) == 0 || is_dir(path);
}

std::string home() {
    const char* h = std::getenv("HOME");
    if (h && *h) return h;
    // Falls back to the password database when HOME is unset or empty, then to the root.
    if (struct passwd* pw = getpwuid(getuid())) return pw->pw_dir;
    return "/";
}

std::string data_dir() { return join(home(), ".sonderal"); }
std::string log_path() { return join(home(), "Library/Logs/SONDERAL.log"); }

}  // namespace fsu
