// The physical floor of a scan: list the folders, then for every audio file one
// status query and one read of the first 8 KB, on as many threads as the header
// probe uses. Prints the elapsed seconds as JSON.
//
//   tool_bare_loop FOLDER...
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/audio.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/pool.hpp"

namespace {

// Audio files under `folder`, recursively, hidden entries skipped, links not followed
// into folders: the same files the scan's listing takes.
void walk(const std::string& folder, std::vector<std::string>& out) {
    auto entries = fsu::list_dir(folder);
    if (!entries) return;
    for (const auto& e : *entries) {
        if (e.name.empty() || e.name[0] == '.') continue;
        std::string p = fsu::join(folder, e.name);
        if (e.is_dir && !e.is_symlink) walk(p, out);
        else if (audio::is_audio_ext(audio::ext_of(e.name))) out.push_back(std::move(p));
    }
}

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "uso: tool_bare_loop CARPETA...\n");
        return 2;
    }
    auto t0 = std::chrono::steady_clock::now();
    std::vector<std::string> paths;
    for (int i = 1; i < argc; ++i) walk(argv[i], paths);
    double walk_s = since(t0);

    // The probe's own rule: the first file decides between the local and the network pool.
    int workers = !paths.empty() && audio::en_red(paths.front()) ? audio::WORKERS_RED() : audio::WORKERS();
    std::atomic<size_t> next{0};
    std::atomic<size_t> failed{0};
    std::atomic<long long> bytes{0};
    auto t1 = std::chrono::steady_clock::now();
    {
        util::Pool pool(size_t(std::max(1, workers)));
        for (int w = 0; w < workers; ++w)
            pool.submit([&] {
                std::vector<char> buf(audio::CABECERA);
                long long got = 0;
                for (size_t i; (i = next.fetch_add(1)) < paths.size();) {
                    struct stat st;
                    int fd = -1;
                    ssize_t n = -1;
                    if (::stat(paths[i].c_str(), &st) == 0 && (fd = ::open(paths[i].c_str(), O_RDONLY | O_CLOEXEC)) >= 0)
                        n = ::read(fd, buf.data(), buf.size());
                    if (fd >= 0) ::close(fd);
                    if (n < 0) failed.fetch_add(1);
                    else got += n;
                }
                bytes.fetch_add(got);
            });
    }
    double io_s = since(t1);
    Json out = {{"files", paths.size()},   {"threads", workers},        {"seconds", walk_s + io_s},
                {"walk_seconds", walk_s}, {"io_seconds", io_s},        {"bytes_read", bytes.load()},
                {"failed", failed.load()}};
    std::printf("%s\n", jsonu::dump(out).c_str());
    return failed.load() ? 1 : 0;
}
