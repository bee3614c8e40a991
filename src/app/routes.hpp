#pragma once
// Route registration, one file per subsystem, and helpers they share.
#include <httplib.h>

#include "app/server.hpp"
#include "util/json.hpp"

namespace app {

void register_base_routes(httplib::Server& svr, const ServerOptions& opts);  // page, static, ping, progress, log
void register_scan_routes(httplib::Server& svr);                            // scan, rows
void register_job_routes(httplib::Server& svr);                             // job poll and cancel
void register_cache_routes(httplib::Server& svr);                           // cache clear
void register_platform_routes(httplib::Server& svr);                        // folder dialog, sample delivery
void register_audio_routes(httplib::Server& svr);                           // analysis, playback, loudness job, loudness spec text

// JSON answer; absent values are written as null.
void send_json(httplib::Response& res, const Json& body, int status = 200);
// An object answer whose first member is already serialised JSON text
// (the trimmed rows), followed by the members of `rest`.
void send_json_with_raw(httplib::Response& res, const char* first_key, const std::string& raw, const Json& rest);
// The request body as JSON: an empty body is an empty object; malformed JSON throws.
Json body_json(const httplib::Request& req);
// For routes that take a missing or unreadable body as empty: the body when it
// is a JSON object, else an empty object.
Json body_object(const httplib::Request& req);

}  // namespace app
