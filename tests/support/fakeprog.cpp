/*
 * Puts fake command-line programs into a temporary bin folder, so code under test calls them
 * instead of real ones. crear writes a shell script plus two data files: one with the output to
 * print and one with the exit code. Every run of the script adds its arguments to a .calls file,
 * and llamadas reads that file back. The script reads the output and exit code again on each run,
 * so calling crear a second time changes the answer of a program already in use. path() puts the
 * fake folder at the front of PATH, and PathDelante sets PATH for this process and restores it
 * afterwards.
 */
#include "support/fakeprog.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "util/fs.hpp"

namespace fakeprog {

namespace {
void escribir(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
}
}  // namespace

std::string Programas::path() const {
    const char* p = std::getenv("PATH");
    // If PATH is unset, the usual system folders follow the fakes.
    return bin() + ":" + (p ? p : "/usr/bin:/bin");
}

void Programas::crear(const std::string& name, const std::string& salida, int rc) {
    fsu::make_dirs(bin());
    // The data files sit in the temp folder itself, outside bin, so they can never shadow a
    // command.
    std::string base = dir.sub(name);
    escribir(base + ".out", salida);
    escribir(base + ".rc", std::to_string(rc));
    // Arguments end with \036, calls with \035: neither appears in a real argument.
    std::string script = "#!/bin/sh\nd='" + base + "'\n" +
                         "for a in \"$@\"; do printf '%s\\036' \"$a\"; done >> \"$d.calls\"\n"
                         "printf '\\035' >> \"$d.calls\"\n"
                         "cat \"$d.out\"\n"
                         "exit $(cat \"$d.rc\")\n";
    std::string exe = fsu::join(bin(), name);
    escribir(exe, script);
    ::chmod(exe.c_str(), 0755);
}

// If the program was never called there is no .calls file, and the result is empty. Characters
// after the last \035 do not form a finished call and are dropped.
std::vector<std::vector<std::string>> Programas::llamadas(const std::string& name) const {
    std::vector<std::vector<std::string>> out;
    auto data = fsu::read_file(dir.sub(name) + ".calls");
    if (!data) return out;
    std::vector<std::string> args;
    std::string cur;
    for (char c : *data) {
        if (c == '\036') {
            args.push_back(cur);
            cur.clear();
        } else if (c == '\035') {
            out.push_back(args);
            args.clear();
        } else {
            cur.push_back(c);
        }
    }
    return out;
}

PathDelante::PathDelante(const std::string& path) {
    const char* p = std::getenv("PATH");
    viejo = p ? p : "";
    // PATH is overwritten, and the destructor writes back the old value. A PATH that was unset
    // comes back as an empty string.
    setenv("PATH", path.c_str(), 1);
}

PathDelante::~PathDelante() { setenv("PATH", viejo.c_str(), 1); }

}  // namespace fakeprog
