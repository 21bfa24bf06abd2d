/*
 * Tests many segment pairs with two buffers in turn: the calling thread fills one with shuffles
 * while the batch in the other is tested in the background. All drawing stays on the calling
 * thread in pair order, so neither batch size nor thread timing changes which shuffles a pair
 * gets. Results land by pair index.
 */
#include "kernels/hellinger_batches.hpp"

#include "kernels/thread_pool.hpp"

#include <memory>

namespace orva::kernels::hellinger {

std::vector<std::pair<double, double>> batched_pair_tests(
    std::span<const std::int64_t> whole, const std::vector<const bool*>& rows, const std::vector<const Parent*>& parents,
    const std::vector<std::pair<std::size_t, std::size_t>>& pairs, std::size_t samples, Mt19937& rng,
    const std::function<void(const std::function<void()>&)>& waiting, std::size_t batch_entries) {
    std::vector<std::pair<double, double>> out(pairs.size());
    // One pair's test from its recorded shuffles: pure computation, for any thread.
    auto test = [&](std::size_t q, std::span<const std::uint32_t> drawn) -> std::pair<double, double> {
        const auto [si, ci] = pairs[q];
        return pair_test(whole, rows[si], rows[ci], *parents[si], samples, drawn);
    };
    struct Batch {
        std::size_t first = 0, last = 0;
        std::vector<std::size_t> offsets;
        std::unique_ptr<std::uint32_t[]> drawn;
        std::size_t held = 0;
    };
    Batch batches[2];
    // Each pair writes its own slot of `out`, sized beforehand, so the threads need no lock.
    auto replay = [&](const Batch& bt) {
        spread(bt.last - bt.first, bt.offsets.back(), [&](std::size_t b) {
            const std::size_t q = bt.first + b;
            out[q] = test(q, std::span<const std::uint32_t>(bt.drawn.get() + bt.offsets[b],
                                                             bt.offsets[b + 1] - bt.offsets[b]));
        });
    };
    // Declared after `out`, `batches` and `replay`, so it is destroyed before them if drawing
    // throws.
    Background replaying;  // waited for however this call ends
    auto wait = [&] {
        if (replaying.running()) waiting([&] { replaying.wait(); });
    };
    std::size_t done = 0;
    for (std::size_t turn = 0; done < pairs.size(); ++turn) {
        // The next batch: pairs whose shuffles fit in the buffer (one pair at least).
        Batch& bt = batches[turn % 2];
        bt.first = bt.last = done;
        bt.offsets.assign(1, 0);
        while (bt.last < pairs.size()) {
            const std::size_t size = parents[pairs[bt.last].first]->size * samples;
            // With 4194304 entries and 1000 samples, two segments of 3000 rows need 6000000, so
            // the second opens the next batch.
            if (bt.last > bt.first && bt.offsets.back() + size > batch_entries) break;
            bt.offsets.push_back(bt.offsets.back() + size);
            ++bt.last;
        }
        // This buffer is idle: its last replay was waited for before the other batch's started.
        if (bt.offsets.back() > bt.held) {
            bt.drawn.reset(new std::uint32_t[bt.offsets.back()]);
            bt.held = bt.offsets.back();
        }
        for (std::size_t q = bt.first; q < bt.last; ++q) {
            const std::size_t at = bt.offsets[q - bt.first], size = bt.offsets[q - bt.first + 1] - at;
            record_shuffles(rng, parents[pairs[q].first]->size, samples, std::span<std::uint32_t>(bt.drawn.get() + at, size));
        }
        done = bt.last;
        // The previous replay must end before `replaying` is started again, and its buffer is
        // refilled next turn.
        wait();
        replaying.start([&replay, &bt] { replay(bt); });  // with no thread to be had, replayed in the wait
    }
    // The last batch is still being tested when the loop ends.
    wait();
    return out;
}

}  // namespace orva::kernels::hellinger
