/*
 * Gives tests throwaway folders, a HOME of their own, a free local port, and the built server
 * running as a child process. ServerProcess picks a port and forks. The child sets PORT, HOME and
 * any extra variables and then runs the server with --serve, while the parent polls /api/ping
 * until it gets a 200. If the child exits early or never answers, it is killed and a new port is
 * tried, for up to 5 attempts before throwing. The destructor asks the server to stop, waits about
 * a second, and then kills it.
 */
#include "support/testenv.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <httplib.h>

namespace testenv {

TempDir::TempDir() {
    char tmpl[] = "/tmp/sonderal-test-XXXXXX";
    // mkdtemp fills in the XXXXXX in place, so tmpl ends up holding the path it created.
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // This uses the error_code overload, so a failed removal never throws out of a destructor.
    std::filesystem::remove_all(path, ec);
}

TempHome::TempHome() {
    const char* h = std::getenv("HOME");
    old_home = h ? h : "";
    // The destructor writes back the old HOME. If HOME was unset, it comes back as an empty
    // string.
    setenv("HOME", dir.path.c_str(), 1);
}

TempHome::~TempHome() { setenv("HOME", old_home.c_str(), 1); }

int free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port, and getsockname reads it back. The socket is
    // closed before returning, so the server can bind that port.
    a.sin_port = 0;
    bind(fd, (sockaddr*)&a, sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, (sockaddr*)&a, &len);
    int port = ntohs(a.sin_port);
    close(fd);
    return port;
}

std::string read_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

ServerProcess::ServerProcess(const std::string& home_dir, const std::map<std::string, std::string>& env)
    : home(home_dir) {
    const char* bin_dir = std::getenv("SONDERAL_BIN_DIR");
    // A non-empty SONDERAL_BIN_DIR in the environment overrides the folder compiled in.
    std::string exe = std::string(bin_dir && *bin_dir ? bin_dir : SONDERAL_BIN_DIR) + "/sonderal";
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = free_port();
        pid = fork();
        if (pid == 0) {
            setenv("PORT", std::to_string(port).c_str(), 1);
            setenv("HOME", home.c_str(), 1);
            for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
            // The child's stdout is sent to /dev/null, while stderr stays on the test's output.
            int devnull = open("/dev/null", 1);
            dup2(devnull, 1);
            execl(exe.c_str(), exe.c_str(), "--serve", (char*)nullptr);
            // The exit code is 127 if exec fails, and _exit skips the parent's cleanup inside the
            // forked copy.
            _exit(127);
        }
        httplib::Client cli("127.0.0.1", port);
        // Each try waits at most 200 ms to connect and then 50 ms more, for up to 100 tries.
        cli.set_connection_timeout(0, 200000);
        for (int i = 0; i < 100; ++i) {
            if (auto r = cli.Get("/api/ping"); r && r->status == 200) return;
            int st;
            if (waitpid(pid, &st, WNOHANG) == pid) break;  // lost the port race: try another
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    throw std::runtime_error("the server did not start: " + exe);
}

ServerProcess::~ServerProcess() {
    if (pid > 0) {
        // SIGTERM comes first, then up to 50 checks 20 ms apart. If the server still has not
        // exited, SIGKILL follows and a blocking wait reaps it.
        kill(pid, SIGTERM);
        int st;
        for (int i = 0; i < 50; ++i) {
            if (waitpid(pid, &st, WNOHANG) == pid) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill(pid, SIGKILL);
        waitpid(pid, &st, 0);
    }
}

}  // namespace testenv
