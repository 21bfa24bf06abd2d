/*
 * Writes each table row as text, hashes it with MD5 and adds the digests into a 128-bit sum, so
 * neither row order nor the split over threads changes the result. RowHasher::start hashes a small
 * batch straight into sum_, or hands a larger one to a background task whose parts each fill their
 * own slot of sums_. finish() waits for that task and folds the slots into sum_, so sum() covers a
 * batch for certain only after finish() has returned.
 */
#include "kernels/row_hash.hpp"

#include "kernels/pytext.hpp"

#include <algorithm>
#include <cstring>

namespace orva::kernels {
namespace {

// Rows per thread below which another thread does not pay for itself.
constexpr std::size_t kRowsPerThread = 2048;
// A row hashed costs about as much as this many rows of the counting loops the pool is sized for.
constexpr std::size_t kRowWeight = 8;

// The numeric value of `row` in column `c`.
template <class T>
T value_at(const HashColumn& c, std::size_t row) {
    T v;
    // Copying bytes allows a value at any alignment.
    std::memcpy(&v, static_cast<const char*>(c.values) + row * (c.stride ? c.stride : sizeof(T)), sizeof(T));
    return v;
}

void append_cell(const HashColumn& c, std::size_t row, std::string& out) {
    char buf[kValueTextMax];
    std::size_t n = 0;
    switch (c.kind) {
        case HashColumn::Kind::Int64:
            n = write_int(value_at<std::int64_t>(c, row), buf);
            break;
        case HashColumn::Kind::UInt64:
            n = write_uint(value_at<std::uint64_t>(c, row), buf);
            break;
        case HashColumn::Kind::Float64:
            n = write_float(value_at<double>(c, row), buf);
            break;
        case HashColumn::Kind::Bool:
            n = write_bool(value_at<std::uint8_t>(c, row) != 0, buf);
            break;
        case HashColumn::Kind::TimestampNs:
            n = write_timestamp_ns(value_at<std::int64_t>(c, row), buf);
            break;
        case HashColumn::Kind::Text: {
            const char* chars = static_cast<const char*>(c.values);
            // Appended directly, since a text may be longer than buf.
            out.append(chars + c.offsets[row], c.offsets[row + 1] - c.offsets[row]);
            return;
        }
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

RowHasher::RowHasher(unsigned threads)
    : threads_(threads ? threads : unsigned(std::max<std::size_t>(2, machine_threads()) - 1)) {}

void RowHasher::start(std::span<const HashColumn> columns, std::size_t rows) {
    // The running batch still writes sums_, which is reassigned below. If that batch failed, its
    // error leaves from here and the new one is not started.
    finish();
    // Rounds down: 2047 rows give 0 and are hashed right here, 5000 rows give at most 2 parts.
    unsigned n = unsigned(std::min<std::size_t>(threads_, rows / kRowsPerThread));
    if (n == 0) {
        sum_ += hash_range(columns, 0, rows);
        return;
    }
    sums_.assign(n, 0);
    hashing_.start([this, columns, rows, n] {
        std::vector<std::exception_ptr> errors(n);
        spread(n, rows * kRowWeight, [&](std::size_t i) {
            try {
                // Neighbouring parts share a bound, so no row is missed or hashed twice: 5000 rows
                // in 2 parts split at 2500.
                sums_[i] = hash_range(columns, rows * i / n, rows * (i + 1) / n);
            } catch (...) {
                // Kept per part and rethrown after spread returns; the lowest failing part wins.
                errors[i] = std::current_exception();
            }
        });
        for (const auto& e : errors)
            if (e) std::rethrow_exception(e);
    });
}

void RowHasher::finish() {
    try {
        hashing_.wait();
    } catch (...) {
        // Drops the partial sums, so a failed batch adds nothing to sum_, even on a later
        // finish().
        sums_.clear();
        throw;
    }
    for (uint128 s : sums_) sum_ += s;  // wraps modulo 2^128
    sums_.clear();
}

uint128 hash_rows(std::span<const HashColumn> columns, std::size_t rows, unsigned threads) {
    RowHasher hasher(threads);
    hasher.start(columns, rows);
    hasher.finish();
    return hasher.sum();
}

}  // namespace orva::kernels
