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

// JSON answer; absent values are written as null.
void send_json(httplib::Response& res, const Json& body, int status = 200);
// The request body as JSON: an empty body is an empty object; malformed JSON throws.
Json body_json(const httplib::Request& req);

}  // namespace app
