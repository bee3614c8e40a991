/*
 * Runs a program found on PATH with pipes on all three standard streams, with no shell involved.
 * which resolves the program and run spawns it with posix_spawn. One poll loop then writes the
 * input and reads both outputs until every pipe closes, and finally the child is reaped for its
 * status.
 */
#include "util/proc.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace proc {

std::optional<std::string> which(const std::string& name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos) {
        // A name with a slash is taken as a path and is not searched for.
        if (::access(name.c_str(), X_OK) == 0) return name;
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t i = 0;
    while (i <= p.size()) {
        size_t j = p.find(':', i);
        if (j == std::string::npos) j = p.size();
        std::string dir = p.substr(i, j - i);
        // An empty PATH entry stands for the current folder.
        if (dir.empty()) dir = ".";
        std::string full = dir + "/" + name;
        struct stat st;
        if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0)
            return full;
        i = j + 1;
    }
    return std::nullopt;
}

Result run(const std::vector<std::string>& argv, const std::string& input, double timeout_s) {
    Result r;
    if (argv.empty()) return r;
    auto exe = which(argv[0]);
    if (!exe) return r;

    int in_p[2], out_p[2], err_p[2];
    // O_CLOEXEC keeps these ends out of the child; dup2 gives the child its own copies on 0, 1 and
    // 2 without the flag.
    if (::pipe2(in_p, O_CLOEXEC) || ::pipe2(out_p, O_CLOEXEC) || ::pipe2(err_p, O_CLOEXEC)) return r;

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_p[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_p[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_p[1], 2);

    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, exe->c_str(), &fa, nullptr, args.data(), environ);
    // After the spawn the parent closes the child's pipe ends, so its reads see end of file once
    // the child exits.
    posix_spawn_file_actions_destroy(&fa);
    ::close(in_p[0]);
    ::close(out_p[1]);
    ::close(err_p[1]);
    if (rc != 0) {
        ::close(in_p[1]);
        ::close(out_p[0]);
        ::close(err_p[0]);
        return r;
    }
    // started is set only once the child exists; any earlier failure leaves started false and
    // status -1.
    r.started = true;

    // Feed input and drain both outputs together so no pipe fills up.
    size_t in_off = 0;
    int in_fd = in_p[1];
    // With no input, stdin is closed at once so the child sees end of file.
    if (input.empty()) {
        ::close(in_fd);
        in_fd = -1;
    } else {
        ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
        // SIGPIPE is ignored for the whole process, so a child that stops reading makes write fail
        // with EPIPE instead of ending this program.
        signal(SIGPIPE, SIG_IGN);
    }
    int fds[2] = {out_p[0], err_p[0]};
    std::string* sinks[2] = {&r.out, &r.err};
    auto t0 = std::chrono::steady_clock::now();
    bool killed = false;
    while (fds[0] >= 0 || fds[1] >= 0 || in_fd >= 0) {
        pollfd pf[3];
        int n = 0;
        int map[3];
        for (int k = 0; k < 2; ++k)
            if (fds[k] >= 0) { pf[n] = {fds[k], POLLIN, 0}; map[n++] = k; }
        if (in_fd >= 0) { pf[n] = {in_fd, POLLOUT, 0}; map[n++] = 2; }
        // A bounded wait keeps the timeout checked even while the child stays silent.
        int wait_ms = 200;
        int pr = ::poll(pf, n, wait_ms);
        if (pr < 0 && errno != EINTR) break;
        for (int k = 0; k < n && pr > 0; ++k) {
            if (!pf[k].revents) continue;
            if (map[k] == 2) {
                ssize_t w = ::write(in_fd, input.data() + in_off, input.size() - in_off);
                if (w > 0) in_off += (size_t)w;
                // A hard write error counts as all input sent, which closes stdin and lets the
                // loop end.
                if (w < 0 && errno != EAGAIN && errno != EINTR) in_off = input.size();
                if (in_off >= input.size()) { ::close(in_fd); in_fd = -1; }
                continue;
            }
            char buf[65536];
            ssize_t got = ::read(pf[k].fd, buf, sizeof buf);
            if (got > 0) sinks[map[k]]->append(buf, got);
            else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                ::close(fds[map[k]]);
                fds[map[k]] = -1;
            }
        }
        if (timeout_s > 0 && !killed &&
            std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() > timeout_s) {
            ::kill(pid, SIGKILL);
            killed = true;
        }
    }
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // A child ended by SIGKILL (9 on Linux) reports status 137.
    if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
    else if (WIFSIGNALED(st)) r.status = 128 + WTERMSIG(st);
    return r;
}

}  // namespace proc
