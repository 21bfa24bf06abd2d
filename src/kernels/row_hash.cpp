#include "kernels/row_hash.hpp"

#include "kernels/pytext.hpp"

#include <algorithm>

namespace orva::kernels {
namespace {

// Rows per thread below which another thread does not pay for itself.
constexpr std::size_t kRowsPerThread = 2048;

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
        case HashColumn::Kind::Text: {
            const char* chars = static_cast<const char*>(c.values);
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
    : threads_(threads ? threads : std::max(2u, std::thread::hardware_concurrency()) - 1) {}

RowHasher::~RowHasher() {
    wait_idle();
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    workers_.clear();  // joins
}

void RowHasher::work(unsigned index) {
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    while (true) {
        wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
        if (stop_) return;
        seen = generation_;
        if (index >= parts_) continue;  // not needed for this batch
        auto columns = columns_;
        std::size_t begin = rows_ * index / parts_, end = rows_ * (index + 1) / parts_;
        lock.unlock();
        try {
            sums_[index] = hash_range(columns, begin, end);
        } catch (...) {
            errors_[index] = std::current_exception();
        }
        lock.lock();
        if (--pending_ == 0) done_.notify_one();
    }
}

void RowHasher::wait_idle() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return pending_ == 0; });
}

void RowHasher::start(std::span<const HashColumn> columns, std::size_t rows) {
    finish();
    unsigned n = unsigned(std::min<std::size_t>(threads_, rows / kRowsPerThread));
    if (n == 0) {
        sum_ += hash_range(columns, 0, rows);
        return;
    }
    while (workers_.size() < n) {
        unsigned index = unsigned(workers_.size());
        workers_.emplace_back([this, index] { work(index); });
    }
    {
        std::lock_guard lock(mutex_);
        columns_ = columns;
        rows_ = rows;
        parts_ = n;
        pending_ = n;
        sums_.assign(n, 0);
        errors_.assign(n, nullptr);
        ++generation_;
    }
    wake_.notify_all();
}

void RowHasher::finish() {
    unsigned n;
    {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return pending_ == 0; });
        n = parts_;
        parts_ = 0;
    }
    for (unsigned i = 0; i < n; ++i)
        if (errors_[i]) std::rethrow_exception(errors_[i]);
    for (unsigned i = 0; i < n; ++i) sum_ += sums_[i];  // wraps modulo 2^128
}

uint128 hash_rows(std::span<const HashColumn> columns, std::size_t rows, unsigned threads) {
    RowHasher hasher(threads);
    hasher.start(columns, rows);
    hasher.finish();
    return hasher.sum();
}

}  // namespace orva::kernels
