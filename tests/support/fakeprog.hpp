#pragma once
// Fake desktop programs (zenity, osascript, open, xdg-open, ...) for tests: each
// records the argument vector of every call and answers what the test set.
#include <string>
#include <vector>

#include "support/testenv.hpp"

namespace fakeprog {

struct Programas {
    testenv::TempDir dir;
    std::string bin() const { return dir.sub("bin"); }
    // PATH with the fakes first, for a child process or for PathDelante.
    std::string path() const;
    // Creates (or re-arms) `name`: it prints `salida` and exits with `rc`.
    void crear(const std::string& name, const std::string& salida = "", int rc = 0);
    // The arguments (program name left out) of each call so far, in order.
    std::vector<std::vector<std::string>> llamadas(const std::string& name) const;
};

// Sets PATH for this process while alive.
struct PathDelante {
    std::string viejo;
    explicit PathDelante(const std::string& path);
    ~PathDelante();
};

}  // namespace fakeprog
