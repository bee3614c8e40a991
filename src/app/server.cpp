/*
 * Builds the local HTTP server: each connection runs on its own detached thread, a pre-routing
 * check refuses requests whose Host or Origin is not the loopback address at the configured port,
 * and exceptions and unrouted requests alike become the same logged JSON 500 answer. Route groups
 * are registered after these handlers. The JSON helpers here (plain answers, answers with a
 * pre-serialized first field, body parsing) are what the route files use to read requests and
 * write answers, and serve binds only 127.0.0.1.
 */
#include "app/server.hpp"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "app/routes.hpp"
#include "app/state.hpp"
#include "util/errors.hpp"
#include "util/fs.hpp"
#include "util/text.hpp"

namespace app {

namespace {

// Every connection gets its own thread, so a request that blocks (a scan, a
// dialog) never holds up the others. shutdown() waits for them to finish.
class ThreadPerConnection : public httplib::TaskQueue {
public:
    // running_ is raised before the thread starts, so a shutdown right after enqueue still waits
    // for that connection.
    void enqueue(std::function<void()> fn) override {
        {
            std::lock_guard<std::mutex> lk(mu_);
            ++running_;
        }
        // The thread captures this, so the queue must outlive every connection thread; the wait in
        // shutdown is what keeps that true.
        std::thread([this, fn = std::move(fn)] {
            fn();
            std::lock_guard<std::mutex> lk(mu_);
            // Only the thread that brings the count to zero wakes shutdown.
            if (--running_ == 0) cv_.notify_all();
        }).detach();
    }
    void shutdown() override {
        std::unique_lock<std::mutex> lk(mu_);
        // Blocks until every enqueued connection has returned; it does not interrupt them.
        cv_.wait(lk, [this] { return running_ == 0; });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int running_ = 0;
};

// The one error answer for every failure: log, reset progress, HTTP 500.
void cualquier_error(const httplib::Request& req, httplib::Response& res, const std::string& error) {
    // e.g. GET /x failing with E logs "Traceback (pedido GET /x)" followed by E; the answer keeps
    // only the last 1500 characters of that text as detalle.
    std::string trace = "Traceback (pedido " + req.method + " " + req.path + ")\n" + error;
    anotar("ERROR en " + req.path + "\n" + trace);
    // Progress is reset so progreso() does not keep reporting the failed request's last phase.
    reset_progress();
    send_json(res, Json{{"error", error}, {"donde", req.path}, {"detalle", text::last_chars(trace, 1500)}}, 500);
}

// Only exact matches pass: for port 5096, "localhost:5096" passes while "localhost" or
// "localhost:80" is refused.
bool host_ok(const std::string& host, int port) {
    std::string p = ":" + std::to_string(port);
    return host == "127.0.0.1" + p || host == "localhost" + p;
}

// Origin must also carry the http scheme; an absent Origin is let through by the caller, not here.
bool origin_ok(const std::string& origin, int port) {
    std::string p = ":" + std::to_string(port);
    return origin == "http://127.0.0.1" + p || origin == "http://localhost" + p;
}

}  // namespace

void send_json(httplib::Response& res, const Json& body, int status) {
    res.status = status;
    res.set_content(jsonu::dump(body), "application/json");
}

// rest dumps as "{...}"; its opening brace is dropped and the remainder appended, e.g. first_key
// "rows", raw "[1]" and rest {"a":1} give {"rows":[1],"a":1}. An empty rest dumps as "{}", which
// is what the size check of 2 catches.
void send_json_with_raw(httplib::Response& res, const char* first_key, const std::string& raw, const Json& rest) {
    std::string body;
    std::string tail = jsonu::dump(rest);  // "{...}"
    body.reserve(raw.size() + tail.size() + 32);
    body += "{";
    body += jsonu::dump(Json(first_key));
    body += ":";
    body += raw;
    if (tail.size() > 2) {
        body += ",";
        body.append(tail, 1, std::string::npos);
    } else {
        body += "}";
    }
    res.status = 200;
    res.set_content(std::move(body), "application/json");
}

Json body_json(const httplib::Request& req) {
    // An empty or whitespace-only body is an empty object; anything else must be valid JSON or
    // Json::parse throws, which the exception handler turns into a 500.
    if (text::strip(req.body).empty()) return Json::object();
    return Json::parse(req.body);
}

Json body_object(const httplib::Request& req) {
    // Unlike body_json, a parse failure or a body that is not an object (an array, a number)
    // becomes an empty object instead of an exception.
    try {
        Json body = body_json(req);
        if (body.is_object()) return body;
    } catch (const Json::exception&) {
    }
    return Json::object();
}

std::string default_root() {
    // A set but empty SONDERAL_ROOT is ignored.
    if (const char* r = std::getenv("SONDERAL_ROOT"); r && *r) return r;
    char buf[4096];
    // readlink adds no terminating zero, so only the n bytes it returns are used.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) {
        std::string exe(buf, n);
        // Walks up from the executable's folder, stopping before "/", to the first ancestor
        // holding templates/index.html.
        for (std::string dir = fsu::dirname(exe); !dir.empty() && dir != "/"; dir = fsu::dirname(dir))
            if (fsu::exists(fsu::join(dir, "templates/index.html"))) return dir;
    }
    // The build's source folder is the last fallback, whether or not it holds the page.
    return SONDERAL_SOURCE_DIR;
}

std::unique_ptr<httplib::Server> make_server(const ServerOptions& opts) {
    auto svr = std::make_unique<httplib::Server>();
    // The server gets its task queue from this factory, so each accepted connection runs on a new
    // thread instead of a fixed pool.
    svr->new_task_queue = [] { return new ThreadPerConnection(); };
    const int port = opts.port;

    svr->set_pre_routing_handler([port](const httplib::Request& req, httplib::Response& res) {
        std::string origin = req.get_header_value("Origin");
        // Without an Origin the Host alone decides; a present Origin must match too. Refused
        // requests never reach a route.
        if (!host_ok(req.get_header_value("Host"), port) || (!origin.empty() && !origin_ok(origin, port))) {
            send_json(res, Json{{"error", "pedido rechazado: no viene de esta aplicación"}}, 403);
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });

    svr->set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        cualquier_error(req, res, errs::describe(ep));
    });

    // No route for the path or the method: the same error answer, not a bare 404.
    svr->set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
        // A response that already has a body came from a route, so its own error answers, such as
        // the 403 "no", are sent unchanged.
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        std::string error = res.status == 404
                                ? "NotFound: 404 Not Found: no hay nada en " + req.path
                                : "HTTPException: el pedido no se pudo atender (HTTP " + std::to_string(res.status) + ")";
        cualquier_error(req, res, error);
        return httplib::Server::HandlerResponse::Handled;
    }));

    svr->set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        // Runs after routing on every answer for the page and static paths, error answers
        // included.
        if (req.path == "/" || text::starts_with(req.path, "/static")) res.set_header("Cache-Control", "no-store");
    });

    register_base_routes(*svr, opts);
    register_scan_routes(*svr);
    register_job_routes(*svr);
    register_cache_routes(*svr);
    register_platform_routes(*svr);
    register_audio_routes(*svr);
    return svr;
}

bool serve(const ServerOptions& opts) {
    auto svr = make_server(opts);
    return svr->listen("127.0.0.1", opts.port);
}

}  // namespace app
