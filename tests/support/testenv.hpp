#pragma once
// Test helpers: temporary folders, a HOME of their own, the real server as a child process.
#include <sys/types.h>

#include <map>
#include <string>

namespace testenv {

// A fresh folder under /tmp, removed with its content when the object dies.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    std::string sub(const std::string& rel) const { return path + "/" + rel; }
};

// Points HOME at a temporary folder for this process (settings, cache, log).
struct TempHome {
    TempDir dir;
    std::string old_home;
    TempHome();
    ~TempHome();
};

int free_port();
std::string read_text(const std::string& path);

// The built server (build dir's `sonderal`) on a free port with its own HOME.
struct ServerProcess {
    pid_t pid = -1;
    int port = 0;
    std::string home;
    explicit ServerProcess(const std::string& home, const std::map<std::string, std::string>& env = {});
    ~ServerProcess();
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
};

}  // namespace testenv
