/*
 * A fixed set of threads runs jobs from one shared queue. submit enqueues a job and wakes one
 * worker, and the destructor joins the threads after the queue drains.
 */
#pragma once
// A small fixed-size thread pool.
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace util {

class Pool {
public:
    explicit Pool(size_t threads);
    ~Pool();  // finishes the queued work, then joins
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    template <class F>
    auto submit(F&& f) -> std::future<decltype(f())> {
        using R = decltype(f());
        // packaged_task is move-only while std::function needs copies, so it is held by a
        // shared_ptr; the value or exception of f reaches the returned future.
        auto task = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
        std::future<R> fut = task->get_future();
        {
            std::lock_guard<std::mutex> lk(mu_);
            queue_.emplace_back([task] { (*task)(); });
        }
        cv_.notify_one();
        return fut;
    }

private:
    void loop();
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    bool stop_ = false;
};

}  // namespace util
