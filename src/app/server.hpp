#pragma once
// The local HTTP server on 127.0.0.1.
#include <functional>
#include <memory>
#include <string>

namespace httplib { class Server; }

namespace app {

struct ServerOptions {
    int port = 5096;
    std::string banner = "dev";  // "app" inside the desktop application, "dev" alone
    std::string root;            // folder holding templates/ and static/
};

// Builds the server with every route; `listen` it on 127.0.0.1.
std::unique_ptr<httplib::Server> make_server(const ServerOptions& opts);
// Builds and serves until stopped. Returns false when the port cannot be bound.
bool serve(const ServerOptions& opts);
// Where the page lies for this build: $SONDERAL_ROOT, else beside the executable, else the sources.
std::string default_root();

}  // namespace app
