/*
 * Runs work functions on detached threads and keeps every started job in a process-wide registry,
 * keyed by a random 12-hex-character id, so later calls can look it up. start registers the job
 * under the registry's exclusive lock before its thread begins, so get and cancel can find it at
 * once. The progress callback and the final outcome are written under the job's own mutex, which
 * public_view also takes. Cancelling only sets a flag that the work must poll itself.
 */
#include "core/jobs.hpp"

#include <chrono>
#include <cstdio>
#include <random>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "util/errors.hpp"
#include "util/numfmt.hpp"

namespace jobs {

namespace {
std::shared_mutex registry_mu;
std::unordered_map<std::string, JobPtr> registry;

// Wall-clock seconds as a double, so elapsed times are plain differences.
double now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The first 12 hex characters of a random version-4 UUID.
std::string new_id() {
    // One generator per thread, seeded once, so no generator state is shared between threads.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    uint64_t hi = rng();
    hi = (hi & ~0xF000ULL) | 0x4000ULL;  // version nibble (beyond the 12 characters kept)
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", (unsigned long long)hi);
    // Keeps the first 12 of the 16 hex digits.
    return std::string(buf, 12);
}

}  // namespace

JobPtr start(const std::string& kind, Work fn, int64_t total, const std::string& label) {
    auto job = std::make_shared<Job>();
    job->kind = kind;
    job->label = label;
    job->total = total;
    job->started = now();
    {
        std::unique_lock<std::shared_mutex> lk(registry_mu);
        // Redraws until the id is free; the exclusive lock keeps two starts from taking the same
        // one.
        do job->id = new_id();
        while (registry.count(job->id));
        registry[job->id] = job;
    }
    // The lambda holds a shared pointer, so the job lives until its thread ends even if every
    // caller drops theirs; nothing joins the detached thread.
    std::thread([job, fn = std::move(fn)] {
        ProgressFn progress = [job](int64_t done, std::optional<int64_t> tot, std::optional<std::string> msg) {
            std::lock_guard<std::mutex> lk(job->mu);
            job->done = done;
            if (tot) job->total = *tot;
            if (msg) job->message = *msg;
        };
        Json result = nullptr;
        std::optional<std::string> error;
        try {
            result = fn(progress, *job);
        } catch (...) {
            // An exception of any type becomes an error text, and the job's result stays null.
            error = errs::describe(std::current_exception());
        }
        std::lock_guard<std::mutex> lk(job->mu);
        if (error) {
            job->status = "error";
            job->error = *error;
        } else {
            job->result = std::move(result);
            // The flag is read only after the work returns, so a job that finishes normally after
            // a cancel request reads as "cancelado".
            job->status = job->cancel.load() ? "cancelado" : "listo";
        }
        // Rounded to one decimal: 3.46 s becomes 3.5.
        job->elapsed = numfmt::round_to(now() - job->started, 1);
    }).detach();
    return job;
}

JobPtr get(const std::string& id) {
    std::shared_lock<std::shared_mutex> lk(registry_mu);
    auto it = registry.find(id);
    return it == registry.end() ? nullptr : it->second;
}

JobPtr cancel(const std::string& id) {
    JobPtr j = get(id);
    // Status does not change here; the job's thread sets it when the work returns.
    if (j) j->cancel = true;
    return j;
}

Json public_view(const Job& job) {
    std::lock_guard<std::mutex> lk(job.mu);
    // A running job's elapsed time is computed live; a finished one reports the stored value.
    double elapsed = job.status == "corriendo" ? numfmt::round_to(now() - job.started, 1)
                                               : job.elapsed.value_or(0.0);
    return Json{{"id", job.id}, {"kind", job.kind}, {"label", job.label}, {"status", job.status},
                {"done", job.done}, {"total", job.total}, {"error", job.error}, {"message", job.message},
                {"elapsed", elapsed}};
}

}  // namespace jobs
