// Background jobs: outcomes, cancel, progress and the public view.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "core/jobs.hpp"

namespace {
using namespace std::chrono_literals;

// Polls the public status every 10 ms, up to 500 times (about 5 s), and returns the first status
// other than "corriendo"; if the job is still running after that, it returns "corriendo" so the
// caller's check fails instead of hanging.
std::string wait_end(const jobs::JobPtr& j) {
    for (int i = 0; i < 500; ++i) {
        std::string st = jobs::public_view(*j)["status"];
        if (st != "corriendo") return st;
        std::this_thread::sleep_for(10ms);
    }
    return "corriendo";
}
}  // namespace

TEST(Jobs, OutcomesAndRecord) {
    auto ok = jobs::start("loudness", [](auto&, jobs::Job&) { return Json{{"medidos", 3}}; }, 3, "loudness");
    EXPECT_EQ(ok->id.size(), 12u);
    // Ids are checked as exactly 12 lowercase hex characters.
    EXPECT_EQ(ok->id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(wait_end(ok), "listo");
    EXPECT_EQ(ok->result, (Json{{"medidos", 3}}));
    Json view = jobs::public_view(*ok);
    std::vector<std::string> keys;
    for (auto it = view.begin(); it != view.end(); ++it) keys.push_back(it.key());
    // The expected key order is fixed here, so reordering fields in public_view breaks this check.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "label", "status", "done", "total", "error", "message", "elapsed"}));

    // Cancelling a finished job sets the flag and leaves the status.
    EXPECT_EQ(jobs::cancel(ok->id), ok);
    EXPECT_TRUE(ok->cancel);
    EXPECT_EQ(jobs::public_view(*ok)["status"], "listo");
    EXPECT_EQ(jobs::cancel("000000000000"), nullptr);
    EXPECT_EQ(jobs::get("000000000000"), nullptr);

    // Work that fails after a cancel ends as "error", not "cancelado".
    auto failing = jobs::start("mirror", [](auto&, jobs::Job& j) -> Json {
        while (!j.cancel) std::this_thread::sleep_for(1ms);
        // The throw comes after the cancel flag is set, yet the job still ends as "error".
        throw std::runtime_error("disco lleno");
    });
    jobs::cancel(failing->id);
    EXPECT_EQ(wait_end(failing), "error");
    // The error text is the exception's type name, a colon, then its message.
    EXPECT_EQ(jobs::public_view(*failing)["error"], "runtime_error: disco lleno");
    EXPECT_TRUE(failing->result.is_null());

    auto cancelled = jobs::start("reubicar", [](auto&, jobs::Job& j) -> Json {
        while (!j.cancel) std::this_thread::sleep_for(1ms);
        // Returning normally after a cancel is what makes the status "cancelado".
        return Json{{"movidos", 0}};
    });
    jobs::cancel(cancelled->id);
    EXPECT_EQ(wait_end(cancelled), "cancelado");
}

TEST(Jobs, ProgressAndElapsed) {
    std::atomic<bool> release{false};
    auto j = jobs::start("content", [&](const jobs::ProgressFn& progress, jobs::Job&) -> Json {
        progress(1, 10, std::string("transcribiendo"));
        // Passing nullopt for total and message keeps the earlier values: the view below still
        // shows 10 and "transcribiendo".
        progress(2, std::nullopt, std::nullopt);
        while (!release) std::this_thread::sleep_for(1ms);
        return nullptr;
    });
    // Waits up to about 500 ms for the second progress call to show up in the view.
    for (int i = 0; i < 500 && jobs::public_view(*j)["done"] != 2; ++i) std::this_thread::sleep_for(1ms);
    Json v1 = jobs::public_view(*j);
    EXPECT_EQ(v1["done"], 2);
    EXPECT_EQ(v1["total"], 10);
    EXPECT_EQ(v1["message"], "transcribiendo");
    std::this_thread::sleep_for(250ms);
    Json v2 = jobs::public_view(*j);
    // Elapsed time keeps growing while the job runs.
    EXPECT_GT(v2["elapsed"].get<double>(), v1["elapsed"].get<double>());
    release = true;
    EXPECT_EQ(wait_end(j), "listo");
    double fixed = jobs::public_view(*j)["elapsed"];
    std::this_thread::sleep_for(150ms);
    // Once the job has ended, elapsed stays fixed.
    EXPECT_EQ(jobs::public_view(*j)["elapsed"].get<double>(), fixed);
}
