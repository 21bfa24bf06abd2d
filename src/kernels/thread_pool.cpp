#include "kernels/thread_pool.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

#include <cstdlib>

#include <sched.h>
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
        job_.store(&worker, std::memory_order_relaxed);
        tickets_.store(helpers, std::memory_order_release);
        std::size_t sleeping;
        {
            std::lock_guard lock(mutex_);
            posted_.fetch_add(1, std::memory_order_release);
            sleeping = sleeping_;
        }
        // A thread still watching for work takes its ticket without being woken; of those asleep,
        // only as many are woken as the call takes (most calls take a few helpers for a small
        // loop). The caller wakes the first of them only: each thread woken wakes the next before
        // it works, so that the caller, whose work the call waits for, does not pay for every
        // wake-up (each a call into the kernel, which on a virtual machine may have to reach
        // another processor).
        const std::size_t woken = std::min(helpers, sleeping);
        wakes_.store(woken, std::memory_order_relaxed);
        wake_next();
        worker();
        // Tickets not taken by now are withdrawn; the threads that took one are waited for. (An
        // exchange, not a store: it orders the check of the active threads after any ticket taken.)
        tickets_.exchange(0, std::memory_order_acq_rel);
        watch([this] { return active_.load(std::memory_order_acquire) == 0; });
        if (active_.load(std::memory_order_acquire) != 0) {
            std::unique_lock lock(mutex_);
            done_.wait(lock, [this] { return active_.load(std::memory_order_acquire) == 0; });
        }
        return true;
    }

private:
    // Loops of a search follow each other closely: a thread that has just finished watches for the
    // next call a little while before it sleeps, which saves waking it (and the caller's wait for
    // its wake-up) when the next call comes soon.
    template <class Ready>
    static void watch(Ready ready) {
        using clock = std::chrono::steady_clock;
        const auto until = clock::now() + std::chrono::microseconds(50);
        for (unsigned spins = 1; !ready(); ++spins) {
            relax();
            if (spins % 64 == 0 && clock::now() > until) return;
        }
    }
    static void relax() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#elif defined(__aarch64__)
        asm volatile("yield");
#endif
    }

    // Wakes one more sleeping thread while the call still has wake-ups to give.
    void wake_next() {
        std::size_t left = wakes_.load(std::memory_order_relaxed);
        while (left > 0 && !wakes_.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
        }
        if (left > 0) wake_.notify_one();
    }

    // A thread counts itself active before it takes a ticket, so that the caller, once it has
    // withdrawn the tickets left, waits for every thread that may still run its work.
    bool take_ticket() {
        std::size_t left = tickets_.load(std::memory_order_acquire);
        while (left > 0 && !tickets_.compare_exchange_weak(left, left - 1, std::memory_order_acq_rel)) {
        }
        return left > 0;
    }

    void serve() {
        std::uint64_t seen = 0;
        for (;;) {
            watch([&] { return posted_.load(std::memory_order_acquire) != seen; });
            if (posted_.load(std::memory_order_acquire) == seen) {
                std::unique_lock lock(mutex_);
                ++sleeping_;
                wake_.wait(lock, [&] { return posted_.load(std::memory_order_acquire) != seen; });
                --sleeping_;
                lock.unlock();
                wake_next();
            }
            seen = posted_.load(std::memory_order_acquire);
            active_.fetch_add(1, std::memory_order_acq_rel);
            if (take_ticket()) (*job_.load(std::memory_order_acquire))();
            if (active_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                // The caller may be asleep waiting for the last thread: the lock orders this
                // notice after its check.
                { std::lock_guard lock(mutex_); }
                done_.notify_all();
            }
        }
    }

    pid_t owner_;
    std::mutex busy_, mutex_;
    std::condition_variable wake_, done_;
    std::atomic<const std::function<void()>*> job_{nullptr};
    std::atomic<std::size_t> tickets_{0}, active_{0}, wakes_{0};
    std::atomic<std::uint64_t> posted_{0};
    std::size_t sleeping_ = 0;  // guarded by mutex_
};

std::mutex g_pool_mutex;
Pool* g_pool = nullptr;

}  // namespace

// The processors this process may run on (what `nproc` prints): under `taskset` or a container's
// cpuset that is fewer than the machine has, and a thread more than that only waits its turn.
std::size_t machine_threads() {
    static const std::size_t threads = [] {
#if defined(__linux__)
        cpu_set_t allowed;
        if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
            const int count = CPU_COUNT(&allowed);
            if (count > 0) return std::size_t(count);
        }
#endif
        return std::size_t(std::max(1u, std::thread::hardware_concurrency()));
    }();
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

namespace {
thread_local bool t_yielding = false;    // this thread runs a yielding job (see Background::start)
std::atomic<int> g_yielding_jobs{0};     // the yielding jobs running
}  // namespace

std::size_t loop_threads(std::size_t wanted) {
    if (t_yielding) return std::max<std::size_t>(1, std::min(wanted, machine_threads() - 1));
    if (g_yielding_jobs.load(std::memory_order_relaxed) > 0) return 1;
    return std::min(wanted, machine_threads());
}

bool loops_on_own_threads() { return t_yielding; }

std::unique_lock<std::mutex> yielding_loop_turn() {
    static std::mutex turn;
    return t_yielding ? std::unique_lock(turn) : std::unique_lock<std::mutex>();
}

Background::~Background() {
    if (thread_.joinable()) thread_.join();
}

void Background::start(std::function<void()> job, bool yielding) {
    wait();
    auto guarded = [this, yielding, job = std::move(job)] {
        if (yielding) g_yielding_jobs.fetch_add(1);
        const bool outer = t_yielding;
        t_yielding = t_yielding || yielding;
        try {
            job();
        } catch (...) {
            error_ = std::current_exception();
        }
        t_yielding = outer;
        if (yielding) g_yielding_jobs.fetch_sub(1);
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
