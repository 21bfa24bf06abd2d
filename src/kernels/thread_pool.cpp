#include "kernels/thread_pool.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

#include <cstdlib>

#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace orva::kernels {
namespace {

// Threads kept for the process, idle between calls. The pool is never destroyed (its threads wait
// on it until the process ends); a child process made by fork, which has none of its parent's
// threads, makes a pool of its own.
class Pool {
public:
    explicit Pool(std::size_t size) : owner_(getpid()) {
        share_heaps();
        try {
            for (std::size_t t = 0; t < size; ++t) std::thread([this] { serve(); }).detach();
        } catch (const std::system_error&) {
            // Fewer threads than asked: those started serve.
        }
    }
    pid_t owner() const { return owner_; }

    // glibc gives each thread that allocates a heap of its own, up to eight per core, and a heap
    // keeps the pages of its thread's largest passing work: with a worker per core, the pages the
    // workers once used add up to hundreds of megabytes that no one uses. The workers share a few
    // heaps instead (unless the process sets their number itself).
    static void share_heaps() {
#if defined(__GLIBC__)
        if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, 4);
#endif
    }

    bool run(std::size_t helpers, const std::function<void()>& worker) {
        std::unique_lock busy(busy_, std::try_to_lock);
        if (!busy) return false;
        {
            std::lock_guard lock(mutex_);
            job_ = &worker;
            tickets_ = helpers;
        }
        wake_.notify_all();
        worker();
        std::unique_lock lock(mutex_);
        tickets_ = 0;
        done_.wait(lock, [this] { return active_ == 0; });
        job_ = nullptr;
        return true;
    }

private:
    void serve() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return tickets_ > 0; });
            --tickets_;
            ++active_;
            const std::function<void()>* job = job_;
            lock.unlock();
            (*job)();
            lock.lock();
            if (--active_ == 0) done_.notify_all();
        }
    }

    pid_t owner_;
    std::mutex busy_, mutex_;
    std::condition_variable wake_, done_;
    const std::function<void()>* job_ = nullptr;
    std::size_t tickets_ = 0, active_ = 0;
};

std::mutex g_pool_mutex;
Pool* g_pool = nullptr;

}  // namespace

std::size_t machine_threads() {
    static const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
    return threads;
}

bool run_on_pool(std::size_t helpers, const std::function<void()>& worker) {
    Pool* pool;
    {
        std::lock_guard lock(g_pool_mutex);
        if (!g_pool || g_pool->owner() != getpid()) g_pool = new Pool(machine_threads() - 1);
        pool = g_pool;
    }
    return pool->run(helpers, worker);
}

Background::~Background() {
    if (thread_.joinable()) thread_.join();
}

void Background::start(std::function<void()> job) {
    wait();
    auto guarded = [this, job = std::move(job)] {
        try {
            job();
        } catch (...) {
            error_ = std::current_exception();
        }
    };
    try {
        thread_ = std::thread(guarded);
    } catch (const std::system_error&) {
        deferred_ = std::move(guarded);
    }
}

void Background::wait() {
    if (thread_.joinable()) thread_.join();
    if (deferred_) {
        auto job = std::move(deferred_);
        deferred_ = nullptr;
        job();
    }
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

}  // namespace orva::kernels
