// Builds without a native window yet (macOS for now): the launcher takes its
// browser fallback.
#include "platform/ventana.hpp"

namespace platform {

std::optional<std::string> cargar_ventana(int&, char**&) {
    return std::string("ventana nativa\nesta versión todavía no trae ventana para este sistema");
}

void abrir_ventana(const Ventana&) {}

}  // namespace platform
