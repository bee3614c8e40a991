// Audio routes: a file's analysis, playback, the loudness job and the
// one-line description of a loudness spec.
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <sstream>
#include <unordered_map>

#include "app/routes.hpp"
#include "app/state.hpp"
#include "core/audio.hpp"
#include "core/jobs.hpp"
#include "core/specs.hpp"
#include "util/fs.hpp"
#include "util/numfmt.hpp"
#include "util/text.hpp"

namespace app {

namespace {

const char* const FUERA = "fuera de las carpetas configuradas";
const char* const SIN_CACHE = "no-cache, max-age=0";

// ---- the system's MIME table ----

// Extension (lower case, no dot) to type, from the first mime.types file that
// names it; read once.
const std::unordered_map<std::string, std::string>& mime_table() {
    static const std::unordered_map<std::string, std::string> table = [] {
        std::unordered_map<std::string, std::string> t;
        for (const char* file : {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/httpd/mime.types",
                                 "/etc/httpd/conf/mime.types", "/usr/local/etc/mime.types"}) {
            std::ifstream in(file);
            std::string line;
            while (std::getline(in, line)) {
                line = line.substr(0, line.find('#'));
                std::istringstream words(line);
                std::string type, ext;
                if (!(words >> type)) continue;
                while (words >> ext) t.emplace(text::lower(ext), type);
            }
        }
        return t;
    }();
    return table;
}

std::string mime_of(const std::string& path) {
    std::string ext = audio::ext_of(fsu::basename(path));
    if (ext.size() > 1) {
        auto it = mime_table().find(ext.substr(1));
        if (it != mime_table().end()) return it->second;
    }
    return "audio/wav";
}

// ---- conditional file answers ----

const char* const DIAS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const MESES[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string http_date(time_t t) {
    struct tm g;
    gmtime_r(&t, &g);
    return numfmt::fmt("%s, %02d %s %04d %02d:%02d:%02d GMT", DIAS[g.tm_wday], g.tm_mday, MESES[g.tm_mon],
                       g.tm_year + 1900, g.tm_hour, g.tm_min, g.tm_sec);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"; the locale plays no part.
std::optional<time_t> parse_http_date(const std::string& s) {
    char day[4], mon[4];
    int d, y, h, mi, se;
    if (std::sscanf(s.c_str(), "%3s, %d %3s %d %d:%d:%d GMT", day, &d, mon, &y, &h, &mi, &se) != 7) return std::nullopt;
    for (int m = 0; m < 12; ++m) {
        if (std::string(mon) != MESES[m]) continue;
        struct tm g = {};
        g.tm_year = y - 1900, g.tm_mon = m, g.tm_mday = d, g.tm_hour = h, g.tm_min = mi, g.tm_sec = se;
        return timegm(&g);
    }
    return std::nullopt;
}

// If-None-Match: "*" or a list of tags; weak tags compare by their value.
bool etag_matches(const std::string& header, const std::string& etag) {
    for (std::string tag : text::split(header, ",")) {
        tag = text::strip(tag);
        if (tag == "*") return true;
        if (text::starts_with(tag, "W/")) tag = tag.substr(2);
        if (tag == etag) return true;
    }
    return false;
}

// The file itself: validators, 304 for a fresh copy, byte ranges.
void send_file(const httplib::Request& req, httplib::Response& res, const std::string& path) {
    auto file = std::make_shared<fsu::File>(path);
    struct stat sb;
    if (!*file || ::fstat(file->fd, &sb) != 0) {
        res.status = 403;
        res.set_content("no", "text/plain");
        return;
    }
    const int64_t size = sb.st_size;
    const time_t mtime = sb.st_mtim.tv_sec;
    const std::string etag = numfmt::fmt("\"%llx-%llx-%zx\"", (unsigned long long)sb.st_mtim.tv_sec * 1000000000ULL +
                                                                 (unsigned long long)sb.st_mtim.tv_nsec,
                                         (unsigned long long)size, std::hash<std::string>{}(path));
    const std::string last_modified = http_date(mtime);
    res.set_header("ETag", etag);
    res.set_header("Last-Modified", last_modified);
    res.set_header("Cache-Control", SIN_CACHE);

    bool fresh = false;
    if (req.has_header("If-None-Match")) {
        fresh = etag_matches(req.get_header_value("If-None-Match"), etag);
    } else if (req.has_header("If-Modified-Since")) {
        auto since = parse_http_date(req.get_header_value("If-Modified-Since"));
        fresh = since && mtime <= *since;
    }
    if (fresh) {
        res.status = 304;
        return;
    }

    // The server applies req.ranges to what the handler answers; the handler
    // may only narrow them: drop them when If-Range names another version or
    // when several are asked (the server's multipart answer of a streamed
    // body states a total length of 0; the whole file is a valid answer), and
    // turn the range into an explicit one inside the file (the server would
    // otherwise read past the end for an open-ended or too long one).
    auto& ranges = const_cast<httplib::Request&>(req).ranges;
    if (req.has_header("If-Range")) {
        std::string v = req.get_header_value("If-Range");
        if (v != etag && v != last_modified) ranges.clear();
    }
    if (ranges.size() > 1) ranges.clear();
    if (!ranges.empty()) {
        auto [first, last] = ranges.front();
        bool inside = true;
        if (first < 0) {  // the last `last` bytes
            inside = last > 0 && size > 0;
            first = std::max<int64_t>(0, size - last), last = size - 1;
        } else {
            inside = first < size;
            if (last < 0 || last >= size) last = size - 1;
        }
        if (!inside) {
            ranges.clear();
            res.status = 416;
            res.set_header("Content-Range", numfmt::fmt("bytes */%lld", (long long)size));
            res.set_content("rango fuera del archivo", "text/plain; charset=utf-8");
            return;
        }
        ranges.front() = {first, last};
    }

    res.set_header("Accept-Ranges", "bytes");
    res.set_content_provider(
        (size_t)size, mime_of(path), [file](size_t offset, size_t length, httplib::DataSink& sink) {
            char buf[65536];
            while (length > 0) {
                long long n = fsu::read_at(file->fd, buf, std::min(length, sizeof buf), (long long)offset);
                if (n <= 0) return false;  // the file shrank under us: cut the answer
                if (!sink.write(buf, (size_t)n)) return false;
                offset += (size_t)n;
                length -= (size_t)n;
            }
            return true;
        });
}

// ---- the loudness job ----

// What the job measures: the body's `paths`, or the localized file of every
// live row, plus the originals when asked; only files inside the allowed
// folders, so a request cannot make the job read anything else on the disk.
std::vector<std::string> loudness_paths(const Json& body) {
    std::vector<std::string> paths;
    auto given = body.is_object() ? body.find("paths") : body.end();
    Rows rows = live().rows;
    if (body.is_object() && given != body.end() && given->is_array() && !given->empty()) {
        for (const Json& p : *given)
            if (p.is_string()) paths.push_back(p.get<std::string>());
    } else {
        for (const Json& r : *rows) paths.push_back(jsonu::str(r, "target"));
    }
    if (jsonu::flag(body, "include_source", false))
        for (const Json& r : *rows) paths.push_back(jsonu::str(r, "source"));

    std::vector<std::string> kept;
    for (auto& p : paths)
        if (!p.empty() && _allowed(p)) kept.push_back(std::move(p));
    return kept;
}

Json start_loudness(const httplib::Request& req) {
    Json body = body_json(req);
    save_state(body);
    auto paths = std::make_shared<const std::vector<std::string>>(loudness_paths(body));
    const int64_t total = (int64_t)paths->size();
    jobs::JobPtr job = jobs::start(
        "loudness",
        [paths, total](const jobs::ProgressFn& progress, jobs::Job& job) {
            int64_t done = 0;
            for (const std::string& p : *paths) {
                if (job.cancel.load()) break;
                audio::analyze(p);
                audio::loudness(p);
                progress(++done, total, std::nullopt);
            }
            // The files actually measured: a cancelled job says how far it got.
            return Json{{"medidos", done}};
        },
        total, "loudness");
    return jobs::public_view(*job);
}

}  // namespace

void register_audio_routes(httplib::Server& svr) {
    svr.Get("/api/analyze", [](const httplib::Request& req, httplib::Response& res) {
        std::string path = req.get_param_value("path");
        if (!_allowed(path)) return send_json(res, Json{{"error", FUERA}}, 403);
        send_json(res, audio::analyze(path));
    });

    svr.Get("/api/audio", [](const httplib::Request& req, httplib::Response& res) {
        std::string path = req.get_param_value("path");
        auto st = fsu::stat_path(path);
        if (!_allowed(path) || !st || !st->is_file) {
            res.status = 403;
            res.set_content("no", "text/plain");
            return;
        }
        if (audio::needs_transcode(path, &*st)) {
            try {
                std::string wav = audio::playable_wav(path);
                // A copy built in memory has no stable bytes to take ranges of.
                const_cast<httplib::Request&>(req).ranges.clear();
                res.set_header("Accept-Ranges", "none");
                res.set_header("Cache-Control", SIN_CACHE);
                res.set_content(std::move(wav), "audio/wav");
                return;
            } catch (const std::exception& e) {
                std::fprintf(stderr, "WARNING: no se pudo convertir %s: %s\n", path.c_str(), e.what());
            }
        }
        send_file(req, res, path);
    });

    svr.Post("/api/job/loudness", [](const httplib::Request& req, httplib::Response& res) {
        send_json(res, start_loudness(req));
    });

    svr.Post("/api/spec/describe", [](const httplib::Request& req, httplib::Response& res) {
        const Json body = body_object(req);
        Json spec = specs::resolve(body.value("spec", Json()), body.value("spec_custom", Json()));
        send_json(res, Json{{"texto", specs::describe(spec)}});
    });
}

}  // namespace app
