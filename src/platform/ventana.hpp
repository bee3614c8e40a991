#pragma once
// The native window that shows the server's page: GTK 3 + WebKitGTK on Linux.
// Built into the launcher only, so the engine and the tests stay free of GTK.
#include <optional>
#include <string>

namespace platform {

struct Ventana {
    std::string titulo;
    std::string url;
    int ancho = 1500, alto = 940;
    int min_ancho = 1100, min_alto = 700;
    std::string fondo = "#111418";
    bool herramientas = false;  // the web inspector, for source mode
};

// Loads the window component. When it cannot be loaded, gives the text to log:
// the component's name, a newline and why.
std::optional<std::string> cargar_ventana(int& argc, char**& argv);
// Opens the window and runs its event loop until the user closes it.
void abrir_ventana(const Ventana& v);

}  // namespace platform
