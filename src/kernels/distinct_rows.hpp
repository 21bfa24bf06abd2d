// Rows of a table that hold exactly the same bytes, grouped: each group is represented by its first
// row. Used where a computation on a row depends only on the row's values, so that it is made once
// per group and copied to the group's other rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace orva::kernels {

struct DistinctRows {
    std::vector<std::int64_t> first;  // the first row of each group, in row order
    std::vector<std::int64_t> group;  // each row's group: an index into `first`
};

// Groups the `rows` rows of `cols` doubles each (row-major `values`) by their bytes: two rows are
// together only when every value has the same bits (0.0 and -0.0, or two NaNs of different payloads,
// are apart).
DistinctRows distinct_rows(std::span<const double> values, std::size_t rows, std::size_t cols);

}  // namespace orva::kernels
