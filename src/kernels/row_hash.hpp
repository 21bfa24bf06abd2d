// Row hashing of tables: the checksum of a table is the sum, modulo 2^128, of the MD5 values of its
// row texts, where a row text is the row's values in column order, each written as the interpreter
// writes it (see pytext.hpp), joined by "|" and encoded as UTF-8.
//
// The columns are read in place; rows are split over threads. Nothing here touches the interpreter:
// text columns come with a reader that turns an opaque item into its (already computed) UTF-8 text,
// and the caller keeps those items alive and unchanged while the kernel runs.
#pragma once

#include "kernels/md5.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orva::kernels {

using uint128 = unsigned __int128;

// Reads the UTF-8 text of one item of a text column.
using TextReader = std::string_view (*)(const void* item) noexcept;

// One column, as a contiguous array of `rows` values.
struct HashColumn {
    enum class Kind {
        Int64,        // std::int64_t
        UInt64,       // std::uint64_t
        Float64,      // double
        Bool,         // std::uint8_t, 0 or 1
        TimestampNs,  // std::int64_t nanoseconds since the epoch, kNaT for a missing time
        Text,         // const void* items, each turned into text by `read`
    };
    Kind kind;
    const void* values;
    TextReader read = nullptr;
};

// Appends the text of row `row` (cells joined by "|") to `out`.
void append_row_text(std::span<const HashColumn> columns, std::size_t row, std::string& out);

// Sum modulo 2^128 of the MD5 values of the texts of rows 0..rows-1. `threads` 0 chooses by size
// (one thread for small tables, at most the machine's hardware threads).
uint128 hash_rows(std::span<const HashColumn> columns, std::size_t rows, unsigned threads = 0);

}  // namespace orva::kernels
