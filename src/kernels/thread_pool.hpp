// The process's threads for parallel loops: one pool serves every loop of the kernels and of the
// modules above them.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace orva::kernels {

// The threads this process may run at once: the processors it may run on (read once).
std::size_t machine_threads();

// Runs `worker` on this thread and on up to `helpers` threads of the process's pool at once, and
// returns when every call has returned; the helpers that have not started by the time this
// thread's call returns are not waited for. False (nothing run) when the pool is busy with another
// caller's work (a call from inside a worker, or from another thread).
bool run_on_pool(std::size_t helpers, const std::function<void()>& worker);

// The threads a parallel loop of this thread that could use `wanted` takes: at most the machine's;
// while a job that yields to its caller runs (see Background::start), one fewer in that job and
// one (the calling thread alone) elsewhere.
std::size_t loop_threads(std::size_t wanted);
// Whether this thread's parallel loops start threads of their own rather than take the pool's (a
// yielding job's).
bool loops_on_own_threads();
// The parallel loops of yielding jobs run one at a time, each on the threads the caller leaves: held
// while a yielding job's loop runs (empty on any other thread). So a yielding job must not wait for
// another one.
std::unique_lock<std::mutex> yielding_loop_turn();

// Runs `work(i)` for i in [0, n) on up to the machine's threads, this one among them; on this
// thread alone when the whole work (`size`, in rows) is too small to pay for more threads. The
// helpers come from a pool kept for the process; where it is busy, threads are started for the
// call (fewer when no more can be started: a process under a memory cap).
template <class Work>
void spread(std::size_t n, std::size_t size, Work work) {
    constexpr std::size_t kRowsPerThread = 16000;
    const std::size_t threads = loop_threads(std::min<std::size_t>(n, size / kRowsPerThread + 1));
    if (threads <= 1) {
        for (std::size_t i = 0; i < n; ++i) work(i);
        return;
    }
    const auto turn = yielding_loop_turn();
    std::atomic<std::size_t> next{0};
    std::function<void()> worker = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < n;) work(i);
    };
    if (!loops_on_own_threads() && run_on_pool(threads - 1, worker)) return;
    std::vector<std::thread> pool;
    try {
        for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
    } catch (const std::system_error&) {
        // The threads started share the work with this one.
    }
    worker();
    for (auto& th : pool) th.join();
}

// [0, n) cut into pieces of at least `rows` each (one piece when n is smaller), for `spread`: the
// loops over a node's rows that take them in pieces on threads.
struct Pieces {
    std::size_t n, count;
    Pieces(std::size_t n, std::size_t rows) : n(n), count(std::max<std::size_t>(1, n / rows)) {}
    std::size_t from(std::size_t k) const { return n * k / count; }
    std::size_t to(std::size_t k) const { return from(k + 1); }
};
inline constexpr std::size_t kPieceRows = std::size_t{1} << 16;

// One job at a time run beside the caller, which goes on with its own work (preparing the next
// job, say) until it waits. A job's parallel loops take their threads from the pool.
class Background {
public:
    Background() = default;
    ~Background();  // waits for a started job (its error is dropped)
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    // Starts `job` after waiting for the one before (rethrowing its error). Where no thread can be
    // started, the job runs in wait(). A `yielding` job leaves the caller's thread a processor: its
    // parallel loops take threads of their own, one fewer than the machine has, while the loops of
    // other threads run on their calling thread alone.
    void start(std::function<void()> job, bool yielding = false);
    // Returns when the started job, if any, has returned; rethrows its error.
    void wait();
    bool running() const { return thread_.joinable() || static_cast<bool>(deferred_); }

private:
    std::thread thread_;
    std::function<void()> deferred_;
    std::exception_ptr error_;
};

}  // namespace orva::kernels
