#pragma once
// The server's common ground: persisted settings, the live state, progress,
// the log, the allowed-folders check and the records sent to the page.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace app {

extern const char* const VERSION;

// Settings (~/.sonderal/state.json).
Json DEFAULT_STATE();
std::string state_path();
Json load_state();
// Merges the keys of `patch` that are among the defaults, writes the file
// atomically and gives the saved record.
Json save_state(const Json& patch);

// Live state. Rows are published whole and read through a snapshot, so a
// reader never sees a half-built table.
using Rows = std::shared_ptr<const std::vector<Json>>;
struct Live {
    Rows rows = std::make_shared<const std::vector<Json>>();
    std::vector<std::string> roots;
    Json summary = Json::object();
    Json plan = nullptr;
};
Live live();  // a consistent copy of the live state
Rows publish_rows(std::vector<Json> rows, Json summary);  // gives the published snapshot
void set_roots(std::vector<std::string> roots);

// The progress record {fase, hecho, total}; always replaced whole.
Json progreso();
void _avisar(int64_t hecho, int64_t total, std::optional<std::string> fase = std::nullopt);
void reset_progress();

void anotar(const std::string& texto);  // log line with the time prefix

bool _allowed(const std::string& path);
std::vector<std::string> _roots(const Json& st);

Json summary_of(const std::vector<Json>& rows);
Json _livianas(const std::vector<Json>& rows);  // paths relative to the settings' folders
Json livianas_con(const std::vector<Json>& rows, const std::string& source, const std::string& target);
// The trimmed rows of a published snapshot as JSON text, paths relative to the
// folders of the settings `st`; kept while the snapshot and those folders stay
// the same (the page polls them).
std::shared_ptr<const std::string> livianas_texto(const Rows& rows, const Json& st);
Json _cfg(const Json& st);

// The scan lock: taken only by the scan and the re-match, never waited for.
extern std::mutex SCAN_LOCK;

}  // namespace app
