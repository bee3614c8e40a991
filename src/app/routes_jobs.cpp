// Polling and cancelling background jobs.
#include "app/routes.hpp"
#include "core/jobs.hpp"

namespace app {

void register_job_routes(httplib::Server& svr) {
    // The id is the single path segment after /api/job/; [^/]+ stops at a slash, so
    // /api/job/x/cancel never reaches this handler.
    svr.Get(R"(/api/job/([^/]+))", [](const httplib::Request& req, httplib::Response& res) {
        jobs::JobPtr job = jobs::get(req.matches[1]);
        if (!job) return send_json(res, Json{{"error", "no existe"}}, 404);
        Json view = jobs::public_view(*job);
        // result is copied under job->mu, since the job's own thread may store it while this
        // request reads.
        std::lock_guard<std::mutex> lk(job->mu);
        view["result"] = job->result;
        send_json(res, view);
    });

    svr.Post(R"(/api/job/([^/]+)/cancel)", [](const httplib::Request& req, httplib::Response& res) {
        jobs::JobPtr job = jobs::cancel(req.matches[1]);
        // An unknown id answers JSON null with status 200, unlike the GET route's 404.
        send_json(res, job ? jobs::public_view(*job) : Json(nullptr));
    });
}

}  // namespace app
