// Leaf location: closed boxes, ties (table cells own their lower edge, a descent
// sends a midpoint to the lower child), the box each path tests, and points that
// have no leaf.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "test_eval_trees.hpp"

namespace {

using namespace qf_test;

// [0, 1] split once: leaves [0, 0.5] and [0.5, 1].
Built<double, 1, 1> halves(bool table, std::uint64_t grid = 1) {
  TreeSpec<double, 1> spec;
  spec.lo = {0};
  spec.hi = {1};
  spec.grid = {grid};
  spec.max_depth = 1;
  spec.tables = table;
  return build<double, 1, 1>(spec);
}

// The leaf that every path uses for x, as the leaf index whose values they return.
std::uint32_t leaf_of_every_path(const Built<double, 1, 1>& b, double x) {
  const auto& tree = b.tree();
  const std::uint32_t e = tree.find_leaf(&x);
  const double expected = e == tree.leaf_count() ? std::nan("") : tree.leaves[e].eval(&x)[0];
  std::vector<double> xs(40, x), ys(40);
  b.impl->batch(xs.data(), ys.data(), xs.size());
  for (double v : ys)
    EXPECT_TRUE(same_bits(v, expected) || (std::isnan(v) && std::isnan(expected)));
  b.impl->sorted(xs.data(), ys.data(), xs.size());
  for (double v : ys)
    EXPECT_TRUE(same_bits(v, expected) || (std::isnan(v) && std::isnan(expected)));
  return e;
}

TEST(FindLeaf, TableSendsASharedBoundaryUpDescentSendsItDown) {
  EXPECT_EQ(leaf_of_every_path(halves(true), 0.5), 1u);       // fast path, table
  EXPECT_EQ(leaf_of_every_path(halves(false), 0.5), 0u);      // descent
  EXPECT_EQ(leaf_of_every_path(halves(true, 2), 0.25), 1u);   // general path, table
  EXPECT_EQ(leaf_of_every_path(halves(false, 2), 0.25), 0u);  // general path, descent
  EXPECT_EQ(leaf_of_every_path(halves(true, 2), 0.5), 2u);    // grid boundary: upper cell
}

TEST(FindLeaf, CornersAreInsideTheNextValueOutIsNot) {
  for (bool table : {true, false}) {
    for (std::uint64_t grid : {1, 3}) {
      const auto b = halves(table, grid);
      const std::uint32_t none = b.tree().leaf_count();
      EXPECT_EQ(leaf_of_every_path(b, 0.0), 0u);
      EXPECT_EQ(leaf_of_every_path(b, 1.0), none - 1);
      EXPECT_EQ(leaf_of_every_path(b, std::nextafter(0.0, -1.0)), none);
      EXPECT_EQ(leaf_of_every_path(b, std::nextafter(1.0, 2.0)), none);
      for (double bad : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
        EXPECT_EQ(b.tree().find_leaf(&bad), none);
        double y = 0;
        b.impl->eval(&bad, &y);
        EXPECT_TRUE(same_bits(y, quillfern::quiet_nan<double>()));
      }
    }
  }
}

// 2-D: a point on an axis of the domain's upper corner, and on the boundary between
// two subtrees side by side (the domain twice as wide in x), goes to the upper cell.
TEST(FindLeaf, TwoInputsUpperCornerAndGridBoundary) {
  for (bool table : {true, false}) {
    TreeSpec<float, 2> spec;
    spec.lo = {0, 0};
    spec.hi = {2, 1};
    spec.grid = {2, 1};
    spec.max_depth = 2;
    spec.split_chance = 1.0;
    spec.tables = table;
    const auto b = build<float, 2, 2>(spec);
    const auto& tree = b.tree();
    ASSERT_EQ(tree.subtrees[0].nodes.size(), 21u);  // split twice everywhere: 16 leaves
    const std::uint32_t leaves_left = 16;
    const float on_boundary[2] = {1.0f, 0.3f};
    EXPECT_GE(tree.find_leaf(on_boundary), leaves_left);
    const float corner[2] = {2.0f, 1.0f};
    const std::uint32_t e = tree.find_leaf(corner);
    ASSERT_LT(e, tree.leaf_count());
    EXPECT_EQ(b.leaf_boxes[e].hi[0], 2.0f);
    EXPECT_EQ(b.leaf_boxes[e].hi[1], 1.0f);
    float y[2];
    const float just_out[2] = {1.0f, std::nextafter(1.0f, 2.0f)};
    b.impl->eval(just_out, y);
    EXPECT_TRUE(std::isnan(y[0]) && std::isnan(y[1]));
  }
}

// The fast path tests the single subtree's own box, the general path the domain; the
// two can differ in the last bits. Sorted evaluation ends at the first point above the
// domain even where the subtree's box reaches further.
TEST(FindLeaf, FastPathTestsTheSubtreeBox) {
  auto b = halves(true);
  auto& tree = b.impl->tree;
  const double sub_lo = std::nextafter(0.0, 1.0), sub_hi = std::nextafter(1.0, 2.0);
  tree.subtrees[0].lo[0] = sub_lo;
  tree.subtrees[0].hi[0] = sub_hi;
  const std::uint32_t none = tree.leaf_count();
  double x = 0.0;
  EXPECT_EQ(tree.find_leaf(&x), none);  // inside the domain, below the subtree
  x = sub_hi;
  EXPECT_EQ(tree.find_leaf(&x), 1u);  // above the domain, inside the subtree
  double y_batch[40], xs[40];
  for (double& v : xs) v = sub_hi;
  b.impl->batch(xs, y_batch, 40);
  EXPECT_FALSE(std::isnan(y_batch[39]));
  double y_sorted;
  b.impl->sorted(&x, &y_sorted, 1);
  EXPECT_TRUE(same_bits(y_sorted, quillfern::quiet_nan<double>()));

  // General path: a point inside the domain but just outside its subtree's box
  // (rounding of the grid) is still served by the boundary leaf.
  auto g = halves(true, 2);
  g.impl->tree.subtrees[0].lo[0] = sub_lo;
  x = 0.0;
  EXPECT_EQ(g.tree().find_leaf(&x), 0u);
}

TEST(FindLeaf, TreeWithoutSubtreesHasNoLeafAnywhere) {
  for (double lo : {1.0, std::nan("")}) {
    const auto b = build_empty<double, 2, 1>(lo, 0.0);
    for (double x0 : {0.5, 1.0, std::nan("")}) {
      const double p[2] = {x0, 0.5};
      EXPECT_EQ(b.tree().find_leaf(p), 0u);
    }
  }
  const double big = std::numeric_limits<double>::max();
  const auto wide = build_empty<double, 1, 3>(-big, big);  // width overflows
  const double x = 0.0;
  EXPECT_EQ(wide.tree().find_leaf(&x), 0u);
}

// quillfern_eval may write its outputs over its input point.
TEST(PointEval, OutputsMayOverlapTheInput) {
  TreeSpec<double, 3> spec = unit_spec<double, 3>(2);
  spec.max_depth = 1;
  quillfern_handle_t* h = to_handle(build<double, 3, 3>(spec).impl);
  double p[3] = {0.1, 0.3, 0.7};
  double expected[3];
  quillfern_eval(h, p, expected);
  quillfern_eval(h, p, p);
  for (int o = 0; o < 3; ++o) EXPECT_TRUE(same_bits(p[o], expected[o]));
  quillfern_free(h);
}

}  // namespace
