// Desktop dialogs for the page, and the sample delivery for a first try.
#include "app/routes.hpp"
#include "core/ejemplo.hpp"
#include "platform/dialogos.hpp"

namespace app {

void register_platform_routes(httplib::Server& svr) {
    svr.Post("/api/pick", [](const httplib::Request& req, httplib::Response& res) {
        Json body = body_json(req);
        Json p = body.is_object() ? body.value("prompt", Json()) : Json();
        std::string prompt = p.is_string() ? p.get<std::string>() : p.is_null() ? "" : jsonu::dump(p);
        if (prompt.empty()) prompt = platform::PROMPT_CARPETA;
        std::string path = platform::choose_folder(prompt);
        send_json(res, Json{{"path", path}, {"cancelled", path.empty()}});
    });

    // Writes the sample under ~/.sonderal/ejemplo and answers the settings patch
    // that the page then scans with; the settings are saved by that scan.
    svr.Post("/api/ejemplo", [](const httplib::Request&, httplib::Response& res) {
        ejemplo::Entrega e = ejemplo::crear();
        send_json(res, Json{{"carpeta", e.carpeta},
                            {"ajustes", Json{{"source", e.original}, {"target", e.localizado}, {"sub", ejemplo::SUB}}}});
    });
}

}  // namespace app
