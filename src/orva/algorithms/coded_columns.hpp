// The split columns of a segment tree over two array tables, coded once per tree for the native
// scoring of a node's candidate splits (numbers as doubles, text as codes shared by both tables),
// with what turns a node's candidates and rows into the kernels' terms.
#pragma once

#include "kernels/drift_split.hpp"
#include "kernels/split_search.hpp"
#include "kernels/thread_pool.hpp"
#include "pykit/pykit.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <thread>
#include <vector>

namespace orva::trees {

namespace py = pybind11;

// A column of a table coded for the split search: numbers as doubles (NaN: no value), text as codes
// shared by the two tables.
struct CodedColumn {
    enum class Kind { Unreadable, Number, Text } kind = Kind::Unreadable;
    std::vector<double> values;
    // The candidate search reads the column's values as it reads a float64 ('f') or an int64 ('i')
    // array of them (0: neither, the column's own values are handed to it).
    char search_as = 0;
    // A number column holding -0.0 (which the coded groups of equal values merge with 0.0).
    bool negative_zero = false;
    // A text column holding None: coded as NaN (no text), which a split's comparisons and a node's
    // categories treat alike, but which a measure over the column's values would tell apart.
    bool holds_none = false;
    // A text column holding a float NaN (also coded as NaN).
    bool holds_nan = false;
    // A number column of ints of which some lie beyond 2**53, where a double cannot hold every int
    // (`exact` holds them): `values` holds each as the column's comparisons with a float read it,
    // the nearest double in an int64 table (NumPy converts the int), the least double not below it
    // among Python ints (Python compares them exactly; `v <= t` then holds as for the int itself).
    // Such a column serves a split at a float threshold alone: equal doubles may be distinct ints.
    bool wide = false;
    std::vector<std::int64_t> exact;
    // A column of a float32 table: NumPy compares it with a Python number in float32, the number
    // rounded to the nearest float32 first (which candidates and split values then are coded as).
    bool float32 = false;
    // Of a text column with missing values: by row, -1 for a text, else the category of its
    // missing object (see code_column); empty otherwise.
    std::vector<std::int32_t> missing;
};

// Column `j` of a table: numbers when the table is of floats (64 or 32 bits), of ints (signed up to
// 64 bits, unsigned up to 32) or of bools (or holds only Python floats and ints in that column),
// text codes when it holds only str and missing values (float NaN, None), else unreadable. With
// `missing_codes`, the missing objects of a text column are numbered in it as categories (shared by
// the tables coded with it).
CodedColumn code_column(const py::array& table, py::ssize_t j, py::dict& text_codes, py::dict* missing_codes = nullptr);
// A column of a frame (one-dimensional) coded as `code_column` codes it in the frame's values where
// those are objects: a float64 or int64 column as its values boxed, an object column as it is;
// unreadable for other types.
CodedColumn code_boxed_column(const py::array& column, py::dict& text_codes, py::dict* missing_codes = nullptr);

// The set of the values of `column` (a Series) as `set(column.unique())` makes it, read in place
// where the column holds objects that all are str; none otherwise.
std::optional<py::object> text_set(py::handle column);

// The split columns of a tree: by x column, the y column of the same name in the same order (an
// unreadable pair where the two are not of one kind or y lacks it).
struct SplitColumns {
    std::vector<CodedColumn> x, y;
    std::size_t x_size = 0;  // rows of the x table
    std::vector<py::dict> text_codes;
    // Of a text column, by x column: its texts ascending as `numpy.unique` sorts them (Python's
    // order of str) and each code's place among them.
    struct TextOrder {
        py::list texts;
        std::vector<std::uint32_t> place;
        bool complete = false;  // every row of the base table holds a text
    };
    std::vector<TextOrder> text_order;
    std::vector<std::unique_ptr<kernels::drift_split::ColumnIndex>> indexes;  // made at first use
    // Codes of every row of a table, shared by the trees that take them (and kept while one does).
    using RowCodes = std::shared_ptr<const std::vector<std::int32_t>>;
    // Of a column, its values over both tables as categories in one numbering (numbers by value,
    // text by equality, coded in order of first appearance, base table first).
    struct CategoryCodes {
        RowCodes x, y;
        std::int32_t count = 0;
        bool own_missing = false;  // a NaN's code is -1: each NaN is a category of its own
    };

    SplitColumns(const py::array& x_table, const py::array& y_table, py::list x_names, py::list y_names);
    // The columns of one table (the y columns empty).
    SplitColumns(const py::array& table, py::list names);
    // The same of the values of a frame that are objects, read from the frame's own columns (float64,
    // int64 or objects) as `code_boxed_column` reads them.
    struct BoxedFrame {};
    SplitColumns(py::handle frame, py::list names, BoxedFrame);

    // Column j of both tables with its index (made here at first use: one thread per column).
    kernels::drift_split::Column column(std::size_t j);
    // Makes the indexes of columns `js` that are not made yet, spread over the threads.
    void make_indexes(const std::vector<std::size_t>& js);
    // The category codes of column j (made here at first use), null when the column cannot be read.
    // A text column's missing objects are categories of their own. A missing number (NaN) is coded
    // -1 with `nan_own` (every NaN a category of its own, as a dict tells float NaN keys apart),
    // else refused (null). The choice is the same for every call on one table pair.
    const CategoryCodes* category_codes(std::size_t j, bool nan_own = false);
    std::vector<std::optional<std::unique_ptr<CategoryCodes>>> category_codes_made;  // by column, once asked
    // The buckets of the last continuous scored column the drift trees over these tables binned,
    // with its edges (dtype and bytes): a feature's trees by each measure and side bin it alike.
    struct ScoreBuckets {
        std::size_t x_column = 0, y_column = 0;
        std::string edges;
        RowCodes x, y;
    };
    std::optional<ScoreBuckets> score_buckets;
    // The two-sample test's p-values that the drift trees over these tables measured, by base rows,
    // comparison rows and statistic (a p-value depends on nothing else): trees of one search that
    // meet the same sides (the trees of either side of a threshold share their root) measure each once.
    std::map<std::tuple<std::int64_t, std::int64_t, double>, double> ks_pvalues;
    // The counts of nodes' candidate splits that the drift trees over these tables made for one
    // scored column coded alike (`x_score`, `y_score`: the trees of one feature by population
    // stability and by Jensen-Shannon distance, on either side of a threshold), or the statistics of
    // the two-sample test for one column ranked alike (`ranks`: the test's trees of a feature, on
    // either side): trees that split alike meet nodes of the same rows, whose candidates count the
    // same. Kept for the last scored column only.
    struct DriftCounts {
        struct Entry {
            std::size_t column;
            kernels::drift_split::Rule rule;
            std::vector<double> candidates;
            std::vector<kernels::drift_split::Split> splits;
            std::vector<kernels::drift_split::KsSplit> ks;
        };
        struct Node {
            std::vector<std::uint64_t> rows;  // packed_rows of both tables
            std::vector<Entry> entries;
        };
        // Watched, not kept: ranks are the tables' own index (which the tables would then keep).
        std::weak_ptr<const std::vector<std::int32_t>> x_score, y_score;
        std::size_t x_size = 0, y_size = 0;
        std::int32_t buckets = -1;
        bool categorical = false, ranks = false;
        std::uint64_t generation = 0;  // a new number for each scored column
        // The bytes the entries hold: no entry is added past kBytes.
        static constexpr std::size_t kBytes = std::size_t{96} << 20;
        std::size_t bytes = 0;
        std::unordered_multimap<std::uint64_t, Node> nodes;  // by a hash of the rows
    } drift_counts;
    // What the trees' candidate search worked out of nodes' base rows of number columns from their
    // groups of equal values (see the candidate search in abstract_decision_tree.cpp), by node: the
    // trees of one search that split alike meet nodes of the same rows. Emptied when it holds more
    // than kSearchedRows rows.
    struct GroupedSearch {
        std::size_t column = 0;
        bool categorical = false;
        std::vector<double> grid;
        bool answered = false;  // else the counts cannot answer: the values are needed
        std::vector<double> distinct;
        bool two = false;
        kernels::split_search::Thresholds thresholds;
    };
    struct SearchedNode {
        std::vector<std::uint64_t> rows;  // packed_rows
        std::vector<GroupedSearch> searches;
    };
    static constexpr std::size_t kSearchedWords = std::size_t{1} << 22;
    std::unordered_multimap<std::uint64_t, SearchedNode> searched_nodes;  // by a hash of the rows
    std::size_t searched_words = 0;
    // The node of these rows (made when absent).
    SearchedNode& searched_node(std::span<const std::int64_t> rows);
};

// The indexes of a tree's split features (the readable columns of its `split_on_features`, but
// `except` where given) not made yet, made at once on the threads; none where the tree's lists
// cannot tell them (each index is then made at its first use).
void make_split_indexes(SplitColumns& columns, py::handle tree, py::handle except = py::handle());

// A hash of the rows of a node (both tables' where `y` is given) from a sample of them.
std::uint64_t rows_hash(std::span<const std::int64_t> x, std::span<const std::int64_t> y = {});
// A node's ascending rows of a table of `table_rows` rows held compactly, appended to `out`: their
// number, then a bitmap over the table where that is smaller than the positions, else the positions.
// Two sets of rows of one table pack alike exactly when they are equal.
void pack_rows(std::span<const std::int64_t> rows, std::size_t table_rows, std::vector<std::uint64_t>& out);

// While one lives on a thread, the trees grown there one after another over the same tables share
// what they work out of them: one array of a table's values, and the coded split columns of two
// such arrays (with their indexes). A search that grows many trees over the same data holds one for
// the search; nothing changes the tables meanwhile.
class SharedTables {
public:
    SharedTables();
    ~SharedTables();
    SharedTables(const SharedTables&) = delete;
    SharedTables& operator=(const SharedTables&) = delete;

    // The one this thread holds (null when none).
    static SharedTables* current();
    // `frame.values`, made once per frame.
    py::object values(py::handle frame);
    // The split columns of two arrays `values` gave, made at the first call; none for other arrays.
    std::shared_ptr<SplitColumns> columns(const py::array& x, const py::array& y, py::list x_names, py::list y_names);
    // What `make` works out of `frame` for `key` (compared by ==), made at the first call.
    py::object derived(py::handle frame, py::handle key, const std::function<py::object()>& make);
    // Whether `values` gave this array (which then stays unchanged while this lives).
    bool gave(py::handle array) const;

private:
    struct Columns {
        py::object x, y, x_names, y_names;
        std::shared_ptr<SplitColumns> columns;
    };
    SharedTables* outer_;
    std::vector<std::pair<py::object, py::object>> values_;  // a frame (kept) and its values
    std::vector<Columns> columns_;
    struct Derived {
        py::object frame, key, value;
    };
    std::vector<Derived> derived_;
};

// A split candidate's value in the coded column: the number, the code of a text, NaN for a value
// no row holds; none when it cannot be compared natively.
std::optional<double> coded_candidate(py::handle value, const CodedColumn& column, py::dict& codes, bool categorical);

// One feature's candidates of a node in the kernels' terms.
struct CodedCandidates {
    std::size_t column;  // x column
    kernels::drift_split::Rule rule;
    std::vector<double> values;
};

// The candidates of every listed feature coded, or none when one cannot be compared natively.
template <class Features>
std::optional<std::vector<CodedCandidates>> code_candidates(SplitColumns& columns, py::list x_names,
                                                            const Features& features) {
    std::vector<CodedCandidates> out;
    for (const auto& fc : features) {
        const auto j = x_names.attr("index")(fc.feature).template cast<std::size_t>();
        if (columns.x[j].kind == CodedColumn::Kind::Unreadable) return std::nullopt;
        CodedCandidates c{j,
                          fc.categorical ? kernels::drift_split::Rule::Equal : kernels::drift_split::Rule::AtOrBelow,
                          {}};
        for (py::handle v : fc.values) {
            auto coded = coded_candidate(v, columns.x[j], columns.text_codes[j], fc.categorical);
            if (!coded) return std::nullopt;
            c.values.push_back(*coded);
        }
        out.push_back(std::move(c));
    }
    return out;
}

// Where a node of the trees over arrays keeps its native rows: in its `__dict__` under this key, a
// tuple (base rows, comparison rows, base table size, comparison table size), the rows int64 arrays
// (one array for both where the two masks are one) and the sizes None for a node made from a mask.
inline py::handle node_rows_key() {
    using namespace pykit::literals;
    return "_rows"_id;
}

// A node's rows of one table (base or comparison) as ascending positions. A node of the trees over
// arrays holds them natively (an int64 array, see `TreeNode`); its `x_int_mask` / `y_int_mask` lists
// are made from them only when read, and once read or set the list is what the node holds.
class NodeRows {
public:
    NodeRows() = default;
    NodeRows(NodeRows&&) = default;  // the view stays on the moved buffer
    NodeRows& operator=(NodeRows&&) = default;
    NodeRows(const NodeRows&) = delete;
    NodeRows& operator=(const NodeRows&) = delete;

    std::span<const std::int64_t> rows() const { return rows_; }
    std::size_t size() const { return rows_.size(); }

    // The node's rows of the base (`base`) or comparison table: its native rows, else its list as
    // `row_positions` reads it.
    static NodeRows of(py::handle anode, bool base);
    // The same, none when a listed row is not an int in [0, table_rows) (native rows always are).
    static std::optional<NodeRows> checked(py::handle anode, bool base, std::size_t table_rows);
    // The node's native rows when it holds them and no list was read or set in their place; `table`
    // receives the size of the table they index (none for a node made from a mask).
    static std::optional<NodeRows> native(py::handle anode, bool base, std::optional<std::size_t>* table = nullptr);

private:
    py::object keep_;  // the array viewed
    std::vector<std::int64_t> own_;
    std::span<const std::int64_t> rows_;
};

// `TreeNode.__init__`: the masks as given (`y_mask` none: the base mask), the rows made of them.
void node_init(py::object self, py::object x_mask, py::object y_mask, py::object depth, py::object segment_name);
// A node of `node_class` (a `TreeNode`) made of rows of the tree's tables (`y_rows` none where the
// comparison rows are the base rows); its masks are made over tables of `x_table` and `y_table` rows
// when read.
py::object rows_node(py::handle node_class, std::span<const std::int64_t> x_rows,
                     std::optional<std::span<const std::int64_t>> y_rows, std::size_t x_table, std::size_t y_table,
                     py::object depth, py::object segment_name);
// The same with the rows in int64 arrays (one-dimensional, ascending), which the node keeps.
py::object rows_node(py::handle node_class, py::array_t<std::int64_t> x_rows,
                     std::optional<py::array_t<std::int64_t>> y_rows, std::size_t x_table, std::size_t y_table,
                     py::object depth, py::object segment_name);
// `x_int_mask` / `y_int_mask` (`base`: x) and `x_mask` / `y_mask` of a node, made when first read.
py::object int_mask(py::handle self, bool base);
py::object row_mask(py::handle self, bool base);
// A node's rows of a table as an intp array: its native rows, else its list.
py::object node_positions(py::handle anode, bool base);

// The row positions of a node's int mask when it is a list of ints in [0, rows); none otherwise.
std::optional<std::vector<std::int64_t>> listed_positions(py::handle int_mask, std::size_t rows);

// The row positions of a node's int mask.
std::vector<std::int64_t> row_positions(py::handle int_mask);

// The distinct values of a node's base rows of a text column, ascending, as the candidate search
// lists them (`numpy.unique(values).tolist()`, or the texts of the one order of values where a row
// has no text), or None when the column is not text or no row of the node has a text. `rows`
// holds the node's base rows once a call made them.
py::object node_categories(const SplitColumns* columns, py::handle self, py::handle anode, py::handle feature,
                           std::optional<NodeRows>& rows);

// A split's test of a row's value against the split value.
enum class SplitTest { Equal, NotEqual, AtOrBelow, Above, NotAtOrBelow };

// `parent & (values <test> value)` over a table's rows, as NumPy gives it for the column's own
// values: `parent` a one-dimensional bool array over the rows, `column` the coded column and `codes`
// its texts' codes. None where the codes cannot answer for the values: `parent` of another form, a
// split value other than a Python str (of a text column, tested for equality) or a Python float or
// int (of a number column).
py::object coded_split_mask(const CodedColumn& column, const py::dict& codes, py::handle parent, SplitTest test,
                            py::handle value);

// The rows of `parent` that fail a split's test, and whether a row without a value is among them.
struct FailedRows {
    py::array_t<std::int64_t> rows;
    bool missing = false;
};

// The rows of `parent` (positions into the column's table) whose values pass `test` against the
// split value, as `coded_split_mask` selects them, ascending in an int64 array; none where it gives
// none. With `failed`, the other rows of `parent` are put there by the same passes.
std::optional<py::array_t<std::int64_t>> coded_split_rows(const CodedColumn& column, const py::dict& codes,
                                                         std::span<const std::int64_t> parent, SplitTest test,
                                                         py::handle value, FailedRows* failed = nullptr);

// The node's base values of a feature as the candidate search reads them (a float64 or int64 array)
// from the tree's coded columns, or None when there are none or the column's own values must be
// handed to it. `rows` holds the node's base rows once a call made them.
py::object node_values(const SplitColumns* columns, py::handle self, py::handle anode, py::handle feature,
                       std::optional<NodeRows>& rows);

// The trees' parallel loops run on the kernels' pool.
using orva::kernels::machine_threads;
using orva::kernels::spread;

}  // namespace orva::trees
