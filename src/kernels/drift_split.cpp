#include "kernels/drift_split.hpp"

#include "kernels/concept_distance.hpp"
#include "kernels/exact_integers.hpp"
#include "kernels/summation.hpp"
#include "kernels/thread_pool.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <unordered_map>
#include <utility>

namespace orva::kernels::drift_split {

namespace {

constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max();

// Running counts of one side while rows join it, with the first position of each bucket (kept
// only where a categorical score lists its buckets by first appearance).
struct Tally {
    std::int64_t n_x = 0, n_y = 0;
    std::vector<std::int64_t> x, y, first_x, first_y;
    bool firsts = true;

    explicit Tally(std::int32_t buckets, bool firsts = true)
        : x(buckets, 0), y(buckets, 0), first_x(firsts ? buckets : 0, kNever), first_y(firsts ? buckets : 0, kNever),
          firsts(firsts) {}

    void add(bool base, std::int32_t bucket, std::int64_t position) {
        if (base) {
            ++n_x;
            if (bucket >= 0) {
                ++x[bucket];
                if (firsts) first_x[bucket] = std::min(first_x[bucket], position);
            }
        } else {
            ++n_y;
            if (bucket >= 0) {
                ++y[bucket];
                if (firsts) first_y[bucket] = std::min(first_y[bucket], position);
            }
        }
    }
};

// A node's rows counted per group of equal split values and bucket of the scored column, with the
// first position per group and bucket (for a categorical score). Rows without a split value are
// tallied apart, in `missing`.
struct GroupCounts {
    std::int32_t buckets;
    bool firsts;
    std::vector<std::int64_t> n_x, n_y;                // per group
    std::vector<std::int64_t> x, y, first_x, first_y;  // per group and bucket
    std::vector<std::int64_t> none_x, none_y;          // per group: rows without a bucket
    Tally missing;

    GroupCounts(std::int32_t groups, std::int32_t buckets, bool firsts)
        : buckets(buckets), firsts(firsts), missing(buckets, firsts) {
        const auto cells = static_cast<std::size_t>(groups) * static_cast<std::size_t>(buckets);
        n_x.assign(groups, 0), n_y.assign(groups, 0);
        none_x.assign(groups, 0), none_y.assign(groups, 0);
        x.assign(cells, 0), y.assign(cells, 0);
        if (firsts) first_x.assign(cells, kNever), first_y.assign(cells, kNever);
    }
    std::int32_t groups() const { return static_cast<std::int32_t>(n_x.size()); }
    // Counts the rows of one sample; `group_of(p)` gives the group of row p (-1: no split value).
    // Only the cell of each row is touched here (a running count per group would make each row wait
    // for the previous one's store); the rows per group are summed up after.
    template <class GroupOf>
    void count(std::span<const std::int64_t> rows, std::span<const std::int32_t> bucket_of, bool base,
               GroupOf group_of) {
        if (firsts) counted<true>(rows, bucket_of, base, group_of);
        else counted<false>(rows, bucket_of, base, group_of);
    }
    // The loop of `count`, with or without the first positions. The arrays it writes do not overlap
    // what it reads, which the compiler is told so that it keeps their addresses at hand.
    template <bool Firsts, class GroupOf>
    void counted(std::span<const std::int64_t> rows, std::span<const std::int32_t> bucket_of, bool base,
                 GroupOf group_of) {
        std::int64_t* __restrict cells = (base ? x : y).data();
        std::int64_t* __restrict first = Firsts ? (base ? first_x : first_y).data() : nullptr;
        std::int64_t* __restrict none = (base ? none_x : none_y).data();
        const std::int32_t* __restrict bucket_at = bucket_of.data();
        const auto width = static_cast<std::size_t>(buckets);
        for (const std::int64_t p : rows) {
            const std::int32_t group = group_of(p), bucket = bucket_at[p];
            if (group < 0) {
                missing.add(base, bucket, p);
                continue;
            }
            if (bucket < 0) {
                ++none[group];
                continue;
            }
            const std::size_t cell = static_cast<std::size_t>(group) * width + static_cast<std::size_t>(bucket);
            ++cells[cell];
            if constexpr (Firsts) {
                if (p < first[cell]) first[cell] = p;
            }
        }
        std::vector<std::int64_t>& totals = base ? n_x : n_y;
        for (std::size_t g = 0; g < totals.size(); ++g) {
            std::int64_t total = none[g];
            for (std::size_t b = 0; b < width; ++b) total += cells[g * width + b];
            totals[g] = total;
        }
    }
    // Adds group g's rows to `t`.
    void into(Tally& t, std::int32_t g) const {
        t.n_x += n_x[g], t.n_y += n_y[g];
        const std::size_t from = static_cast<std::size_t>(g) * buckets;
        for (std::int32_t b = 0; b < buckets; ++b) {
            t.x[b] += x[from + b], t.y[b] += y[from + b];
            if (firsts) {
                t.first_x[b] = std::min(t.first_x[b], first_x[from + b]);
                t.first_y[b] = std::min(t.first_y[b], first_y[from + b]);
            }
        }
    }
};

// Puts `buckets` in ascending order of their first positions. No two buckets share a first
// position (a row has one bucket): where the positions lie close together, each bucket is placed
// at its position rather than compared.
void order_by_first(std::span<std::int32_t> buckets, std::span<const std::int64_t> first) {
    auto compared = [&] { std::sort(buckets.begin(), buckets.end(), [&](auto a, auto b) { return first[a] < first[b]; }); };
    if (buckets.size() < 64) return compared();
    std::int64_t lo = kNever, hi = -1;
    for (const std::int32_t b : buckets) lo = std::min(lo, first[b]), hi = std::max(hi, first[b]);
    if (lo < 0 || hi == kNever || static_cast<std::uint64_t>(hi - lo) >= 8 * buckets.size()) return compared();
    thread_local std::vector<std::int32_t> slots;
    slots.assign(static_cast<std::size_t>(hi - lo + 1), -1);
    for (const std::int32_t b : buckets) {
        std::int32_t& slot = slots[static_cast<std::size_t>(first[b] - lo)];
        if (slot >= 0) return compared();  // two at one position: not first positions
        slot = b;
    }
    auto out = buckets.begin();
    for (const std::int32_t b : slots)
        if (b >= 0) *out++ = b;
}

// The listed buckets of a categorical side: present in the base rows by first base position,
// then present only in the comparison rows by first comparison position.
std::vector<std::int32_t> appearance_order(std::span<const std::int64_t> x, std::span<const std::int64_t> y,
                                           std::span<const std::int64_t> first_x,
                                           std::span<const std::int64_t> first_y) {
    const auto buckets = static_cast<std::int32_t>(x.size());
    std::int32_t listed = 0, in_base = 0;
    for (std::int32_t b = 0; b < buckets; ++b) listed += x[b] > 0 || y[b] > 0, in_base += x[b] > 0;
    std::vector<std::int32_t> order(static_cast<std::size_t>(listed));
    std::int32_t base_at = 0, other_at = in_base;
    for (std::int32_t b = 0; b < buckets; ++b) {
        if (x[b] > 0) order[base_at++] = b;
        else if (y[b] > 0) order[other_at++] = b;
    }
    const std::span<std::int32_t> all(order);
    order_by_first(all.first(in_base), first_x);
    order_by_first(all.subspan(in_base), first_y);
    return order;
}

// The first position of each listed bucket of `s`, from the tally of its rows, where the score
// lists rows of their own categories among them.
void list_firsts(Side& s, const Tally& t, const Score& score) {
    s.first.clear();
    if (!score.categorical || !score.own_missing) return;
    s.first.reserve(s.order.size());
    for (const std::int32_t b : s.order) s.first.push_back(s.x[b] > 0 ? t.first_x[b] : t.first_y[b]);
}

// A side holding the rows of `t`, in the vectors `s` has (which serve again where `s` is reused).
void set_side(Side& s, const Tally& t, const Score& score) {
    s.n_x = t.n_x, s.n_y = t.n_y;
    s.x.assign(t.x.begin(), t.x.end()), s.y.assign(t.y.begin(), t.y.end());
    if (score.categorical) s.order = appearance_order(t.x, t.y, t.first_x, t.first_y);
    else s.order.clear();
    list_firsts(s, t, score);
}

Side side_of(const Tally& t, const Score& score) {
    Side s;
    set_side(s, t, score);
    return s;
}

// The right side of an `==` split: the node's rows but the left side's. It lists the node's buckets
// in the node's order (`node_order`, of which the first `node_in_base` are present in base rows),
// except those the left side holds (`touched`, the left side's listed buckets): only their counts
// and first positions can differ from the node's, and they are placed anew.
struct RightOrder {
    std::vector<char> touched;
    std::vector<std::int32_t> base, other;
};
Side right_side(const Tally& right, std::span<const std::int32_t> touched, std::span<const std::int32_t> node_order,
                std::size_t node_in_base, RightOrder& scratch) {
    Side s{right.n_x, right.n_y, right.x, right.y, {}, {}};
    if (touched.size() * 8 > node_order.size()) {
        s.order = appearance_order(right.x, right.y, right.first_x, right.first_y);
        return s;
    }
    scratch.touched.resize(right.x.size(), 0);
    scratch.base.clear(), scratch.other.clear();
    for (const std::int32_t b : touched) {
        scratch.touched[b] = 1;
        if (right.x[b] > 0) scratch.base.push_back(b);
        else if (right.y[b] > 0) scratch.other.push_back(b);
    }
    auto by = [](std::span<const std::int64_t> first) { return [first](auto a, auto b) { return first[a] < first[b]; }; };
    std::sort(scratch.base.begin(), scratch.base.end(), by(right.first_x));
    std::sort(scratch.other.begin(), scratch.other.end(), by(right.first_y));
    s.order.reserve(node_order.size());
    auto merge = [&](std::span<const std::int32_t> kept, const std::vector<std::int32_t>& moved,
                     std::span<const std::int64_t> first) {
        auto m = moved.begin();
        for (const std::int32_t b : kept) {
            if (scratch.touched[b]) continue;
            for (; m != moved.end() && first[*m] < first[b]; ++m) s.order.push_back(*m);
            s.order.push_back(b);
        }
        s.order.insert(s.order.end(), m, moved.end());
    };
    merge(node_order.first(node_in_base), scratch.base, right.first_x);
    merge(node_order.subspan(node_in_base), scratch.other, right.first_y);
    for (const std::int32_t b : touched) scratch.touched[b] = 0;
    return s;
}

// Counts a node's rows by group; `group_of(base, p)` gives the group of a row (-1: no split value).
template <class GroupOf>
void count_groups(const Node& node, const Score& score, GroupCounts& counts, GroupOf group_of) {
    counts.count(node.x_rows, score.x, true, [&](std::int64_t p) { return group_of(true, p); });
    counts.count(node.y_rows, score.y, false, [&](std::int64_t p) { return group_of(false, p); });
}

struct Row {
    double value;
    std::int64_t position;
    std::int32_t bucket;
    bool base;
};

}  // namespace

void node_membership(const Node& node, std::size_t x_size, std::size_t y_size, std::vector<char>& in_x,
                     std::vector<char>& in_y) {
    in_x.assign(x_size, 0);
    in_y.assign(y_size, 0);
    for (std::int64_t p : node.x_rows) in_x[p] = 1;
    for (std::int64_t p : node.y_rows) in_y[p] = 1;
}

namespace {

// Whether a node holds enough of the column's rows to take them in the order of its index.
bool walks_index(const Node& node, const Column& column) {
    return column.index && (node.x_rows.size() + node.y_rows.size()) * 16 >= column.index->ascending.size();
}

// The node's rows in each table as flags by row: the node's own where it holds them, else made in
// `own_x` / `own_y`.
std::pair<std::span<const char>, std::span<const char>> memberships(const Node& node, const Column& column,
                                                                   std::vector<char>& own_x, std::vector<char>& own_y) {
    if (node.in_x.size() == column.x.size() && node.in_y.size() == column.y.size()) return {node.in_x, node.in_y};
    node_membership(node, column.x.size(), column.y.size(), own_x, own_y);
    return {own_x, own_y};
}

// A node's rows with a value of the split column, ascending by value, and the rows without one; each
// row carries its code in `x_codes` / `y_codes`.
void ordered_rows(const Node& node, const Column& column, std::span<const std::int32_t> x_codes,
                  std::span<const std::int32_t> y_codes, std::vector<Row>& rows, std::vector<Row>& missing) {
    rows.reserve(node.x_rows.size() + node.y_rows.size());
    auto collect = [&](std::span<const std::int64_t> positions, std::span<const double> values,
                       std::span<const std::int32_t> codes, bool base) {
        for (std::int64_t p : positions) {
            Row r{values[p], p, codes[p], base};
            (std::isnan(r.value) ? missing : rows).push_back(r);
        }
    };
    if (walks_index(node, column)) {
        // The tree's order, narrowed to the node's rows.
        std::vector<char> own_x, own_y;
        const auto [in_x, in_y] = memberships(node, column, own_x, own_y);
        for (std::int64_t p : node.x_rows)
            if (std::isnan(column.x[p])) missing.push_back({column.x[p], p, x_codes[p], true});
        for (std::int64_t p : node.y_rows)
            if (std::isnan(column.y[p])) missing.push_back({column.y[p], p, y_codes[p], false});
        for (std::int64_t e : column.index->ascending) {
            if (e >= 0) {
                if (in_x[e]) rows.push_back({column.x[e], e, x_codes[e], true});
            } else {
                const std::int64_t p = -1 - e;
                if (in_y[p]) rows.push_back({column.y[p], p, y_codes[p], false});
            }
        }
    } else {
        collect(node.x_rows, column.x, x_codes, true);
        collect(node.y_rows, column.y, y_codes, false);
        std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.value < b.value; });
    }
}

// Positions of the candidates ascending by value. NaN candidates take no row: they come last on the
// way up (nothing joins the left side after the largest) and first on the way down, before any row
// joins the right side.
std::vector<std::size_t> ascending_candidates(std::span<const double> candidates) {
    std::vector<std::size_t> by_value(candidates.size());
    std::iota(by_value.begin(), by_value.end(), 0);
    auto key = [&](std::size_t i) {
        return std::isnan(candidates[i]) ? std::numeric_limits<double>::infinity() : candidates[i];
    };
    std::stable_sort(by_value.begin(), by_value.end(), [&](auto a, auto b) {
        if (std::isnan(candidates[a]) != std::isnan(candidates[b])) return std::isnan(candidates[b]);
        return key(a) < key(b);
    });
    return by_value;
}

// Both sides of every candidate, the left side gathered on the way up and the right side on the way
// down; `up(left, c)` adds the node's rows at or below c to `left`, `down(right, c)` the rows above
// c to `right` (which starts with the rows without a value), each once.
template <class Up, class Down>
std::vector<Split> swept(std::span<const double> candidates, const Score& score, const Tally& missing,
                         const Tally& all, Up up, Down down) {
    const std::vector<std::size_t> by_value = ascending_candidates(candidates);
    std::vector<Split> out(candidates.size());
    const Tally empty(score.buckets, score.categorical);
    Tally left = empty;
    for (std::size_t i : by_value) {
        const double c = candidates[i];
        if (std::isnan(c)) {
            out[i].left = side_of(empty, score);
            continue;
        }
        up(left, c);
        out[i].left = side_of(left, score);
    }
    Tally right = missing;
    for (auto it = by_value.rbegin(); it != by_value.rend(); ++it) {
        const std::size_t i = *it;
        const double c = candidates[i];
        if (std::isnan(c)) {
            out[i].right = side_of(all, score);
            continue;
        }
        down(right, c);
        out[i].right = side_of(right, score);
    }
    return out;
}

std::vector<Split> at_or_below(const Node& node, const Column& column, const Score& score,
                               std::span<const double> candidates) {
    // The rows counted by slot between consecutive candidates: slot s holds the values above the s
    // smallest candidates and at or below the next (s = the number of candidates below the value).
    std::vector<double> sorted;
    for (double c : candidates)
        if (!std::isnan(c)) sorted.push_back(c);
    std::sort(sorted.begin(), sorted.end());
    auto slot = [&](double v) {
        return static_cast<std::int32_t>(std::lower_bound(sorted.begin(), sorted.end(), v) - sorted.begin());
    };
    const auto slots = static_cast<std::int32_t>(sorted.size()) + 1;
    GroupCounts counts(slots, score.buckets, score.categorical);
    const ColumnIndex* index = column.index;
    // A row's slot is read from a table by its group of equal values when the table, made in one
    // pass over the groups (ascending, as the sorted candidates are), costs less than searching the
    // candidates row by row: up to some eight groups per row of the node.
    if (index && static_cast<std::size_t>(index->groups) <= 8 * (node.x_rows.size() + node.y_rows.size())) {
        // The groups above the k smallest candidates and at or below the next form one run.
        std::vector<std::int32_t> of_group(index->groups);
        const auto values = std::span<const double>(index->group_values).first(static_cast<std::size_t>(index->groups));
        auto from = of_group.begin();
        for (std::int32_t k = 0; k < slots; ++k) {
            const auto to = k + 1 < slots ? of_group.begin() + (std::upper_bound(values.begin(), values.end(), sorted[k]) - values.begin())
                                          : of_group.end();
            if (to > from) from = std::fill_n(from, to - from, k);
        }
        count_groups(node, score, counts, [&](bool base, std::int64_t p) {
            const std::int32_t g = (base ? index->x_group : index->y_group)[p];
            return g < 0 ? g : of_group[g];
        });
    } else {
        count_groups(node, score, counts, [&](bool base, std::int64_t p) {
            const double v = (base ? column.x : column.y)[p];
            return std::isnan(v) ? std::int32_t{-1} : slot(v);
        });
    }
    Tally all = counts.missing;
    for (std::int32_t g = 0; g < slots; ++g) counts.into(all, g);
    // A candidate's left side: the slots up to the first candidate equal to it.
    std::int32_t next = 0, remaining = slots;
    return swept(
        candidates, score, counts.missing, all,
        [&](Tally& left, double c) {
            for (const std::int32_t to = slot(c) + 1; next < to; ++next) counts.into(left, next);
        },
        [&](Tally& right, double c) {
            for (const std::int32_t to = slot(c) + 1; remaining > to;) counts.into(right, --remaining);
        });
}

// The key of a value among the groups of equal values: -0.0 and 0.0 are one value.
std::uint64_t value_key(double v) {
    if (v == 0.0) v = 0.0;
    std::uint64_t bits;
    static_assert(sizeof bits == sizeof v);
    __builtin_memcpy(&bits, &v, sizeof v);
    return bits;
}

// The group of candidate c among the index's groups, else among a node's own (-1: none).
std::int32_t group_of(const ColumnIndex* index, const std::unordered_map<std::uint64_t, std::int32_t>& own, double c) {
    if (std::isnan(c)) return -1;
    if (index) return index->group_of(c);
    auto it = own.find(value_key(c));
    return it == own.end() ? -1 : it->second;
}

// The sides of the `==` candidates, kept in order, or each handed to `sink` where given.
std::vector<Split> equal_to(const Node& node, const Column& column, const Score& score,
                            std::span<const double> candidates, const GroupedNode* grouped,
                            const SplitSink* sink = nullptr) {
    const std::int32_t buckets = score.buckets;
    const bool firsts = score.categorical;
    // A row's group of equal split values: its group in the tree's index, else its value's key (-1:
    // no value; no key is -1, the bits of a NaN).
    const ColumnIndex* index = column.index;
    auto group_of_row = [&](bool base, std::int64_t p) -> std::int64_t {
        if (index) return (base ? index->x_group : index->y_group)[p];
        const double v = (base ? column.x : column.y)[p];
        return std::isnan(v) ? -1 : static_cast<std::int64_t>(value_key(v));
    };
    // The candidates' groups, each counted in a slot of its own; the rows of every other group are
    // counted in the node's total only. So the counts grow with the candidates, not with the
    // node's groups.
    std::vector<std::int32_t> slot_of_candidate(candidates.size(), -1);
    std::vector<std::int32_t> slot_of_indexed(index ? index->groups : 0, -1);  // by the index's group
    std::unordered_map<std::int64_t, std::int32_t> slot_of_key;                 // by a value's key
    std::int32_t slots = 0;
    std::vector<std::int32_t> group_of_slot;  // by the index's group
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const double c = candidates[i];
        if (std::isnan(c)) continue;
        const std::int64_t g = index ? index->group_of(c) : static_cast<std::int64_t>(value_key(c));
        if (g == -1) continue;
        std::int32_t& slot = index ? slot_of_indexed[g] : slot_of_key.try_emplace(g, -1).first->second;
        if (slot < 0) {
            slot = slots++;
            if (index) group_of_slot.push_back(static_cast<std::int32_t>(g));
        }
        slot_of_candidate[i] = slot;
    }
    GroupCounts counts(slots, buckets, firsts);
    auto slot_of_row = [&](bool base, std::int64_t p) -> std::int32_t {
        const std::int64_t g = group_of_row(base, p);
        if (g == -1 || slots == 0) return -1;
        if (index) return slot_of_indexed[g];
        auto it = slot_of_key.find(g);
        return it == slot_of_key.end() ? -1 : it->second;
    };
    Tally total(buckets, firsts);
    if (grouped && index && !firsts) {
        // The rows of the candidates' groups alone; the node's totals come counted.
        std::vector<std::int64_t> x_rows, y_rows;
        auto take = [](std::vector<std::int64_t>& to, const std::vector<std::int64_t>& rows,
                       const std::vector<std::int64_t>& from, std::int32_t g) {
            to.insert(to.end(), rows.begin() + from[g], rows.begin() + from[g + 1]);
        };
        for (const std::int32_t g : group_of_slot)
            take(x_rows, grouped->x_rows, grouped->x_from, g), take(y_rows, grouped->y_rows, grouped->y_from, g);
        count_groups(Node{x_rows, y_rows}, score, counts, slot_of_row);
        total.n_x = grouped->n_x, total.n_y = grouped->n_y;
        total.x = grouped->x, total.y = grouped->y;
    } else {
        count_groups(node, score, counts, slot_of_row);
        // `counts.missing` holds every row outside the slots.
        total = counts.missing;
        for (std::int32_t g = 0; g < counts.groups(); ++g) counts.into(total, g);
    }
    // Per bucket and sample: the slot of the first position (-1: a row outside the slots) and the
    // first position outside that slot, for the right sides' first positions. Rows have distinct
    // positions, so both are read off the first positions of the slots and of the rows outside.
    struct Firsts {
        std::vector<std::int32_t> slot;
        std::vector<std::int64_t> second;
    };
    auto firsts_of = [&](bool base) {
        Firsts f{std::vector<std::int32_t>(buckets, -1), std::vector<std::int64_t>(buckets, kNever)};
        std::vector<std::int64_t> best = base ? counts.missing.first_x : counts.missing.first_y;
        const std::vector<std::int64_t>& cells = base ? counts.first_x : counts.first_y;
        for (std::int32_t s = 0; s < slots; ++s)
            for (std::int32_t b = 0; b < buckets; ++b) {
                const std::int64_t p = cells[static_cast<std::size_t>(s) * buckets + b];
                if (p < best[b]) {
                    f.second[b] = best[b], best[b] = p, f.slot[b] = s;
                } else if (p < f.second[b]) {
                    f.second[b] = p;
                }
            }
        return f;
    };
    std::optional<Firsts> fx, fy;
    if (firsts) fx = firsts_of(true), fy = firsts_of(false);
    // The first position of bucket b among the node's rows outside slot s (-1: no slot).
    auto without = [&](const Firsts& f, const std::vector<std::int64_t>& first, std::int32_t b, std::int32_t s) {
        return s >= 0 && f.slot[b] == s ? f.second[b] : first[b];
    };
    std::vector<Split> out(sink ? 0 : candidates.size());
    Split handed;  // the sides handed to the sink
    Tally left(buckets, firsts), right(buckets, firsts);
    std::vector<std::int32_t> node_order;
    std::size_t node_in_base = 0;
    RightOrder scratch;
    if (firsts) {
        node_order = appearance_order(total.x, total.y, total.first_x, total.first_y);
        node_in_base = static_cast<std::size_t>(std::ranges::count_if(total.x, [](std::int64_t c) { return c > 0; }));
    }
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const std::int32_t slot = slot_of_candidate[i];
        left.n_x = left.n_y = 0;
        std::ranges::fill(left.x, 0), std::ranges::fill(left.y, 0);
        std::ranges::fill(left.first_x, kNever), std::ranges::fill(left.first_y, kNever);
        if (slot >= 0) counts.into(left, slot);
        Split& at = sink ? handed : out[i];
        set_side(at.left, left, score);
        right.n_x = total.n_x - left.n_x;
        right.n_y = total.n_y - left.n_y;
        for (std::int32_t b = 0; b < buckets; ++b) {
            right.x[b] = total.x[b] - left.x[b];
            right.y[b] = total.y[b] - left.y[b];
            if (firsts) {
                right.first_x[b] = without(*fx, total.first_x, b, slot);
                right.first_y[b] = without(*fy, total.first_y, b, slot);
            }
        }
        if (firsts) {
            at.right = right_side(right, at.left.order, node_order, node_in_base, scratch);
            list_firsts(at.right, right, score);
        } else {
            set_side(at.right, right, score);
        }
        if (sink) (*sink)(i, at.left, at.right);
    }
    return out;
}

// --- Kolmogorov-Smirnov ------------------------------------------------------------------------

// A table of the node's ranks with no row counted.
KsTable emptied(const KsTable& all) {
    KsTable table = all;
    std::fill(table.x.begin(), table.x.end(), 0);
    std::fill(table.y.begin(), table.y.end(), 0);
    table.n_x = table.n_y = table.missing = table.left_out_x = 0;
    return table;
}

// The side of the node's rows counted in `in` (`inside`) or of the other rows (`!inside`).
KsSide ks_side(const KsTable& all, const KsTable& in, bool inside) {
    KsSide side;
    side.n_x = inside ? in.n_x : all.n_x - in.n_x;
    side.n_y = inside ? in.n_y : all.n_y - in.n_y;
    side.left_out_x = inside ? in.left_out_x : all.left_out_x - in.left_out_x;
    side.missing = (inside ? in.missing : all.missing - in.missing) > 0;
    if (side.n_x == 0 || side.n_y == 0) {
        side.d = std::numeric_limits<double>::quiet_NaN();
        return side;
    }
    const double n1 = static_cast<double>(side.n_x), n2 = static_cast<double>(side.n_y);
    std::int64_t c1 = 0, c2 = 0;
    double hi = -std::numeric_limits<double>::infinity(), lo = std::numeric_limits<double>::infinity();
    for (std::size_t r = 0; r < all.x.size(); ++r) {
        const std::int64_t a = inside ? in.x[r] : all.x[r] - in.x[r];
        const std::int64_t b = inside ? in.y[r] : all.y[r] - in.y[r];
        if (a == 0 && b == 0) continue;  // no value of the side: the functions do not change here
        c1 += a;
        c2 += b;
        const double diff = static_cast<double>(c1) / n1 - static_cast<double>(c2) / n2;
        hi = std::max(hi, diff);
        lo = std::min(lo, diff);
    }
    if (lo == std::numeric_limits<double>::infinity()) {
        // Only missing values: the test gives NaN whatever the statistic.
        side.d = std::numeric_limits<double>::quiet_NaN();
        return side;
    }
    const double min_s = std::clamp(-lo, 0.0, 1.0);
    side.d = min_s > hi ? min_s : hi;
    return side;
}

// The candidates of a node that holds enough of the column's rows to walk its index, and rows enough
// for threads: the rows between one candidate and the next (ascending) are counted apart, the long
// stretches in pieces, all on threads, then added up candidate after candidate. None where the
// counts would take more than a few megabytes.
std::optional<std::vector<KsSplit>> ks_at_or_below_indexed(const KsTable& all, const Node& node, const Column& column,
                                                           const Ranks& ranks, std::span<const double> candidates) {
    if (!walks_index(node, column) || node.x_rows.size() + node.y_rows.size() < (std::size_t{1} << 15))
        return std::nullopt;
    const std::span<const std::int64_t> ascending = column.index->ascending;
    const std::vector<std::size_t> order = ascending_candidates(candidates);
    std::size_t real = 0;  // the candidates that are numbers come first
    while (real < order.size() && !std::isnan(candidates[order[real]])) ++real;
    // Where each candidate's left side ends in the index (the index holds no row without a value).
    auto value_of = [&](std::int64_t e) { return e >= 0 ? column.x[e] : column.y[-1 - e]; };
    std::vector<std::size_t> end(real);
    for (std::size_t i = 0; i < real; ++i)
        end[i] = static_cast<std::size_t>(
            std::upper_bound(ascending.begin(), ascending.end(), candidates[order[i]],
                             [&](double c, std::int64_t e) { return c < value_of(e); }) -
            ascending.begin());
    // The stretches counted apart: [from, to) of the index, each before candidate `candidate`.
    struct Stretch {
        std::size_t candidate, from, to;
        std::vector<std::int64_t> x, y;
        std::int64_t n_x = 0, n_y = 0, missing = 0, left_out_x = 0;
    };
    std::vector<Stretch> stretches;
    for (std::size_t i = 0, from = 0; i < real; from = end[i++]) {
        const Pieces cut(end[i] - from, kPieceRows);
        for (std::size_t k = 0; k < cut.count; ++k)
            if (cut.to(k) > cut.from(k)) stretches.push_back({i, from + cut.from(k), from + cut.to(k), {}, {}});
    }
    const std::size_t width = all.x.size();
    if (stretches.size() * width > (std::size_t{1} << 19)) return std::nullopt;
    std::vector<char> own_x, own_y;
    const auto [in_x, in_y] = memberships(node, column, own_x, own_y);
    spread(stretches.size(), end.empty() ? 0 : end.back(), [&](std::size_t k) {
        Stretch& s = stretches[k];
        s.x.assign(width, 0), s.y.assign(width, 0);
        for (std::size_t at = s.from; at < s.to; ++at) {
            const std::int64_t e = ascending[at];
            const bool base = e >= 0;
            const std::int64_t p = base ? e : -1 - e;
            if (!(base ? in_x : in_y)[p]) continue;
            const std::int32_t l = all.local_of((base ? ranks.x : ranks.y)[p]);
            if (l == kLeftOut) {
                s.left_out_x += base;
                continue;
            }
            if (l < 0) ++s.missing;
            else ++(base ? s.x : s.y)[l];
            ++(base ? s.n_x : s.n_y);
        }
    });
    KsTable left = emptied(all);
    const KsTable none = left;
    std::vector<KsSplit> out(candidates.size());
    auto stretch = stretches.begin();
    for (std::size_t i = 0; i < order.size(); ++i) {
        for (; stretch != stretches.end() && stretch->candidate == i; ++stretch) {
            for (std::size_t r = 0; r < width; ++r) left.x[r] += stretch->x[r], left.y[r] += stretch->y[r];
            left.n_x += stretch->n_x, left.n_y += stretch->n_y, left.missing += stretch->missing;
            left.left_out_x += stretch->left_out_x;
        }
        const KsTable& in = i < real ? left : none;
        out[order[i]] = {ks_side(all, in, true), ks_side(all, in, false)};
    }
    return out;
}

std::vector<KsSplit> ks_at_or_below(const KsTable& all, const Node& node, const Column& column, const Ranks& ranks,
                                    std::span<const double> candidates) {
    if (auto counted = ks_at_or_below_indexed(all, node, column, ranks, candidates)) return std::move(*counted);
    std::vector<Row> rows, missing;
    ordered_rows(node, column, ranks.x, ranks.y, rows, missing);
    KsTable left = emptied(all);
    const KsTable none = left;
    std::vector<KsSplit> out(candidates.size());
    std::size_t next = 0;
    for (std::size_t i : ascending_candidates(candidates)) {
        const double c = candidates[i];
        const KsTable* in = &left;
        if (std::isnan(c)) {
            in = &none;
        } else {
            for (; next < rows.size() && rows[next].value <= c; ++next)
                left.add_local(all.local_of(rows[next].bucket), rows[next].base, 1);
        }
        out[i] = {ks_side(all, *in, true), ks_side(all, *in, false)};
    }
    return out;
}

// The `==` candidates of a split feature with the tree's groups, the rows counted at once in a table
// of every group by node rank: one pass over the rows, then each candidate's side read off its group.
std::vector<KsSplit> ks_equal_to_table(const Node& node, const Column& column, const Ranks& ranks,
                                       std::span<const double> candidates, const KsTable& all) {
    const ColumnIndex& index = *column.index;
    const auto groups = static_cast<std::size_t>(index.groups), width = all.x.size();
    std::vector<std::int32_t> cells(2 * groups * width, 0);  // base rows, then comparison rows
    std::vector<std::int64_t> n_x(groups, 0), n_y(groups, 0), missing(groups, 0), left_out_x(groups, 0);
    auto count = [&](std::span<const std::int64_t> positions, const std::vector<std::int32_t>& group_of,
                     std::span<const std::int32_t> rank_of, bool base) {
        std::int32_t* table = cells.data() + (base ? 0 : groups * width);
        std::vector<std::int64_t>& rows = base ? n_x : n_y;
        for (const std::int64_t p : positions) {
            const std::int32_t g = group_of[p];
            if (g < 0) continue;
            const std::int32_t l = all.local_of(rank_of[p]);
            if (l == kLeftOut) {
                left_out_x[g] += base;
                continue;
            }
            if (l < 0) ++missing[g];
            else ++table[static_cast<std::size_t>(g) * width + static_cast<std::size_t>(l)];
            ++rows[g];
        }
    };
    count(node.x_rows, index.x_group, ranks.x, true);
    count(node.y_rows, index.y_group, ranks.y, false);
    KsTable left = all;
    std::vector<KsSplit> out(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const std::int32_t g = std::isnan(candidates[i]) ? -1 : index.group_of(candidates[i]);
        const auto row = static_cast<std::size_t>(std::max(g, 0)) * width;
        for (std::size_t r = 0; r < width; ++r) {
            left.x[r] = g < 0 ? 0 : cells[row + r];
            left.y[r] = g < 0 ? 0 : cells[groups * width + row + r];
        }
        left.n_x = g < 0 ? 0 : n_x[g], left.n_y = g < 0 ? 0 : n_y[g], left.missing = g < 0 ? 0 : missing[g];
        left.left_out_x = g < 0 ? 0 : left_out_x[g];
        out[i] = {ks_side(all, left, true), ks_side(all, left, false)};
    }
    return out;
}

std::vector<KsSplit> ks_equal_to(const KsTable& all, const Node& node, const Column& column, const Ranks& ranks,
                                 std::span<const double> candidates, KsCounting counting) {
    // The table of every group by node rank where the tree has its groups and the table is no
    // larger than the node's rows (nor a few megabytes).
    if (counting == KsCounting::Fastest && column.index && column.index->groups <= 4096) {
        const std::size_t cells = static_cast<std::size_t>(column.index->groups) * all.x.size();
        if (cells <= std::min<std::size_t>(std::size_t{1} << 19, node.x_rows.size() + node.y_rows.size()))
            return ks_equal_to_table(node, column, ranks, candidates, all);
    }
    // The node's rows by group of equal split values: the tree's groups when it has few enough of
    // them, else the node's own.
    const ColumnIndex* index = column.index && column.index->groups <= 4096 ? column.index : nullptr;
    std::unordered_map<std::uint64_t, std::int32_t> own;
    struct Member {
        std::int32_t group, local;
        bool base;
    };
    std::vector<Member> members;
    members.reserve(node.x_rows.size() + node.y_rows.size());
    auto collect = [&](std::span<const std::int64_t> positions, std::span<const double> values,
                       std::span<const std::int32_t> rank_of, bool base, const std::vector<std::int32_t>* indexed) {
        for (std::int64_t p : positions) {
            std::int32_t g = -1;
            if (indexed) {
                g = (*indexed)[p];
            } else if (!std::isnan(values[p])) {
                g = own.try_emplace(value_key(values[p]), static_cast<std::int32_t>(own.size())).first->second;
            }
            if (g >= 0) members.push_back({g, all.local_of(rank_of[p]), base});
        }
    };
    collect(node.x_rows, column.x, ranks.x, true, index ? &index->x_group : nullptr);
    collect(node.y_rows, column.y, ranks.y, false, index ? &index->y_group : nullptr);
    const std::size_t groups = index ? static_cast<std::size_t>(index->groups) : own.size();
    // The members by group, in their order within each (a counting sort); group g's from start[g].
    std::vector<std::size_t> start(groups + 1, 0);
    for (const Member& m : members) ++start[static_cast<std::size_t>(m.group) + 1];
    for (std::size_t g = 0; g < groups; ++g) start[g + 1] += start[g];
    {
        std::vector<Member> by_group(members.size());
        std::vector<std::size_t> at(start.begin(), start.end() - 1);
        for (const Member& m : members) by_group[at[static_cast<std::size_t>(m.group)]++] = m;
        members.swap(by_group);
    }

    KsTable left = emptied(all);
    std::vector<KsSplit> out(candidates.size());
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        std::size_t from = 0, to = 0;
        if (const std::int32_t g = group_of(index, own, candidates[i]); g >= 0) from = start[g], to = start[g + 1];
        for (std::size_t k = from; k < to; ++k) left.add_local(members[k].local, members[k].base, 1);
        out[i] = {ks_side(all, left, true), ks_side(all, left, false)};
        for (std::size_t k = from; k < to; ++k) left.add_local(members[k].local, members[k].base, -1);
    }
    return out;
}

}  // namespace

namespace {

struct Keyed {
    std::uint64_t key;
    std::int64_t entry;
};

// Sorts by key: a radix sort, 11 bits a pass over the bits where the keys differ.
void sort_by_key(std::vector<Keyed>& a) {
    if (a.size() < 256) {
        std::sort(a.begin(), a.end(), [](const Keyed& l, const Keyed& r) { return l.key < r.key; });
        return;
    }
    std::uint64_t varying = 0;
    for (const Keyed& k : a) varying |= k.key ^ a[0].key;
    constexpr int kBits = 11;
    constexpr std::uint64_t kMask = (std::uint64_t{1} << kBits) - 1;
    std::vector<Keyed> b(a.size());
    std::vector<std::size_t> count(kMask + 1);
    for (int shift = 0; shift < 64; shift += kBits) {
        if (((varying >> shift) & kMask) == 0) continue;
        std::fill(count.begin(), count.end(), 0);
        for (const Keyed& k : a) ++count[(k.key >> shift) & kMask];
        std::size_t start = 0;
        for (std::size_t& c : count) start += std::exchange(c, start);
        for (const Keyed& k : a) b[count[(k.key >> shift) & kMask]++] = k;
        a.swap(b);
    }
}

}  // namespace

std::int32_t ColumnIndex::group_of(double v) const {
    auto it = std::lower_bound(group_values.begin(), group_values.end(), v);
    return it != group_values.end() && *it == v ? static_cast<std::int32_t>(it - group_values.begin()) : -1;
}

ColumnIndex column_index(std::span<const double> x, std::span<const double> y) {
    ColumnIndex out;
    out.x_group.assign(x.size(), -1);
    out.y_group.assign(y.size(), -1);
    // Whole numbers over a range not much wider than their count are sorted by counting.
    std::size_t present = 0;
    bool whole = true;
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (std::span<const double> values : {x, y}) {
        for (double v : values) {
            if (std::isnan(v)) continue;
            ++present;
            whole = whole && std::isfinite(v) && v == std::floor(v) && std::fabs(v) <= kExactDoubleLimit;
            lo = std::min(lo, v), hi = std::max(hi, v);
        }
    }
    out.ascending.resize(present);
    if (present > 0 && whole && hi - lo <= static_cast<double>(std::max<std::size_t>(4 * present, 65536))) {
        const auto width = static_cast<std::size_t>(hi - lo) + 1;
        std::vector<std::int64_t> start(width + 1, 0);
        for (std::span<const double> values : {x, y})
            for (double v : values)
                if (!std::isnan(v)) ++start[static_cast<std::size_t>(v - lo) + 1];
        std::vector<std::int32_t> group(width, -1);
        for (std::size_t k = 0; k < width; ++k) {
            if (start[k + 1] > 0) {
                const double v = lo + static_cast<double>(k);
                group[k] = out.groups++;
                out.group_values.push_back(v == 0.0 ? 0.0 : v);
            }
            start[k + 1] += start[k];
        }
        auto place = [&](std::span<const double> values, std::vector<std::int32_t>& groups, bool base) {
            for (std::size_t i = 0; i < values.size(); ++i) {
                if (std::isnan(values[i])) continue;
                const auto k = static_cast<std::size_t>(values[i] - lo);
                const auto p = static_cast<std::int64_t>(i);
                out.ascending[start[k]++] = base ? p : -1 - p;
                groups[i] = group[k];
            }
        };
        place(x, out.x_group, true);
        place(y, out.y_group, false);
        return out;
    }
    // Else a sort of keys that order as the values do: a whole number's distance from the smallest
    // (exact below 2**53), or a value's bits with the sign bit flipped and, for negative values, the
    // others too (-0.0 just before 0.0).
    const bool distance = whole && hi - lo < kExactDoubleLimit;
    auto key = [&](double v) {
        if (distance) return static_cast<std::uint64_t>(v - lo);
        std::uint64_t bits;
        __builtin_memcpy(&bits, &v, sizeof bits);
        return bits >> 63 ? ~bits : bits | (std::uint64_t{1} << 63);
    };
    auto value = [&](std::uint64_t k) {
        if (distance) return lo + static_cast<double>(k);
        const std::uint64_t bits = k >> 63 ? k & ~(std::uint64_t{1} << 63) : ~k;
        double v;
        __builtin_memcpy(&v, &bits, sizeof v);
        return v;
    };
    std::vector<Keyed> rows;
    rows.reserve(present);
    for (std::size_t i = 0; i < x.size(); ++i)
        if (!std::isnan(x[i])) rows.push_back({key(x[i]), static_cast<std::int64_t>(i)});
    for (std::size_t i = 0; i < y.size(); ++i)
        if (!std::isnan(y[i])) rows.push_back({key(y[i]), -1 - static_cast<std::int64_t>(i)});
    sort_by_key(rows);
    // Groups numbered by ascending value (-0.0 and 0.0 sort together and are one group).
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const double v = value(rows[r].key);
        const std::int64_t e = rows[r].entry;
        if (out.group_values.empty() || v != out.group_values.back()) {
            out.group_values.push_back(v == 0.0 ? 0.0 : v);
            ++out.groups;
        }
        (e >= 0 ? out.x_group[e] : out.y_group[-1 - e]) = out.groups - 1;
        out.ascending[r] = e;
    }
    return out;
}

std::optional<GroupedNode> grouped_node(const Node& node, const Column& column, const Score& score) {
    if (!column.index || score.categorical) return std::nullopt;
    const ColumnIndex& index = *column.index;
    const auto groups = static_cast<std::size_t>(index.groups);
    GroupedNode out;
    out.n_x = static_cast<std::int64_t>(node.x_rows.size()), out.n_y = static_cast<std::int64_t>(node.y_rows.size());
    out.x.assign(static_cast<std::size_t>(score.buckets), 0), out.y.assign(static_cast<std::size_t>(score.buckets), 0);
    // A counting sort by group, the rows ascending within each.
    auto group = [&](std::span<const std::int64_t> rows, const std::vector<std::int32_t>& group_of,
                     std::span<const std::int32_t> bucket_of, std::vector<std::int64_t>& from,
                     std::vector<std::int64_t>& sorted, std::vector<std::int64_t>& per_bucket) {
        from.assign(groups + 1, 0);
        for (const std::int64_t p : rows) {
            if (const std::int32_t g = group_of[p]; g >= 0) ++from[static_cast<std::size_t>(g) + 1];
            if (const std::int32_t b = bucket_of[p]; b >= 0) ++per_bucket[b];
        }
        for (std::size_t g = 0; g < groups; ++g) from[g + 1] += from[g];
        sorted.resize(static_cast<std::size_t>(from[groups]));
        std::vector<std::int64_t> at(from.begin(), from.end() - 1);
        for (const std::int64_t p : rows)
            if (const std::int32_t g = group_of[p]; g >= 0) sorted[static_cast<std::size_t>(at[g]++)] = p;
    };
    group(node.x_rows, index.x_group, score.x, out.x_from, out.x_rows, out.x);
    group(node.y_rows, index.y_group, score.y, out.y_from, out.y_rows, out.y);
    return out;
}

std::vector<Split> count_splits(const Node& node, const Column& column, const Score& score, Rule rule,
                                std::span<const double> candidates, const GroupedNode* grouped) {
    return rule == Rule::AtOrBelow ? at_or_below(node, column, score, candidates)
                                   : equal_to(node, column, score, candidates, grouped);
}

void visit_splits(const Node& node, const Column& column, const Score& score, Rule rule,
                  std::span<const double> candidates, const GroupedNode* grouped, const SplitSink& sink) {
    if (rule == Rule::Equal) {
        equal_to(node, column, score, candidates, grouped, &sink);
        return;
    }
    const std::vector<Split> splits = at_or_below(node, column, score, candidates);
    for (std::size_t i = 0; i < splits.size(); ++i) sink(i, splits[i].left, splits[i].right);
}

Side node_side(const Node& node, const Score& score) {
    // Pieces of each sample's rows counted on threads, then summed (the first positions: their
    // smallest) in one tally.
    struct Piece {
        std::span<const std::int64_t> rows;
        bool base;
    };
    std::vector<Piece> pieces;
    for (bool base : {true, false}) {
        const std::span<const std::int64_t> rows = base ? node.x_rows : node.y_rows;
        const Pieces cut(rows.size(), kPieceRows);
        for (std::size_t k = 0; k < cut.count; ++k) pieces.push_back({rows.subspan(cut.from(k), cut.to(k) - cut.from(k)), base});
    }
    std::vector<std::optional<GroupCounts>> counts(pieces.size());
    spread(pieces.size(), node.x_rows.size() + node.y_rows.size(), [&](std::size_t k) {
        counts[k].emplace(1, score.buckets, score.categorical);
        counts[k]->count(pieces[k].rows, pieces[k].base ? score.x : score.y, pieces[k].base,
                         [](std::int64_t) { return std::int32_t{0}; });
    });
    Tally side(score.buckets, score.categorical);
    for (const auto& c : counts) c->into(side, 0);
    return side_of(side, score);
}

void side_shares(const Side& side, const Score& score, bool base, std::vector<double>& out) {
    const std::int64_t n = base ? side.n_x : side.n_y;
    const std::vector<std::int64_t>& counts = base ? side.x : side.y;
    out.clear();
    if (n == 0) return;
    const auto d = static_cast<double>(n);
    if (score.categorical) {
        out.reserve(side.order.size());
        for (std::int32_t b : side.order) out.push_back(static_cast<double>(counts[b]) / d);
    } else {
        out.reserve(counts.size());
        for (std::int64_t c : counts) out.push_back(static_cast<double>(c) / d);
    }
}

void side_shares(const Side& side, const Score& score, bool base, std::span<const std::int64_t> own_x,
                 std::span<const std::int64_t> own_y, std::vector<double>& out) {
    if (!score.categorical || !score.own_missing || (own_x.empty() && own_y.empty()))
        return side_shares(side, score, base, out);
    const std::int64_t n = base ? side.n_x : side.n_y;
    const std::vector<std::int64_t>& counts = base ? side.x : side.y;
    out.clear();
    if (n == 0) return;
    const auto d = static_cast<double>(n);
    out.reserve(side.order.size() + own_x.size() + own_y.size());
    // The buckets first met in the base rows come first (those with base rows), then the others;
    // each part takes its sample's own rows in by position.
    std::size_t k = 0;
    auto part = [&](std::span<const std::int64_t> own, bool in_base) {
        auto o = own.begin();
        for (; k < side.order.size() && (side.x[side.order[k]] > 0) == in_base; ++k) {
            for (; o != own.end() && *o < side.first[k]; ++o) out.push_back(0.0);
            out.push_back(static_cast<double>(counts[side.order[k]]) / d);
        }
        out.insert(out.end(), static_cast<std::size_t>(own.end() - o), 0.0);
    };
    part(own_x, true);
    part(own_y, false);
}

std::vector<double> side_shares(const Side& side, const Score& score, bool base) {
    std::vector<double> out;
    side_shares(side, score, base, out);
    return out;
}

void psi_terms(std::span<const double> expected, std::span<const double> actual, std::vector<double>& ratios,
               std::vector<double>& differences) {
    for (std::size_t i = 0; i < expected.size(); ++i) {
        double e = expected[i], a = actual[i];
        if (a == 0) a = 0.0001;
        if (e == 0) e = 0.0001;
        const double difference = e - a;
        if (difference != 0.0) ratios.push_back(e / a);
        differences.push_back(difference);
    }
}

double psi_finish(std::span<const double> differences, std::span<const double> logs) {
    thread_local std::vector<double> terms;  // reused: a tree measures many sides
    terms.resize(differences.size());
    std::size_t k = 0;
    for (std::size_t i = 0; i < terms.size(); ++i) terms[i] = differences[i] != 0.0 ? differences[i] * logs[k++] : 0.0;
    return pairwise_sum(terms);
}

double jensen_shannon(std::span<const double> p, std::span<const double> q) {
    const double sp = pairwise_sum(p), sq = pairwise_sum(q);
    const std::size_t n = p.size();
    thread_local std::vector<double> pn, qn, left, right;  // reused: a tree measures many sides
    pn.resize(n), qn.resize(n), left.resize(n), right.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        pn[i] = p[i] / sp;
        qn[i] = q[i] / sq;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const double m = (pn[i] + qn[i]) / 2.0;
        left[i] = concept_distance::rel_entr(pn[i], m);
        right[i] = concept_distance::rel_entr(qn[i], m);
    }
    const double js = pairwise_sum(left) + pairwise_sum(right);
    // The two divergences are never negative: a sum that rounds below zero is 0 (NaN stays NaN).
    return std::sqrt((js < 0.0 ? 0.0 : js) / 2.0);
}

KsTable::KsTable(const Node& node, const Ranks& ranks) : local(ranks.count, 0) {
    // The rows counted by rank of the tree (`local` holds the base counts meanwhile), then the
    // ranks the node holds numbered in ascending order with their counts.
    std::vector<std::int32_t> by_rank_y(static_cast<std::size_t>(ranks.count), 0);
    std::int64_t left_out_y = 0;
    for (std::int64_t p : node.x_rows)
        if (const std::int32_t r = ranks.x[p]; r >= 0) ++local[r];
        else ++(r == kLeftOut ? left_out_x : missing);
    for (std::int64_t p : node.y_rows)
        if (const std::int32_t r = ranks.y[p]; r >= 0) ++by_rank_y[r];
        else ++(r == kLeftOut ? left_out_y : missing);
    std::int32_t size = 0;
    for (std::size_t r = 0; r < local.size(); ++r) {
        if (local[r] == 0 && by_rank_y[r] == 0) {
            local[r] = -1;
            continue;
        }
        x.push_back(local[r]), y.push_back(by_rank_y[r]);
        local[r] = size++;
    }
    n_x = static_cast<std::int64_t>(node.x_rows.size()) - left_out_x;
    n_y = static_cast<std::int64_t>(node.y_rows.size()) - left_out_y;
}

std::vector<KsSplit> ks_splits(const KsTable& all, const Node& node, const Column& column, const Ranks& ranks, Rule rule,
                               std::span<const double> candidates, KsCounting counting) {
    return rule == Rule::AtOrBelow ? ks_at_or_below(all, node, column, ranks, candidates)
                                   : ks_equal_to(all, node, column, ranks, candidates, counting);
}

std::vector<KsSplit> ks_splits(const Node& node, const Column& column, const Ranks& ranks, Rule rule,
                               std::span<const double> candidates, KsCounting counting) {
    return ks_splits(KsTable(node, ranks), node, column, ranks, rule, candidates, counting);
}

KsSide ks_node(const Node& node, const Ranks& ranks) { return ks_node(KsTable(node, ranks)); }

KsSide ks_node(const KsTable& all) { return ks_side(all, all, true); }

}  // namespace orva::kernels::drift_split
