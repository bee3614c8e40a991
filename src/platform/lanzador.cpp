/*
 * Implements the launcher's helpers over loopback TCP and the file system. Ports are probed at
 * three strengths: puerto_ocupado only connects, se_puede_atar tries to bind, and responde asks
 * /api/ping and classifies the banner; free_port and copia_en_marcha walk PORTS in order using
 * them. raiz decides source mode from a marker file plus a source file, and carpeta_de_pagina
 * turns that decision into the folder the server serves, joining source and resource parts through
 * symlinks when the source folder lacks one.
 */
#include "platform/lanzador.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <httplib.h>

#include "app/server.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/numfmt.hpp"
#include "util/text.hpp"

namespace lanzador {

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    return a;
}

struct Socket {
    // The socket is made on construction; a failed call leaves fd at -1, which callers check.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

// Text of `bytes` read as UTF-8 with the undecodable bytes dropped.
std::string utf8_sin_basura(const std::string& bytes) {
    std::u32string u = text::to_u32(bytes);
    // Dropping every U+FFFD also drops one that was genuinely in the input.
    std::erase(u, U'\uFFFD');
    return text::to_utf8(u);
}

}  // namespace

std::vector<int> PORTS() {
    int first = PUERTO_PRIMERO;
    if (const char* p = std::getenv("SONDERAL_PUERTOS_PRUEBA"); p && *p) {
        int v = std::atoi(p);
        // Ignored unless the whole range fits: 65500 plus 40 exceeds 65536, so the default first
        // port stays.
        if (v > 0 && v + CUANTOS_PUERTOS <= 65536) first = v;
    }
    std::vector<int> ports;
    for (int i = 0; i < CUANTOS_PUERTOS; ++i) ports.push_back(first + i);
    return ports;
}

std::string LOG() { return fsu::log_path(); }
std::string FUENTE() { return fsu::join(fsu::home(), "sonderal"); }
std::string MARCA() { return fsu::join(FUENTE(), "USAR-CODIGO-FUENTE"); }

void log(const std::string& msg) { applog::raw(msg); }

std::optional<std::string> responde(int port, double timeout) {
    httplib::Client cli("127.0.0.1", port);
    time_t sec = (time_t)timeout;
    // Example: a timeout of 0.4 gives 0 seconds and 400000 microseconds.
    time_t usec = (time_t)((timeout - (double)sec) * 1e6);
    cli.set_connection_timeout(sec, usec);
    cli.set_read_timeout(sec, usec);
    cli.set_write_timeout(sec, usec);
    auto res = cli.Get("/api/ping");
    if (!res || res->status != 200) return std::nullopt;
    // Only the first 64 bytes are examined, with undecodable bytes removed.
    std::string body = utf8_sin_basura(res->body.substr(0, 64));
    if (body.find("sonderal") == std::string::npos) return std::nullopt;
    // The appended space lets a trailing "app" match; e.g. "sonderal app" gives "app", any other
    // body containing "sonderal" gives "dev".
    return (body + " ").find(" app ") != std::string::npos ? "app" : "dev";
}

bool puerto_ocupado(int port) {
    Socket s;
    if (s.fd < 0) return false;
    ::fcntl(s.fd, F_SETFL, ::fcntl(s.fd, F_GETFL) | O_NONBLOCK);
    sockaddr_in a = loopback(port);
    if (::connect(s.fd, (sockaddr*)&a, sizeof a) == 0) return true;
    // Any immediate error other than in-progress, such as a refusal, means nobody listens.
    if (errno != EINPROGRESS) return false;
    pollfd pf{s.fd, POLLOUT, 0};
    // A timeout or poll error counts as nobody listening.
    if (::poll(&pf, 1, 200) != 1) return false;
    int err = 0;
    socklen_t len = sizeof err;
    // A zero SO_ERROR means the pending connection completed.
    return ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

namespace {
bool se_puede_atar(int port) {
    Socket s;
    if (s.fd < 0) return false;
    int yes = 1;
    ::setsockopt(s.fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a = loopback(port);
    // The test socket closes on return, so the port is not reserved; another process may take it
    // before the server binds.
    if (::bind(s.fd, (sockaddr*)&a, sizeof a) == 0) return true;
    // Closed connections of an earlier copy linger for a minute and refuse this
    // bind, but not the server's: a port where nobody listens is free for it,
    // so that reopening the tool keeps its address.
    return errno == EADDRINUSE && !puerto_ocupado(port);
}
}  // namespace

int free_port() {
    std::vector<int> ports = PORTS();
    for (int port : ports)
        if (se_puede_atar(port)) return port;
    // With no bindable port the first is returned anyway; the server's own listen then decides.
    return ports.front();
}

std::optional<int> copia_en_marcha() {
    for (int port : PORTS()) {
        // The cheap connect runs first; only ports with a listener get the HTTP ping.
        if (!puerto_ocupado(port)) continue;
        auto who = responde(port);
        if (who == "app") {
            log(numfmt::fmt("ya había una copia de la app en el puerto %d, salgo", port));
            // The first running copy of the app ends the walk; development servers are only logged
            // and the walk goes on.
            return port;
        }
        if (who == "dev") log(numfmt::fmt("el puerto %d lo tiene un servidor de desarrollo: sigo en otro", port));
    }
    return std::nullopt;
}

std::string resource_dir() { return app::default_root(); }

Raiz raiz() {
    Raiz r;
    r.recursos = resource_dir();
    // Source mode needs both the marker file and the source tree's server.cpp.
    r.desde_fuente = fsu::exists(MARCA()) && fsu::stat_path(fsu::join(FUENTE(), "src/app/server.cpp")).has_value();
    r.raiz = r.desde_fuente ? FUENTE() : r.recursos;
    return r;
}

void cargar_pagina(const std::string& dir) {
    std::string tpl = fsu::join(dir, "templates/index.html");
    if (!fsu::read_file(tpl)) throw std::runtime_error("no se pudo leer la plantilla " + tpl);
    std::string st = fsu::join(dir, "static");
    if (!fsu::list_dir(st)) throw std::runtime_error("no se pudo leer la carpeta " + st);
}

std::string carpeta_de_pagina(const Raiz& r) {
    if (!r.desde_fuente) return r.recursos;
    namespace sfs = std::filesystem;
    bool tiene_plantilla = fsu::lstat_path(fsu::join(r.raiz, "templates/index.html")).has_value();
    bool tiene_static = fsu::lstat_path(fsu::join(r.raiz, "static")).has_value();
    std::string dir = r.raiz;
    if (!tiene_plantilla || !tiene_static) {
        // One folder for the server, its two parts linked from where each lies.
        dir = fsu::join(fsu::data_dir(), "pagina-fuente");
        // remove_all deletes the previous run's links without following them, so the linked
        // folders themselves survive.
        sfs::remove_all(dir);
        sfs::create_directories(dir);
        sfs::create_directory_symlink(fsu::join(tiene_plantilla ? r.raiz : r.recursos, "templates"),
                                      fsu::join(dir, "templates"));
        sfs::create_directory_symlink(fsu::join(tiene_static ? r.raiz : r.recursos, "static"), fsu::join(dir, "static"));
    }
    // Throws when the chosen folder lacks a readable template or static folder; the server thread
    // then falls back to the resources.
    cargar_pagina(dir);
    return dir;
}

std::string titulo(bool desde_fuente) { return desde_fuente ? "SONDERAL  ·  código fuente" : "SONDERAL"; }

}  // namespace lanzador
