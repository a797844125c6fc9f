// Subtree refinement: levels, forced splits, the depth limit, the memory budget, node
// numbering and the leaf table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "fit/build_subtree.hpp"
#include "fit/fit_exceptions.hpp"
#include "numeric.hpp"
#include "test_fit_support.hpp"

namespace {

using namespace quillfern;
using fit_test::Recorder;

template <class T, std::size_t In, std::size_t Out>
struct SubtreeRun {
  Subtree<T, In> subtree;
  std::vector<Leaf<T, In, Out>> leaves;
  Recorder<T> recorder;
  FitConfig config;
  Panel<T, In> cell;

  explicit SubtreeRun(std::function<void(const T*, T*)> f) {
    recorder.in_dim = In;
    recorder.value = std::move(f);
    config.input_dim = In;
    config.output_dim = Out;
    config.tol = 1e-6;
    config.max_memory_mib = 0;
    for (std::size_t d = 0; d < In; ++d) {
      cell.center[d] = T(0.5);
      cell.half[d] = T(0.5);
    }
  }
  void build() { build_subtree<T, In, Out>(subtree, config, cell, leaves, recorder.ref()); }
};

// The leaf box that a leaf's coordinate map encodes.
template <class T, std::size_t In, std::size_t Out>
void expect_leaf_box(const Leaf<T, In, Out>& leaf, const T* lo, const T* hi) {
  for (std::size_t d = 0; d < In; ++d) {
    EXPECT_EQ(leaf.offset[d], hi[d] + lo[d]);
    EXPECT_EQ(leaf.scale[d], T(1) / (hi[d] - lo[d]));
  }
}

// Walks the nodes from the root with the halved boxes in child order and checks every
// leaf against its box; returns the number of leaf nodes.
template <class T, std::size_t In, std::size_t Out>
std::size_t check_structure(const Subtree<T, In>& s, const std::vector<Leaf<T, In, Out>>& leaves,
                            std::uint32_t k, const T* lo, const T* hi) {
  const Node& node = s.nodes.at(k);
  if (node.first_child == kNone) {
    EXPECT_NE(node.leaf_index, kNone);
    expect_leaf_box(leaves.at(node.leaf_index), lo, hi);
    return 1;
  }
  EXPECT_EQ(node.leaf_index, kNone);
  std::size_t count = 0;
  for (std::uint32_t i = 0; i < (1u << In); ++i) {
    T clo[In], chi[In];
    for (std::size_t d = 0; d < In; ++d) {
      const T mid = (lo[d] + hi[d]) * T(0.5);
      clo[d] = (i >> d) & 1u ? mid : lo[d];
      chi[d] = (i >> d) & 1u ? hi[d] : mid;
    }
    count += check_structure<T, In, Out>(s, leaves, node.first_child + i, clo, chi);
  }
  return count;
}

TEST(BuildSubtree, MaxDepthZeroAcceptedOrBestEffort) {
  SubtreeRun<double, 2, 1> accepted([](const double* x, double* y) { y[0] = x[0] + x[1]; });
  accepted.config.max_depth = 0;
  accepted.build();
  ASSERT_EQ(accepted.subtree.nodes.size(), 1u);
  EXPECT_EQ(accepted.subtree.nodes[0].first_child, kNone);
  EXPECT_EQ(accepted.subtree.nodes[0].leaf_index, 0u);
  EXPECT_EQ(accepted.subtree.depth_reached, 0u);
  EXPECT_TRUE(accepted.subtree.leaf_table.empty());
  EXPECT_EQ(accepted.subtree.table_depth, 0u);
  EXPECT_EQ(accepted.subtree.table_scale[1], 0.0);
  EXPECT_TRUE(accepted.subtree.best_effort_panels.empty());

  SubtreeRun<float, 2, 1> rejected([](const float* x, float* y) { y[0] = x[0] < 0.3f ? 0 : 1; });
  rejected.config.max_depth = 0;
  rejected.cell.center[0] = 0.1f;  // box [-0.4, 0.6] x [0, 1]
  rejected.build();
  ASSERT_EQ(rejected.subtree.nodes.size(), 1u);
  EXPECT_EQ(rejected.subtree.nodes[0].leaf_index, 0u);
  ASSERT_EQ(rejected.subtree.best_effort_panels.size(), 1u);
  const MaxDepthPanel& panel = rejected.subtree.best_effort_panels[0];
  EXPECT_EQ(panel.depth, 0u);
  EXPECT_EQ(panel.lo, (std::vector<double>{double(0.1f - 0.5f), 0.0}));
  EXPECT_EQ(panel.hi, (std::vector<double>{double(0.1f + 0.5f), 1.0}));
  // 49 + 64 calls for the panel, 49 more for its best-effort leaf.
  EXPECT_EQ(rejected.recorder.points.size(), 49u + 64u + 49u);
  EXPECT_EQ(rejected.leaves.size(), 1u);
}

TEST(BuildSubtree, ForcedLevelsDiscardAcceptedCandidates) {
  SubtreeRun<double, 1, 1> run([](const double* x, double* y) { y[0] = 2.0 + x[0]; });
  run.config.min_uniform_depth = 2;
  run.build();
  // Levels 0 and 1 are fitted and split; the four panels of level 2 are the leaves.
  EXPECT_EQ(run.recorder.points.size(), (1u + 2u + 4u) * 15u);
  ASSERT_EQ(run.subtree.nodes.size(), 7u);
  EXPECT_EQ(run.leaves.size(), 4u);
  EXPECT_EQ(run.subtree.depth_reached, 2u);
  for (std::uint32_t k = 0; k < 3; ++k) EXPECT_EQ(run.subtree.nodes[k].leaf_index, kNone);
  for (std::uint32_t k = 3; k < 7; ++k) EXPECT_EQ(run.subtree.nodes[k].leaf_index, k - 3);
  const double lo[1] = {0.0}, hi[1] = {1.0};
  EXPECT_EQ((check_structure<double, 1, 1>(run.subtree, run.leaves, 0, lo, hi)), 4u);
  // Table of 4 cells, one per leaf.
  EXPECT_EQ(run.subtree.leaf_table, (std::vector<std::uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(run.subtree.table_scale[0], 4.0);

  // Forced levels end at the depth limit; there the panel is accepted or best effort.
  SubtreeRun<double, 1, 1> capped([](const double* x, double* y) { y[0] = x[0] < 0.3 ? 0 : 1; });
  capped.config.min_uniform_depth = 5;
  capped.config.max_depth = 1;
  capped.build();
  EXPECT_EQ(capped.subtree.nodes.size(), 3u);
  ASSERT_EQ(capped.subtree.best_effort_panels.size(), 1u);
  EXPECT_EQ(capped.subtree.best_effort_panels[0].hi, std::vector<double>{0.5});
  EXPECT_EQ(capped.leaves.size(), 2u);
}

TEST(BuildSubtree, BreadthFirstNumberingAndChildOrder3D) {
  // Smooth away from the corner region x, y, z < 0.25, which needs level 2.
  SubtreeRun<float, 3, 2> run([](const float* x, float* y) {
    const bool corner = x[0] < 0.25f && x[1] < 0.25f && x[2] < 0.25f;
    y[0] = corner ? 5.0f : 1.0f;
    y[1] = x[2];
  });
  run.config.tol = 1e-3;
  run.config.max_depth = 3;
  run.config.allow_max_depth_leaves = true;
  run.build();
  ASSERT_EQ(run.subtree.nodes.size(), 1u + 8u + 8u);
  EXPECT_EQ(run.subtree.nodes[0].first_child, 1u);
  EXPECT_EQ(run.subtree.nodes[1].first_child, 9u);
  EXPECT_EQ(run.subtree.depth_reached, 2u);
  const float lo[3] = {0, 0, 0}, hi[3] = {1, 1, 1};
  EXPECT_EQ((check_structure<float, 3, 2>(run.subtree, run.leaves, 0, lo, hi)), 15u);
  // Leaves follow the node order.
  std::uint32_t next = 0;
  for (const Node& node : run.subtree.nodes) {
    if (node.first_child == kNone) {
      EXPECT_EQ(node.leaf_index, next++);
    }
  }
  EXPECT_EQ(run.subtree.leaf_table.size(), 64u);
}

TEST(BuildSubtree, NegativeMaxDepthRecordsNoBestEffortPanel) {
  SubtreeRun<double, 1, 2> run([](const double* x, double* y) {
    y[0] = x[0] < 0.3 ? 0 : 1;
    y[1] = 0;
  });
  run.config.max_depth = -1;
  run.config.tol = 1e-3;
  // Bounds eventually coincide: the refinement ends with the domain error.
  EXPECT_THROW(run.build(), std::invalid_argument);
  EXPECT_TRUE(run.subtree.best_effort_panels.empty());
}

// Used bytes equal to the budget pass; the next check above it throws, naming the first
// panel queued on the level just completed.
TEST(BuildSubtree, MemoryBudgetBoundary) {
  auto run_with = [](std::size_t prefilled) {
    SubtreeRun<float, 1, 1> run([](const float* x, float* y) { y[0] = 1.0f + x[0]; });
    run.config.max_memory_mib = 1;
    run.config.min_uniform_depth = 3;
    run.config.tol = 1e-3;
    run.leaves.resize(prefilled);
    run.build();
    return run.leaves.size();
  };
  // 7 nodes and 26213 leaves of 40 bytes: 56 + 1048520 = 1 MiB exactly.
  EXPECT_EQ(run_with(26213), 26213u + 8u);
  try {
    run_with(26214);
    FAIL() << "no exception";
  } catch (const MemoryBudgetExceeded& e) {
    EXPECT_EQ(e.used_bytes, 3u * 8u + 26214u * 40u);
    EXPECT_EQ(e.budget_bytes, 1048576u);
    EXPECT_EQ(std::string(e.what()),
              "Quillfern fit error: leaf-storage exceeded budget (1.00001 MiB used vs 1 MiB "
              "budget) on panel [0, 0.25) \xE2\x80\x94 raise options.max_memory_mib (or set to 0 "
              "to disable), or restrict the fit domain to skip this region.");
  }
  // Accepted at depth 0: never checked, however full the store is.
  SubtreeRun<double, 1, 1> full([](const double*, double* y) { y[0] = 1; });
  full.config.max_memory_mib = 1;
  full.leaves.resize(20000);
  EXPECT_NO_THROW(full.build());
}

// A subtree whose lower child is split at every level down to depth D.
template <class T, std::size_t In>
Subtree<T, In> chain(std::uint64_t depth) {
  Subtree<T, In> s;
  for (std::size_t d = 0; d < In; ++d) {
    s.lo[d] = T(0);
    s.hi[d] = T(1);
  }
  std::uint32_t leaf = 0;
  s.nodes.push_back(Node{});
  std::uint32_t parent = 0;
  for (std::uint64_t level = 0; level < depth; ++level) {
    const auto first = static_cast<std::uint32_t>(s.nodes.size());
    s.nodes[parent].first_child = first;
    for (std::uint32_t i = 0; i < (1u << In); ++i) s.nodes.push_back(Node{kNone, kNone});
    for (std::uint32_t i = 1; i < (1u << In); ++i) s.nodes[first + i].leaf_index = leaf++;
    parent = first;
  }
  s.nodes[parent].leaf_index = leaf;
  s.depth_reached = depth;
  return s;
}

template <class T, std::size_t In>
void expect_table_limit(std::uint64_t deepest) {
  SCOPED_TRACE(deepest);
  Subtree<T, In> s = chain<T, In>(deepest);
  build_leaf_table(s);
  ASSERT_EQ(s.leaf_table.size(), std::size_t(1) << (In * deepest));
  EXPECT_EQ(s.table_depth, deepest);
  EXPECT_EQ(s.table_scale[0], static_cast<T>(std::uint64_t(1) << deepest));
  // Cell 0 lies in the deepest leaf, the last cell in the first upper leaf.
  EXPECT_EQ(s.leaf_table.front(), ((1u << In) - 1u) * deepest);
  EXPECT_EQ(s.leaf_table.back(), (1u << In) - 2u);

  Subtree<T, In> deeper = chain<T, In>(deepest + 1);
  build_leaf_table(deeper);
  EXPECT_TRUE(deeper.leaf_table.empty());
  EXPECT_EQ(deeper.table_depth, 0u);
  EXPECT_EQ(deeper.table_scale[0], T(0));
}

TEST(LeafTable, BuiltUpToSixteenKeyBits) {
  expect_table_limit<double, 1>(16);
  expect_table_limit<float, 2>(8);
  expect_table_limit<double, 3>(5);
  Subtree<float, 1> root = chain<float, 1>(0);
  build_leaf_table(root);
  EXPECT_TRUE(root.leaf_table.empty());
}

TEST(LeafTable, EveryEntryNamesTheLeafHoldingItsCentre) {
  // Refined more towards x = 0 than elsewhere.
  SubtreeRun<double, 2, 1> run(
      [](const double* x, double* y) { y[0] = 1.0 / (x[0] + 0.05) + x[1]; });
  run.config.tol = 1e-6;
  run.build();
  const auto& s = run.subtree;
  EXPECT_GE(s.depth_reached, 2u);
  ASSERT_FALSE(s.leaf_table.empty());
  const std::uint64_t n = std::uint64_t(1) << s.table_depth;
  for (std::uint64_t key = 0; key < n * n; ++key) {
    const double cx = (double(key % n) + 0.5) / double(n), cy = (double(key / n) + 0.5) / double(n);
    const auto& leaf = run.leaves.at(s.leaf_table[key]);
    const double lo0 = (leaf.offset[0] - 1.0 / leaf.scale[0]) * 0.5;
    const double hi0 = (leaf.offset[0] + 1.0 / leaf.scale[0]) * 0.5;
    const double lo1 = (leaf.offset[1] - 1.0 / leaf.scale[1]) * 0.5;
    const double hi1 = (leaf.offset[1] + 1.0 / leaf.scale[1]) * 0.5;
    EXPECT_TRUE(lo0 < cx && cx < hi0 && lo1 < cy && cy < hi1) << key;
  }
}

TEST(NodeIndices, ChildIndicesStayBelowTheNoneValue) {
  std::uint64_t next = kMaxNodes - 4;
  EXPECT_EQ(reserve_children(next, 4), 0xFFFFFFFAu);
  EXPECT_EQ(next, kMaxNodes);
  try {
    reserve_children(next, 2);
    FAIL() << "no exception";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "quillfern fit: more than 4294967294 nodes in a subtree");
  }
  EXPECT_EQ(next, kMaxNodes);
}

}  // namespace
