// The fit driver through the C entries and through fill_tree: call order, errors, the
// warning, the grid, the depth and memory limits, and real fits of every shape.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fit/build_tree.hpp"
#include "numeric.hpp"
#include "test_fit_support.hpp"

namespace {

using namespace quillfern;
using fit_test::CerrCapture;
using fit_test::fit;
using fit_test::opts;
using fit_test::Recorder;

// Separator bytes that sit between the panel and the advice in the depth and memory error
// messages; the expected strings below splice it in unchanged.
const std::string kDash = "\xE2\x80\x94";

// Drives fill_tree directly instead of going through the C entry, so a test can set options or
// prefill tree fields first and then inspect the finished tree.
template <class T, std::size_t In, std::size_t Out>
struct TreeRun {
  Tree<T, In, Out> tree;
  Recorder<T> recorder;
  FitOptions options;
  // The Recorder serves as both callback and user pointer, so every point fill_tree asks for is
  // logged in call order; in_dim must be set first so the recorder knows how many coordinates each
  // point has.
  void build(const T* lo, const T* hi, double tol = 1e-6) {
    recorder.in_dim = In;
    const FitArgs<T> args{&Recorder<T>::call, &recorder, lo, hi, tol, &options};
    fill_tree(tree, args);
  }
};

// NaN is included because it fails a greater-than-zero test too. min_uniform_depth 30 in 2D would
// warn, as MinUniformDepthWarning shows, so the empty stderr proves the tolerance check runs
// before the warning and before any call.
TEST(FitDriver, ToleranceMustBePositiveBeforeAnything) {
  for (double tol : {0.0, -1.0, std::nan("")}) {
    Recorder<double> r;
    const double lo[2] = {0, 0}, hi[2] = {1, 1};
    const auto o = opts(2, 50, -1, 0, 30);
    CerrCapture err;
    EXPECT_EQ(fit<double>(r, 2, 1, lo, hi, &o, tol), nullptr);
    EXPECT_STREQ(quillfern_last_error(), "quillfern::fit: tolerance must be > 0");
    EXPECT_TRUE(r.points.empty());
    EXPECT_EQ(err.text.str(), "");
  }
}

// |x - 0.5| has its kink at the cell centre, so the whole cell is rejected; each half is linear
// and is accepted at once, and the fit at 0.25 comes out exact.
TEST(FitDriver, CallOrderOneInput) {
  Recorder<double> r;
  r.value = [](const double* x, double* y) { y[0] = std::fabs(x[0] - 0.5); };
  const double lo = 0.0, hi = 1.0;
  auto h = fit<double>(r, 1, 1, &lo, &hi, nullptr, 1e-9);
  ASSERT_NE(h, nullptr) << quillfern_last_error();
  // Probe (15), the cell (15, rejected), its two halves (15 each).
  ASSERT_EQ(r.points.size(), 60u);
  // The probe and the root cell cover the same interval, so the first 15 points are repeated in
  // the same order.
  for (std::size_t i = 0; i < 15; ++i) EXPECT_EQ(r.points[i], r.points[15 + i]);
  // Index 3 is the middle of the first seven points, which land at the centre 0.5 of [0, 1];
  // points 7 to 14 are the midpoints of eight equal slices.
  EXPECT_EQ(r.points[3][0], 0.5);
  for (std::size_t j = 0; j < 8; ++j) EXPECT_EQ(r.points[7 + j][0], 0.0625 + 0.125 * double(j));
  // First point of the left half [0, 0.5]: centre 0.25, half-width 0.25, so node0 * 0.25 + 0.25.
  EXPECT_EQ(r.points[30][0], ((cheb::kNodesDouble[0] / 2.0) + 0.5) * 0.5);
  for (std::size_t i = 30; i < 45; ++i) EXPECT_LE(r.points[i][0], 0.5);
  for (std::size_t i = 45; i < 60; ++i) EXPECT_GE(r.points[i][0], 0.5);
  const double x = 0.25;
  EXPECT_NEAR(quillfern_eval_1d(h.get(), x), 0.25, 1e-15);
}

// [0, 2] x [0, 1] gives a 2 x 1 grid, and each sampling takes 113 = 7^2 + 8^2 points; the constant
// is accepted in each cell, so the calls are the probe, then cell 0, then cell 1.
TEST(FitDriver, CallOrderTwoInputsOverTwoCells) {
  Recorder<double> r;
  r.value = [](const double*, double* y) { y[0] = 3.0; };
  const double lo[2] = {0, 0}, hi[2] = {2, 1};
  auto h = fit<double>(r, 2, 1, lo, hi, nullptr, 1e-9);
  ASSERT_NE(h, nullptr) << quillfern_last_error();
  ASSERT_EQ(r.points.size(), 3u * 113u);
  // The probe spans the whole domain: centre 1 and half-width 1 along x.
  EXPECT_EQ(r.points[0][0], ((cheb::kNodesDouble[0] / 0.5) + 2.0) * 0.5);  // probe on [0, 2]
  for (std::size_t i = 113; i < 226; ++i) EXPECT_LE(r.points[i][0], 1.0);
  for (std::size_t i = 226; i < 339; ++i) EXPECT_GE(r.points[i][0], 1.0);
  // The first check point of cell 0 sits at 1/16 on both axes.
  EXPECT_EQ(r.points[113 + 49], (std::vector<double>{0.0625, 0.0625}));
  // Check index 9 with x varying fastest over 8 per row means x index 1 and y index 1: x = 1 +
  // 3/16 = 1.1875 and y = 3/16 = 0.1875.
  EXPECT_EQ(r.points[226 + 49 + 9], (std::vector<double>{1.1875, 0.1875}));
}

// Kind errors come from the probe: tail kinds after the samples, kinds above 5 after
// the check points too.
TEST(FitDriver, KindErrorsEndTheFitAtTheProbe) {
  const std::string tail =
      "Quillfern fit error: TolKind::RelativeTail / AbsoluteTail is only supported for 1D "
      "scalar\xE2\x86\x92scalar fits; use a sample-based TolKind for array-valued or ND fits";
  const std::string unknown = "Quillfern fit error: unknown tolerance type for sampling";
  struct Case {
    int in, out, kind;
    std::size_t calls;
    std::string text;
  };
  // Tail kinds fail after only the 7^In node samples; kinds out of range (6 or -1) fail after the
  // 8^In check points too, for example 343 + 512 in 3D. Every case uses 1e-3 and the same constant
  // function.
  const Case cases[] = {{2, 1, 0, 49, tail},          {1, 2, 1, 7, tail},
                        {3, 3, 0, 343, tail},         {1, 1, 6, 15, unknown},
                        {2, 2, -1, 49 + 64, unknown}, {3, 1, 6, 343 + 512, unknown}};
  for (const Case& c : cases) {
    // in * 10 + out tells the cases apart in a failure report.
    SCOPED_TRACE(c.in * 10 + c.out);
    Recorder<float> r;
    r.value = [](const float*, float* y) { y[0] = 1; };
    const float lo[3] = {0, 0, 0}, hi[3] = {1, 1, 1};
    const auto o = opts(c.kind);
    EXPECT_EQ(fit<float>(r, c.in, c.out, lo, hi, &o, 1e-3), nullptr);
    EXPECT_EQ(quillfern_last_error(), c.text);
    EXPECT_EQ(r.points.size(), c.calls);
  }
  // A tail kind on 1-in/1-out fits without check calls: 7 for the probe, 7 for the cell.
  Recorder<double> r;
  r.value = [](const double* x, double* y) { y[0] = x[0] * x[0]; };
  const double lo = 0, hi = 1;
  const auto o = opts(QUILLFERN_TOL_ABSOLUTE_TAIL);
  EXPECT_NE(fit<double>(r, 1, 1, &lo, &hi, &o, 1e-12), nullptr);
  // 14 calls means no check points were asked for, neither in the probe nor in the cell.
  EXPECT_EQ(r.points.size(), 14u);
}

// Only axis 0 has zero width (lo = hi = 1). The 1D and ND paths report different messages, and
// neither calls the function.
TEST(FitDriver, ZeroWidthDomainFailsBeforeAnyCall) {
  Recorder<double> r;
  const double lo[2] = {1, 0}, hi[2] = {1, 1};
  EXPECT_EQ(fit<double>(r, 1, 1, lo, hi, nullptr, 1e-3), nullptr);
  EXPECT_STREQ(quillfern_last_error(), "Domain endpoints must differ");
  EXPECT_EQ(fit<double>(r, 2, 3, lo, hi, nullptr, 1e-3), nullptr);
  EXPECT_STREQ(quillfern_last_error(), "Domain endpoints must differ in every dimension");
  EXPECT_TRUE(r.points.empty());
}

// opts(2, 3) caps the depth at 3, so the step never resolves and the message names the first
// depth-3 panel holding it.
TEST(FitDriver, MaxDepthExceededNamesTheFirstPanel) {
  struct Case {
    int in;
    double hi_x;
    std::string text;
  };
  const std::string head = "Quillfern fit error: tree depth exceeded max allowed input depth (";
  const std::string tail =
      " likely a singularity; subdivide manually, raise options.max_depth, or set "
      "options.allow_max_depth_leaves=true to accept best-effort leaves.";
  const Case cases[] = {
      {1, 1.0, head + "3) on 1 panel; first [0.25, 0.375) " + kDash + tail},
      {2, 1.0, head + "3) on 8 panels; first [[0.25, 0.375) x [0, 0.125)] " + kDash + tail},
      // Two cells, a step in each: the first cell's panels come first.
      {2, 2.0, head + "3) on 16 panels; first [[0.25, 0.375) x [0, 0.125)] " + kDash + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Recorder<double> r;
    // Fractional part below 0.3 gives 0, so there is a step at 0.3, 1.3 and so on.
    r.value = [](const double* x, double* y) { y[0] = x[0] - std::floor(x[0]) < 0.3 ? 0 : 1; };
    const double lo[2] = {0, 0}, hi[2] = {c.hi_x, 1};
    const auto o = opts(2, 3);
    EXPECT_EQ(fit<double>(r, c.in, 1, lo, hi, &o, 1e-6), nullptr);
    EXPECT_EQ(quillfern_last_error(), c.text);
    // With best-effort leaves allowed the same calls give a tree.
    Recorder<double> allowed;
    allowed.value = r.value;
    // The fourth argument turns on best-effort leaves; the sampling sequence must stay identical
    // to the failing run.
    const auto o_allow = opts(2, 3, -1, 1);
    auto h = fit<double>(allowed, c.in, 1, lo, hi, &o_allow, 1e-6);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(allowed.points, r.points);
    const double inside[2] = {0.9, 0.5};
    double y = 0;
    // A 1D handle reads only inside[0] = 0.9, which lies past the step where the value is 1.
    quillfern_eval(h.get(), inside, &y);
    EXPECT_NEAR(y, 1.0, 1e-12);
  }
}

TEST(FitDriver, BestEffortPanelsGatheredInGridOrder) {
  TreeRun<float, 2, 1> run;
  run.options.max_depth = 1;
  run.options.allow_max_depth_leaves = true;
  run.recorder.value = [](const float* x, float* y) {
    y[0] = x[0] - std::floor(x[0]) < 0.3f ? 0.0f : 1.0f;
  };
  const float lo[2] = {0, 0}, hi[2] = {2, 1};
  run.build(lo, hi);
  ASSERT_EQ(run.tree.best_effort_panels.size(), 4u);
  // Panel bounds are stored as double vectors even for a float tree.
  EXPECT_EQ(run.tree.best_effort_panels[0].lo, (std::vector<double>{0, 0}));
  EXPECT_EQ(run.tree.best_effort_panels[1].lo, (std::vector<double>{0, 0.5}));
  EXPECT_EQ(run.tree.best_effort_panels[2].lo, (std::vector<double>{1, 0}));
  EXPECT_EQ(run.tree.best_effort_panels[3].hi, (std::vector<double>{1.5, 1}));
  // Each subtree keeps its own list as well; the tree-level list follows grid order, so cell 1's
  // two panels come last.
  EXPECT_EQ(run.tree.subtrees[1].best_effort_panels.size(), 2u);
}

// 852 unit cells hold one constant leaf of 1232 bytes each; cell 852 splits, and after
// its first level 8 + 852 * 1232 bytes exceed 1 MiB.
TEST(FitDriver, MemoryBudgetEndsTheFit) {
  Recorder<double> r;
  // Three outputs make each leaf 1232 bytes; constant values below x = 852 fit with one leaf per
  // cell.
  r.value = [](const double* x, double* y) {
    const bool wavy = x[0] >= 852.0;
    for (int o = 0; o < 3; ++o) y[o] = wavy ? std::sin(7 * x[0] + 3 * x[1]) : 1.0;
  };
  const double lo[2] = {0, 0}, hi[2] = {853, 1};
  const auto o = opts(2, 50, 1);
  EXPECT_EQ(fit<double>(r, 2, 3, lo, hi, &o, 1e-9), nullptr);
  // 8 + 852 * 1232 = 1049672 bytes, which is 1049672 / 1048576, about 1.00105 MiB.
  EXPECT_EQ(std::string(quillfern_last_error()),
            "Quillfern fit error: leaf-storage exceeded budget (1.00105 MiB used vs 1 MiB "
            "budget) on panel [[852, 852.5) x [0, 0.5)] " +
                kDash +
                " raise options.max_memory_mib (or set to 0 to disable), or restrict the fit "
                "domain to skip this region.");
  // One probe plus one sampling for each of the 853 cells gives 854; the children of cell 852 are
  // never sampled.
  EXPECT_EQ(r.points.size(), 113u * 854u);
}

TEST(FitDriver, MinUniformDepthWarning) {
  struct Case {
    int in, depth;
    std::string expected;
  };
  // The figures imply 2^(in*depth) leaves at 4 bytes of table each: 2^19 leaves make 2 MiB.
  auto line = [](int depth, int in, const char* leaves, const char* mib) {
    return "quillfern: warning: min_uniform_depth=" + std::to_string(depth) + " in " +
           std::to_string(in) + "D forces " + leaves + " uniform leaves (" + mib +
           " MiB of leaf-table memory if input_dim*depth <= 16; tree storage is additional). "
           "Tighten `tol` or lower `min_uniform_depth` if this was unintended.\n";
  };
  // The cases show a warning only when in * depth lies between 19 and 61, for example 2D at depth
  // 10 (20) warns and at depth 31 (62) does not; depth 0 and negative depths are silent.
  const Case cases[] = {
      {1, 18, ""},
      {1, 19, line(19, 1, "524288", "2")},
      {1, 20, line(20, 1, "1048576", "4")},
      {1, 61, line(61, 1, "2305843009213693952", "8796093022208")},
      {1, 62, ""},
      {1, 0, ""},
      {1, -5, ""},
      {2, 9, ""},
      {2, 10, line(10, 2, "1048576", "4")},
      {2, 30, line(30, 2, "1152921504606846976", "4398046511104")},
      {2, 31, ""},
      {3, 6, ""},
      {3, 7, line(7, 3, "2097152", "8")},
      {3, 20, line(20, 3, "1152921504606846976", "4398046511104")},
      {3, 21, ""},
      // 3 * 1431655776 wraps to 32 in 32 bits; formed in 64 bits it is far above 63.
      {3, 1431655776, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    Recorder<double> r;
    r.value = [](const double*, double* y) { y[0] = 1; };
    const double lo[3] = {0, 0, 0}, hi[3] = {1, 1, 1};
    const auto o = opts(2, 0, -1, 0, c.depth);  // max_depth 0 keeps the fit to one panel
    CerrCapture err;
    EXPECT_NE(fit<double>(r, c.in, 1, lo, hi, &o, 1e-3), nullptr) << quillfern_last_error();
    EXPECT_EQ(err.text.str(), c.expected);
  }
  // Written before the probe, so a fit that then fails has written it too.
  CerrCapture err;
  // lo equal to hi makes the fit fail on the domain check, but the warning text is already
  // written.
  const float lo = 0, hi = 0;
  const auto o = opts(2, 0, -1, 0, 20);
  EXPECT_EQ(fit<float>(
                +[](const float*, float*, void*) {}, 1, 1, &lo, &hi, nullptr, &o, 1.0),
            nullptr);
  EXPECT_EQ(err.text.str(), line(20, 1, "1048576", "4"));
}

// The counts imply that each axis gets floor(width / shortest width) cells: 4.9 / 1 gives 4, and 7
// / 3 gives 2.
TEST(FitDriver, GridCounts) {
  struct Case {
    double hi_x, hi_y;
    std::uint64_t count_x, count_y;
  };
  for (const Case& c : {Case{4, 1, 4, 1}, Case{4.9, 1, 4, 1}, Case{1, 4, 1, 4}, Case{1, 1, 1, 1},
                        Case{3, 7, 1, 2}}) {
    // Encodes both bounds in one number for the trace.
    SCOPED_TRACE(c.hi_x * 100 + c.hi_y);
    TreeRun<double, 2, 1> run;
    run.recorder.value = [](const double*, double* y) { y[0] = 1; };
    const double lo[2] = {0, 0}, hi[2] = {c.hi_x, c.hi_y};
    run.build(lo, hi);
    const auto& t = run.tree;
    EXPECT_EQ(t.grid_count[0], c.count_x);
    EXPECT_EQ(t.grid_count[1], c.count_y);
    ASSERT_EQ(t.subtrees.size(), c.count_x * c.count_y);
    // A constant function fits with one leaf per cell, cells in x-fastest order.
    EXPECT_EQ(t.leaves.size(), t.subtrees.size());
    for (std::size_t k = 0; k < t.subtrees.size(); ++k) {
      const auto& s = t.subtrees[k];
      EXPECT_EQ(s.nodes.size(), 1u);
      EXPECT_EQ(s.nodes[0].leaf_index, k);
      const double w = c.hi_x / double(c.count_x), h = c.hi_y / double(c.count_y);
      EXPECT_NEAR(s.lo[0], w * double(k % c.count_x), 1e-12);
      EXPECT_NEAR(s.lo[1], h * double(k / c.count_x), 1e-12);
      EXPECT_NEAR(s.hi[0] - s.lo[0], w, 1e-12);
    }
    // Exact equality pins the scale to count / width formed from halved operands.
    EXPECT_EQ(t.grid_scale[0], (double(c.count_x) * 0.5) / (c.hi_x * 0.5));
    EXPECT_EQ(t.initial_depth, 0u);
    // 7^2 extra evaluations in 2D; the 3D run below gives 7^3 = 343.
    EXPECT_EQ(t.extra_evaluations, 49u);
    // One probe plus one sampling per cell.
    EXPECT_EQ(run.recorder.points.size(), 113u * (1 + t.subtrees.size()));
  }
  TreeRun<float, 3, 2> run3;
  run3.recorder.value = [](const float*, float* y) { y[0] = y[1] = 2; };
  const float lo[3] = {0, 0, 0}, hi[3] = {1, 2, 3};
  run3.build(lo, hi, 1e-3);
  EXPECT_EQ(run3.tree.grid_count[1], 2u);
  EXPECT_EQ(run3.tree.grid_count[2], 3u);
  EXPECT_EQ(run3.tree.subtrees.size(), 6u);
  EXPECT_EQ(run3.tree.leaves.size(), 6u);
  EXPECT_EQ(run3.tree.extra_evaluations, 343u);
}

// A valid domain whose half-widths differ so much that the cell count saturates.
TEST(FitDriver, TooManyCellsFailAfterTheProbe) {
  Recorder<double> r;
  r.value = [](const double*, double* y) { y[0] = 1; };
  const double lo[3] = {0, 0, 0}, hi[3] = {1e300, 1e-300, 1};
  for (int in : {2, 3}) {
    EXPECT_EQ(fit<double>(r, in, 1, lo, hi, nullptr, 1e-6), nullptr);
    EXPECT_STREQ(quillfern_last_error(), "vector::reserve");
  }
  // The same recorder serves both runs: a 2D probe (49 + 64) and a 3D probe (343 + 512) ran before
  // each failure.
  EXPECT_EQ(r.points.size(), 49u + 64u + 343u + 512u);  // both probes ran
}

// A negative max_memory_mib means 4, 8 or 16 MiB by input dimension. The store is
// prefilled so that the check after the forced first level lands on either side.
template <class T, std::size_t In>
void expect_default_budget(std::size_t fits_exactly) {
  // With extra 0 the prefilled store exactly fits the budget and the build passes; one more leaf
  // must throw MemoryBudgetExceeded.
  for (std::size_t extra : {0, 1}) {
    SCOPED_TRACE(In * 10 + extra);
    TreeRun<T, In, 1> run;
    run.options.min_uniform_depth = 1;
    run.recorder.value = [](const T*, T* y) { y[0] = 1; };
    // The prefilled leaves count toward the storage checked after the level forced by
    // min_uniform_depth 1.
    run.tree.leaves.resize(fits_exactly + extra);
    const T lo[3] = {0, 0, 0}, hi[3] = {1, 1, 1};
    if (extra == 0) {
      EXPECT_NO_THROW(run.build(lo, hi));
    } else {
      EXPECT_THROW(run.build(lo, hi), MemoryBudgetExceeded);
    }
  }
  TreeRun<T, In, 1> unlimited;
  unlimited.options.min_uniform_depth = 1;
  // Zero disables the budget, so even the over-full store builds.
  unlimited.options.max_memory_mib = 0;
  unlimited.recorder.value = [](const T*, T* y) { y[0] = 1; };
  unlimited.tree.leaves.resize(fits_exactly + 1);
  const T lo[3] = {0, 0, 0}, hi[3] = {1, 1, 1};
  EXPECT_NO_THROW(unlimited.build(lo, hi));
}

TEST(FitDriver, DefaultBudgetByInputDimension) {
  expect_default_budget<double, 1>((4u << 20) / 80);    // 8 + 80 * 52428 <= 4 MiB
  expect_default_budget<double, 2>((8u << 20) / 448);   // 8 + 448 * 18724 <= 8 MiB
  expect_default_budget<float, 3>((16u << 20) / 1424);  // 8 + 1424 * 11781 <= 16 MiB
}

// A step at 0.3 refines two panels per level down to the depth limit.
TEST(FitDriver, LeafTableOfARealFitUpToDepthSixteen) {
  // A 1D table needs depth at most 16, so depth 16 gets 2^16 entries and depth 17 gets none.
  for (int depth : {16, 17}) {
    TreeRun<double, 1, 1> run;
    run.options.max_depth = depth;
    run.options.allow_max_depth_leaves = true;
    run.recorder.value = [](const double* x, double* y) { y[0] = x[0] < 0.3 ? 0 : 1; };
    const double lo = 0, hi = 1;
    run.build(&lo, &hi);
    const auto& s = run.tree.subtrees.at(0);
    EXPECT_EQ(s.depth_reached, std::uint64_t(depth));
    EXPECT_EQ(s.leaf_table.size(), depth == 16 ? 65536u : 0u);
    // 0.3 is not a dyadic point, so exactly one panel at the depth limit holds it.
    EXPECT_EQ(run.tree.best_effort_panels.size(), 1u);
    EXPECT_EQ(run.tree.best_effort_panels[0].depth, std::uint64_t(depth));
  }
}

template <class S>
class FitAllShapes : public ::testing::Test {};
TYPED_TEST_SUITE(FitAllShapes, fit_test::AllShapes);

// Real smooth functions: the fitted values meet the tolerance at random points.
TYPED_TEST(FitAllShapes, SmoothFunctionMeetsTheTolerance) {
  using S = TypeParam;
  using T = typename S::T;
  // The tolerance is looser for float, since its precision cannot reach 1e-7.
  const double tol = sizeof(T) == 8 ? 1e-7 : 1e-4;
  // The reference is computed in double so it does not depend on T; each output gets its own phase
  // and cosine term.
  auto f = [](const double* x, std::size_t o) {
    double s = 0.3 * double(o);
    for (std::size_t d = 0; d < S::In; ++d) s += (0.8 + 0.4 * double(d)) * x[d];
    return std::sin(s) + 0.5 * std::cos(0.7 * double(o + 1) * x[0]);
  };
  Recorder<T> r;
  r.value = [&](const T* x, T* y) {
    double xd[3] = {0, 0, 0};
    for (std::size_t d = 0; d < S::In; ++d) xd[d] = double(x[d]);
    for (std::size_t o = 0; o < S::Out; ++o) y[o] = static_cast<T>(f(xd, o));
  };
  T lo[S::In], hi[S::In];
  for (std::size_t d = 0; d < S::In; ++d) {
    lo[d] = T(-0.5);
    hi[d] = T(1.0 + 0.25 * double(d));
  }
  // Absolute max-error kind, which works for every input and output count.
  const auto o = opts(QUILLFERN_TOL_ABSOLUTE_MAX);
  auto h = fit<T>(r, int(S::In), int(S::Out), lo, hi, &o, tol);
  ASSERT_NE(h, nullptr) << quillfern_last_error();
  EXPECT_EQ(quillfern_dtype(h.get()), sizeof(T) == 8 ? QUILLFERN_DTYPE_F64 : QUILLFERN_DTYPE_F32);
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  for (int i = 0; i < 20; ++i) {
    T x[S::In];
    double xd[3] = {0, 0, 0};
    for (std::size_t d = 0; d < S::In; ++d) {
      // Draw in double and round to T, then build xd from the rounded x so the fit and the
      // reference see the same point.
      x[d] = static_cast<T>(double(lo[d]) + u(rng) * double(hi[d] - lo[d]));
      xd[d] = double(x[d]);
    }
    T y[S::Out];
    fit_test::eval<T>(h.get(), x, y);
    for (std::size_t k = 0; k < S::Out; ++k)
      EXPECT_NEAR(double(y[k]), f(xd, k), 10 * tol) << i << " output " << k;
  }
}

}  // namespace
