#pragma once
// Pairing an original folder with a localized folder into QC rows.
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "core/audio.hpp"
#include "core/progress.hpp"
#include "util/json.hpp"

namespace pairing {

struct Listing {
    std::vector<std::string> paths;  // sorted by code point
    audio::StatMap stats;            // path -> status record (nullopt when the query failed)
};
Listing scan_folder(const std::string& folder, const std::vector<std::string>& exts, bool recursive);

// (stem without the sub-extension, the sub-extension as written or "", lower-cased extension)
std::tuple<std::string, std::string, std::string> split_name(const std::string& filename,
                                                            const std::string& sub);

struct Result {
    std::vector<Json> rows;            // QC rows
    std::optional<std::string> error;  // set when the folders cannot be told apart
};

Result build_rows(const std::string& source_dir, const std::string& target_dir,
                  const std::string& sub = "las", double warn_pct = 5.0, double fail_pct = 10.0,
                  const std::vector<std::string>& exts = audio::AUDIO_EXTS, bool recursive = true,
                  const Json& rule = Json(), const std::string& modo = "cotejo",
                  const Progress& progress = {});

// total, ok, warn, fail, missing_target, orphan_target, name_fail, dur_fail
Json summarize(const std::vector<Json>& rows);

// Duration status from the fixed percentages: null gives "na"; |diff| >= fail_pct
// "fail", >= warn_pct "warn", else "ok".
std::string _dur_status(std::optional<double> diff, double warn_pct, double fail_pct);

// Status order fail > warn > ok > na; the worst of `statuses`, "na" shown as "ok".
std::string combine(const std::vector<std::string>& statuses);

}  // namespace pairing
