#include "kernels/row_hash.hpp"

#include "kernels/pytext.hpp"

#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

namespace orva::kernels {
namespace {

// Rows per thread below which another thread does not pay for itself.
constexpr std::size_t kRowsPerThread = 16384;

void append_cell(const HashColumn& c, std::size_t row, std::string& out) {
    char buf[kValueTextMax];
    std::size_t n = 0;
    switch (c.kind) {
        case HashColumn::Kind::Int64:
            n = write_int(static_cast<const std::int64_t*>(c.values)[row], buf);
            break;
        case HashColumn::Kind::UInt64:
            n = write_uint(static_cast<const std::uint64_t*>(c.values)[row], buf);
            break;
        case HashColumn::Kind::Float64:
            n = write_float(static_cast<const double*>(c.values)[row], buf);
            break;
        case HashColumn::Kind::Bool:
            n = write_bool(static_cast<const std::uint8_t*>(c.values)[row] != 0, buf);
            break;
        case HashColumn::Kind::TimestampNs:
            n = write_timestamp_ns(static_cast<const std::int64_t*>(c.values)[row], buf);
            break;
        case HashColumn::Kind::Text:
            out.append(c.read(static_cast<const void* const*>(c.values)[row]));
            return;
    }
    out.append(buf, n);
}

uint128 hash_range(std::span<const HashColumn> columns, std::size_t begin, std::size_t end) {
    std::string text;
    text.reserve(256);
    uint128 sum = 0;
    for (std::size_t row = begin; row < end; ++row) {
        text.clear();
        append_row_text(columns, row, text);
        sum += digest_value(md5(text));  // wraps modulo 2^128, the reduction the checksum wants
    }
    return sum;
}

}  // namespace

void append_row_text(std::span<const HashColumn> columns, std::size_t row, std::string& out) {
    for (std::size_t j = 0; j < columns.size(); ++j) {
        if (j > 0) out.push_back('|');
        append_cell(columns[j], row, out);
    }
}

uint128 hash_rows(std::span<const HashColumn> columns, std::size_t rows, unsigned threads) {
    if (threads == 0) {
        unsigned hw = std::max(1u, std::thread::hardware_concurrency());
        threads = unsigned(std::min<std::size_t>(hw, std::max<std::size_t>(1, rows / kRowsPerThread)));
    }
    threads = unsigned(std::min<std::size_t>(threads, std::max<std::size_t>(1, rows)));
    if (threads <= 1) return hash_range(columns, 0, rows);

    std::vector<uint128> sums(threads, 0);
    std::vector<std::exception_ptr> errors(threads);
    {
        std::vector<std::jthread> pool;
        pool.reserve(threads);
        for (unsigned t = 0; t < threads; ++t) {
            std::size_t begin = rows * t / threads, end = rows * (t + 1) / threads;
            pool.emplace_back([&, t, begin, end] {
                try {
                    sums[t] = hash_range(columns, begin, end);
                } catch (...) {
                    errors[t] = std::current_exception();
                }
            });
        }
    }
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);
    uint128 sum = 0;
    for (uint128 s : sums) sum += s;
    return sum;
}

}  // namespace orva::kernels
