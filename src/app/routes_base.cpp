// The page, its static files and the small service routes.
#include <unistd.h>

#include <stdexcept>

#include "app/routes.hpp"
#include "app/state.hpp"
#include "core/audio.hpp"
#include "core/specs.hpp"
#include "util/fs.hpp"
#include "util/numfmt.hpp"
#include "util/text.hpp"

namespace app {

namespace {

// Thrown by the page and static routes; it carries no status of its own, so the server's exception
// handler turns it, like any other exception, into the shared logged JSON answer with status 500.
struct NotFound : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The page variables, as one JSON object the page reads at start.
Json page_data() {
    // modes and models are always empty arrays and asr_ok is always false here; state is read from
    // disk on every render, so a reload shows the settings last saved.
    return Json{{"state", load_state()}, {"presets", specs::presets_for_page()}, {"modes", Json::array()},
                {"models", Json::array()}, {"asr_ok", false}, {"ffmpeg", audio::has_ffmpeg()}};
}

// The template is read from disk on each request, so edits to it show without a restart; a missing
// template throws NotFound.
std::string render_page(const std::string& root) {
    std::string path = fsu::join(root, "templates/index.html");
    auto tpl = fsu::read_file(path);
    if (!tpl) throw NotFound("no se encontró la página " + path);
    std::string data = text::replace_all(jsonu::dump(page_data()), "<", "\\u003c");
    // Every occurrence of the placeholder is replaced, not only the first.
    return text::replace_all(*tpl, "{{DATOS_PAGINA}}", data);
}

// Matches by suffix and takes the first hit in table order, e.g. "app.min.js" gives
// text/javascript; anything unlisted, a file with no extension included, is served as
// application/octet-stream.
const char* mime_of(const std::string& path) {
    static const std::pair<const char*, const char*> types[] = {
        {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},       {".html", "text/html; charset=utf-8"},
        {".json", "application/json"},             {".svg", "image/svg+xml"},
        {".png", "image/png"},                     {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},                  {".txt", "text/plain; charset=utf-8"}};
    for (auto& [ext, type] : types)
        if (text::ends_with(path, ext)) return type;
    return "application/octet-stream";
}

// A value of the page's log report as text; an absent one reads "None".
std::string as_text(const Json& body, const char* key) {
    // A body that is not an object, a missing key and a null all read "None"; strings come back
    // raw and any other value as its JSON text, e.g. 42 gives "42".
    auto it = body.is_object() ? body.find(key) : body.end();
    if (!body.is_object() || it == body.end() || it->is_null()) return "None";
    return it->is_string() ? it->get<std::string>() : jsonu::dump(*it);
}

}  // namespace

// root and banner are worked out once here and captured by value, so every later request uses the
// same folder and text.
void register_base_routes(httplib::Server& svr, const ServerOptions& opts) {
    const std::string root = opts.root.empty() ? default_root() : opts.root;
    // e.g. banner "dev" and pid 4321 give "sonderal dev 4321 v" followed by VERSION.
    const std::string banner = numfmt::fmt("sonderal %s %d v%s", opts.banner.c_str(), (int)::getpid(), VERSION);

    svr.Get("/", [root](const httplib::Request&, httplib::Response& res) {
        res.set_content(render_page(root), "text/html; charset=utf-8");
    });

    svr.Get(R"(/static/(.+))", [root](const httplib::Request& req, httplib::Response& res) {
        // The static folder and the requested file both pass through real_path before they are
        // compared, so '..' segments or symlinks leading outside static/ fail the prefix check
        // below.
        std::string dir = fsu::real_path(fsu::join(root, "static"));
        std::string rel = req.matches[1];
        std::string path = fsu::real_path(fsu::join(dir, rel));
        auto st = fsu::stat_path(path);
        // The trailing '/' in the prefix rejects a sibling such as static2/; the folder itself
        // also fails, as it is not a regular file.
        if (!text::starts_with(path, dir + "/") || !st || !st->is_file)
            throw NotFound("404 Not Found: no existe " + req.path);
        auto body = fsu::read_file(path);
        if (!body) throw NotFound("404 Not Found: no se pudo leer " + req.path);
        // The post-routing handler sets no-store again for every /static path, error answers
        // included.
        res.set_header("Cache-Control", "no-store");
        res.set_content(std::move(*body), mime_of(path));
    });

    svr.Get("/api/ping", [banner](const httplib::Request&, httplib::Response& res) {
        res.set_content(banner, "text/plain; charset=utf-8");
    });

    svr.Get("/api/progreso", [](const httplib::Request&, httplib::Response& res) { send_json(res, progreso()); });

    svr.Post("/api/log-front", [](const httplib::Request& req, httplib::Response& res) {
        const Json body = body_object(req);
        // Each field is cut by text::first_chars to 400, 200 and 800 before it is logged, which
        // bounds the size of one report.
        anotar("PANTALLA: " + text::first_chars(as_text(body, "mensaje"), 400) + "\n  en " +
               text::first_chars(as_text(body, "donde"), 200) + "\n  " +
               text::first_chars(as_text(body, "detalle"), 800));
        // The answer is always ok: a body that does not parse as an object still logs three "None"
        // values.
        send_json(res, Json{{"ok", true}});
    });
}

}  // namespace app
