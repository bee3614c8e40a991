// The tool's executable. `sonderal --serve` runs the standalone server on PORT
// (banner "dev"); for now that is also what it does without arguments.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/server.hpp"

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    int port = 5096;
    if (const char* p = std::getenv("PORT"); p && *p) {
        char* end = nullptr;
        long v = std::strtol(p, &end, 10);
        if (*end || v <= 0 || v > 65535) {
            std::fprintf(stderr, "PORT no es un número de puerto válido: %s\n", p);
            return 2;
        }
        port = (int)v;
    }
    app::ServerOptions opts;
    opts.port = port;
    opts.banner = "dev";
    opts.root = app::default_root();
    std::printf("SONDERAL en http://127.0.0.1:%d\n", port);
    std::fflush(stdout);
    if (!app::serve(opts)) {
        std::fprintf(stderr, "No se pudo escuchar en 127.0.0.1:%d (¿el puerto está ocupado?)\n", port);
        return 1;
    }
    return 0;
}
