// The evaluator object: memory figure, statistics report and the rejected shapes.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "fit/build_tree.hpp"
#include "test_eval_trees.hpp"

namespace {

using namespace qf_test;

// A typed fixture run once per shape in qf_shapes::AllShapes.
template <class S>
class EvalObject : public ::testing::Test {};

using AllShapes = qf_shapes::AllShapes;
TYPED_TEST_SUITE(EvalObject, AllShapes);

// Bytes charged per tree, per subtree and per leaf, by shape.
struct Charges {
  // Byte charges added to the memory figure: once per tree, once per subtree and once per leaf
  // slot.
  std::uint64_t tree, subtree, leaf;
};
// Tables are indexed by I - 1 (and O - 1 for leaves), and sizeof(T) picks the double or the float
// tables. For example, double with 2 inputs and 3 outputs gives a tree of 160, a subtree of 136
// and a leaf of 1232.
template <class T, std::size_t I, std::size_t O>
Charges charges() {
  constexpr std::uint64_t d_tree[] = {128, 160, 192}, d_sub[] = {112, 136, 160};
  constexpr std::uint64_t f_tree[] = {120, 136, 160}, f_sub[] = {104, 112, 128};
  constexpr std::uint64_t d_leaf[3][3] = {{80, 160, 208}, {448, 848, 1232}, {2816, 5568, 8304}};
  constexpr std::uint64_t f_leaf[3][3] = {{40, 80, 112}, {240, 432, 640}, {1424, 2784, 4160}};
  if (sizeof(T) == 8) return {d_tree[I - 1], d_sub[I - 1], d_leaf[I - 1][O - 1]};
  return {f_tree[I - 1], f_sub[I - 1], f_leaf[I - 1][O - 1]};
}

// B + capacity of the leaf store x leaf size + sum over subtrees of (S + 8 x nodes).
TYPED_TEST(EvalObject, MemoryUsageFollowsTheFormula) {
  using T = typename TypeParam::Value;
  constexpr std::size_t I = TypeParam::in, O = TypeParam::out;
  const Charges c = charges<T, I, O>();
  auto spec = unit_spec<T, I>(2);
  spec.max_depth = 2;
  auto built = build<T, I, O>(spec);
  auto& tree = built.impl->tree;
  // Reserving past the size makes capacity exceed size, which shows that leaves are charged by
  // capacity.
  tree.leaves.reserve(tree.leaves.size() + 3);
  std::uint64_t expected = c.tree + c.leaf * tree.leaves.capacity();
  for (const auto& s : tree.subtrees) expected += c.subtree + 8 * s.nodes.size();
  EXPECT_EQ(built.impl->memory_usage(), expected);

  // Passing lo = 1 and hi = 0 builds a tree without subtrees, so only the tree charge and the 5
  // reserved leaf slots count.
  auto empty = build_empty<T, I, O>(T(1), T(0));
  empty.impl->tree.leaves.reserve(5);
  EXPECT_EQ(empty.impl->memory_usage(), c.tree + 5 * c.leaf);
}

template <class Impl>
std::string report_of(const Impl& impl) {
  std::ostringstream captured;
  std::streambuf* old = std::cout.rdbuf(captured.rdbuf());
  impl.print_stats();
  std::cout.rdbuf(old);
  return captured.str();
}

TEST(PrintStats, RootLeafIsDescentOnly) {
  auto spec = unit_spec<double, 1>();
  spec.max_depth = 0;
  auto b = build<double, 1, 1>(spec);
  // Capacity 1 pins the memory line: 128 + 80 + 112 + 8 = 328 bytes, and 328 / 1048576 =
  // 0.000312805 MiB.
  ASSERT_EQ(b.tree().leaves.capacity(), 1u);
  const std::string expected =
      "Quillfern function mapping 1 to 1\n"
      "Tree represented by 1 nodes, of which 1 are leaves\n"
      "Nodes are distributed across 1 subtrees at an initial depth of 0 with a maximum subtree "
      "depth of 0\n"
      "Total function evaluations required for fit: 14\n"
      "Total time to create tree: 0 milliseconds\n"
      "Approximate memory usage of tree: 0.000312805 MiB\n"
      "Leaf table: descent-only\n";
  EXPECT_EQ(report_of(*b.impl), expected);
  // A second call must print the same text.
  EXPECT_EQ(report_of(*b.impl), expected);  // the report changes nothing
}

// Depth 3 with certain splits gives 15 nodes and 8 leaves. With capacity 16, memory is 128 + 16 ×
// 80 + 112 + 15 × 8 = 1640 bytes, or 0.00156403 MiB. The 8-entry table is 32 bytes, 0.03125 KiB.
// build_ms is fixed so the time line is known in advance.
TEST(PrintStats, LiveTable) {
  auto spec = unit_spec<double, 1>();
  spec.max_depth = 3;
  spec.split_chance = 1.0;
  auto b = build<double, 1, 1>(spec);
  b.impl->tree.leaves.reserve(16);
  b.impl->tree.build_ms = 17;
  EXPECT_EQ(report_of(*b.impl),
            "Quillfern function mapping 1 to 1\n"
            "Tree represented by 15 nodes, of which 8 are leaves\n"
            "Nodes are distributed across 1 subtrees at an initial depth of 0 with a maximum "
            "subtree depth of 3\n"
            "Total function evaluations required for fit: 112\n"
            "Total time to create tree: 17 milliseconds\n"
            "Approximate memory usage of tree: 0.00156403 MiB\n"
            "Leaf table: live (8 entries, 0.03125 KiB)\n");
}

// One subtree without a table makes the whole report descent-only.
TEST(PrintStats, OneDescendingSubtreeMakesItDescentOnly) {
  // A grid of 2 gives two subtrees, and clearing the second one's table is enough to make the
  // report descent-only. The float 2-to-3 charges give 136 + 10 × 640 + 2 × 112 + 10 × 8 = 6840
  // bytes.
  auto spec = unit_spec<float, 2>(2);
  spec.max_depth = 1;
  auto b = build<float, 2, 3>(spec);
  auto& tree = b.impl->tree;
  tree.subtrees[1].leaf_table.clear();
  tree.leaves.reserve(10);
  EXPECT_EQ(report_of(*b.impl),
            "Quillfern function mapping 2 to 3\n"
            "Tree represented by 10 nodes, of which 8 are leaves\n"
            "Nodes are distributed across 2 subtrees at an initial depth of 0 with a maximum "
            "subtree depth of 1\n"
            "Total function evaluations required for fit: 539\n"
            "Total time to create tree: 0 milliseconds\n"
            "Approximate memory usage of tree: 0.00652313 MiB\n"
            "Leaf table: descent-only\n");
}

// A 3-D fit of a constant over the unit cube with one forced level: eight leaves under
// one root, a live table of eight entries.
TEST(PrintStats, ThreeInputFit) {
  // This calls fill_tree directly on a bare Impl. min_uniform_depth = 1 forces one split of the
  // cube into 8 leaves, which comes to 192 + 8 × 2816 + 160 + 9 × 8 = 22952 bytes.
  Impl<double, 3, 1> impl;
  quillfern::FitOptions options;
  options.min_uniform_depth = 1;
  const double lo[3] = {0, 0, 0}, hi[3] = {1, 1, 1};
  const quillfern::FitArgs<double> args{
      [](const double*, double* y, void*) { y[0] = 2; }, nullptr, lo, hi, 1e-6, &options};
  quillfern::fill_tree(impl.tree, args);
  impl.tree.build_ms = 3;
  EXPECT_EQ(report_of(impl),
            "Quillfern function mapping 3 to 1\n"
            "Tree represented by 9 nodes, of which 8 are leaves\n"
            "Nodes are distributed across 1 subtrees at an initial depth of 0 with a maximum "
            "subtree depth of 1\n"
            "Total function evaluations required for fit: 3430\n"
            "Total time to create tree: 3 milliseconds\n"
            "Approximate memory usage of tree: 0.0218887 MiB\n"
            "Leaf table: live (8 entries, 0.03125 KiB)\n");
}

TEST(PrintStats, TreeWithoutSubtrees) {
  // With no subtrees and no leaf capacity, only the double 2-input tree charge of 160 bytes
  // remains.
  auto b = build_empty<double, 2, 1>(1.0, 0.0);
  EXPECT_EQ(report_of(*b.impl),
            "Quillfern function mapping 2 to 1\n"
            "Tree represented by 0 nodes, of which 0 are leaves\n"
            "Nodes are distributed across 0 subtrees at an initial depth of 0 with a maximum "
            "subtree depth of 0\n"
            "Total function evaluations required for fit: 49\n"
            "Total time to create tree: 0 milliseconds\n"
            "Approximate memory usage of tree: 0.000152588 MiB\n"
            "Leaf table: descent-only\n");
}

// sorted on 2-D and 3-D handles and transposed on one-output handles only set the
// text (the double entries' names for both value types) and write nothing, also for
// n = 0.
TYPED_TEST(EvalObject, UnsupportedShapesOnlySetTheText) {
  using T = typename TypeParam::Value;
  constexpr std::size_t I = TypeParam::in, O = TypeParam::out;
  auto spec = unit_spec<T, I>();
  spec.max_depth = 1;
  quillfern_handle_t* h = to_handle(build<T, I, O>(spec).impl);
  constexpr bool is_double = std::is_same_v<T, double>;
  for (std::size_t n : {0, 3, 40}) {
    // The outputs start at -7 so that any write shows. All three ys entries point at the same y.
    std::vector<T> x(40 * I, T(0.25)), y(40 * O, T(-7));
    T* ys[3] = {y.data(), y.data(), y.data()};
    if constexpr (is_double) {
      quillfern_sorted(h, x.data(), y.data(), n);
    } else {
      quillfernf_sorted(h, x.data(), y.data(), n);
    }
    // The text is read right after each call. A supported call leaves it empty, and the float
    // entries report the double entries' names.
    const std::string sorted_text = quillfern_last_error();
    if constexpr (is_double) {
      quillfern_transposed(h, x.data(), ys, n);
    } else {
      quillfernf_transposed(h, x.data(), ys, n);
    }
    const std::string transposed_text = quillfern_last_error();
    EXPECT_EQ(sorted_text, I == 1 ? "" : "quillfern_sorted: only input_dim == 1 is supported");
    EXPECT_EQ(transposed_text,
              O > 1 ? "" : "quillfern_transposed: only output_dim > 1 is supported");
    // Untouched outputs are only required when both calls are rejected (several inputs and one
    // output) or when n is 0, because a supported call writes its results.
    if ((I > 1 && O == 1) || n == 0) {
      for (T v : y) ASSERT_EQ(v, T(-7));
    }
  }
  quillfern_free(h);
}

}  // namespace
