#pragma once
// The launcher's parts: the log without time, who answers on a port, the free
// port, the single-copy check and where the page comes from. The start-up
// sequence itself is in main.cpp.
#include <optional>
#include <string>
#include <vector>

namespace lanzador {

// PORTS: 5096 to 5135 inclusive, tried in ascending order.
inline constexpr int PUERTO_PRIMERO = 5096;
inline constexpr int CUANTOS_PUERTOS = 40;
// The ports in use. The test-only variable SONDERAL_PUERTOS_PRUEBA moves the
// first port, so tests need not own 5096-5135 on a busy machine.
std::vector<int> PORTS();

std::string LOG();     // ~/Library/Logs/SONDERAL.log
std::string FUENTE();  // ~/sonderal
std::string MARCA();   // ~/sonderal/USAR-CODIGO-FUENTE

// Appends the text and a newline to LOG, without time; failures are ignored.
void log(const std::string& msg);

// Who answers /api/ping on 127.0.0.1:port within `timeout` seconds: "app",
// "dev", or nothing when nobody answers with the sonderal banner.
std::optional<std::string> responde(int port, double timeout = 0.4);
// True when a TCP connection to 127.0.0.1:port succeeds within 0.2 seconds.
bool puerto_ocupado(int port);
// The first port of PORTS that can be bound on 127.0.0.1; the first of PORTS when none can.
int free_port();

// Walks PORTS as the start-up does: logs development servers and gives the
// port of a running copy of the app, if there is one.
std::optional<int> copia_en_marcha();

// Root directory and source mode, decided once at start.
struct Raiz {
    std::string raiz;      // RAIZ: the working directory
    std::string recursos;  // the application's own files
    bool desde_fuente = false;  // DESDE_FUENTE
};
std::string resource_dir();
Raiz raiz();

// The folder the server takes its page from. In source mode: the source folder,
// with what it lacks (template or static files) taken from the resources; it
// throws when what the source folder has cannot be loaded.
std::string carpeta_de_pagina(const Raiz& r);
// Throws std::runtime_error when `dir` has no readable template or static folder.
void cargar_pagina(const std::string& dir);

// Window title: SONDERAL, with a suffix in source mode.
std::string titulo(bool desde_fuente);

}  // namespace lanzador
