// The tool's executable. Without arguments it is the launcher: one copy only,
// the server on a free port of PORTS on a background thread, and the page in a
// native window (or the web browser when no window can be made). With --serve
// it runs the standalone development server on PORT (banner "dev").
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "app/server.hpp"
#include "platform/dialogos.hpp"
#include "platform/lanzador.hpp"
#include "platform/ventana.hpp"
#include "util/errors.hpp"
#include "util/numfmt.hpp"

namespace {

int servidor_solo() {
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

void entrar(const std::string& dir) {
    if (::chdir(dir.c_str()) != 0)
        throw std::runtime_error("no se pudo entrar en la carpeta " + dir + ": " + std::strerror(errno));
}

// The server thread: the page from the root directory, or from the
// application's resources when the source folder's page cannot be loaded.
void serve(int port, const lanzador::Raiz& r) {
    try {
        std::string pagina;
        try {
            pagina = lanzador::carpeta_de_pagina(r);
        } catch (...) {
            lanzador::log("falló el código fuente, uso el de la app:\n" + errs::describe(std::current_exception()));
            entrar(r.recursos);
            pagina = r.recursos;
        }
        app::ServerOptions opts;
        opts.port = port;
        opts.banner = "app";
        opts.root = pagina;
        if (!app::serve(opts)) lanzador::log(numfmt::fmt("el servidor no pudo escuchar en el puerto %d", port));
    } catch (...) {
        lanzador::log("el servidor se detuvo:\n" + errs::describe(std::current_exception()));
    }
}

[[noreturn]] void lanzar(int argc, char** argv) {
    lanzador::log(numfmt::fmt("\n=== arranque, pid %d", (int)::getpid()));
    const lanzador::Raiz r = lanzador::raiz();
    entrar(r.raiz);

    if (lanzador::copia_en_marcha()) std::_Exit(0);

    const int port = lanzador::free_port();
    const std::string url = numfmt::fmt("http://127.0.0.1:%d", port);
    lanzador::log("sirviendo en " + url + " · código: " + (r.desde_fuente ? "fuente " + r.raiz : "de la app"));

    // Detached: the process ends with the window, whatever the server is doing.
    std::thread(serve, port, r).detach();
    for (int i = 0; i < 80; ++i) {
        if (lanzador::responde(port, 0.2)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    if (auto falla = platform::cargar_ventana(argc, argv)) {
        lanzador::log("no se pudo cargar la " + *falla);
        platform::open_path(url);
        platform::alert("La ventana no pudo abrirse, pero el servidor está andando en " + url);
        for (;;) ::pause();
    }
    platform::Ventana v;
    v.titulo = lanzador::titulo(r.desde_fuente);
    v.url = url;
    v.herramientas = r.desde_fuente;
    platform::abrir_ventana(v);
    lanzador::log("ventana cerrada");
    std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--serve") == 0) return servidor_solo();
    try {
        lanzar(argc, argv);
    } catch (...) {
        lanzador::log("no pudo arrancar:\n" + errs::describe(std::current_exception()));
        platform::alert("No pudo arrancar. El detalle quedó en " + lanzador::LOG());
        std::_Exit(1);
    }
}
