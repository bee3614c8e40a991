#pragma once
// Background jobs: long work on its own thread, polled by the page.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "util/json.hpp"

namespace jobs {

// One job. Its thread writes progress and outcome, the cancel request sets
// `cancel`, pollers read: every field but `cancel` is behind `mu`.
struct Job {
    std::string id, kind, label;
    double started = 0;
    std::atomic<bool> cancel{false};

    mutable std::mutex mu;
    std::string status = "corriendo";
    int64_t done = 0, total = 0;
    Json result = nullptr;
    Json error = nullptr;
    std::string message;
    std::optional<double> elapsed;  // set when it ends
};
using JobPtr = std::shared_ptr<Job>;

// progress(done, total, message): total and message only when given.
using ProgressFn = std::function<void(int64_t done, std::optional<int64_t> total, std::optional<std::string> message)>;
using Work = std::function<Json(const ProgressFn& progress, Job& job)>;

JobPtr start(const std::string& kind, Work fn, int64_t total = 0, const std::string& label = "");
JobPtr get(const std::string& id);
JobPtr cancel(const std::string& id);
Json public_view(const Job& job);  // id, kind, label, status, done, total, error, message, elapsed

}  // namespace jobs
