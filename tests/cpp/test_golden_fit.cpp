// Golden bits of the fit, for double and float on non-dyadic boxes: one line through the
// conversion and the refinement, the coefficients of sampled leaves, the check points and
// measures of a panel, and the grid of a fit. The expected bits come from exact rational
// arithmetic in tests/golden/gen_golden.py, not from this code; after a deliberate change
// of the arithmetic, regenerate them with
//   python3 tests/golden/gen_golden.py
// (it rewrites tests/golden/golden_bits.inc).
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "fit/build_tree.hpp"
#include "fit/chebyshev.hpp"
#include "fit/fit_panel.hpp"
#include "fit/sample_panel.hpp"
#include "numeric.hpp"
#include "test_fit_support.hpp"
#include "test_golden_support.hpp"

namespace {

using namespace quillfern;
using fit_test::Recorder;
using fit_test::Shape;
using golden::all_bits;
using golden::same_bits;

template <class T>
class GoldenLine : public ::testing::Test {};
using ValueTypes = ::testing::Types<double, float>;
TYPED_TEST_SUITE(GoldenLine, ValueTypes);

// convert_line, then refine_line from the expected converted line, so that a fault in
// either shows on its own.
TYPED_TEST(GoldenLine, ConversionAndRefinement) {
  using T = TypeParam;
  using G = golden::Line<T>;
  const T* t = cheb::NodeTable<T>::value;
  T samples[7], line[7];
  golden::load<T>(G::samples, samples);
  golden::load<T>(G::samples, line);
  convert_line(line, t);
  EXPECT_TRUE(all_bits(line, G::converted, 7));
  golden::load<T>(G::converted, line);
  refine_line(line, samples, t);
  EXPECT_TRUE(all_bits(line, G::refined, 7));
}

// The golden box of In inputs: centre and half-width from the tables, corners computed.
template <class T, std::size_t In>
struct GoldenBox {
  using B = golden::Box<T, In>;
  T center[In], half[In], lo[In], hi[In];
  GoldenBox() {
    golden::load<T>(B::center, center);
    golden::load<T>(B::half, half);
    panel_bounds<T, In>(center, half, lo, hi);
  }
};

template <class S>
class GoldenSampled : public ::testing::Test {};
using SampledShapes = ::testing::Types<Shape<double, 1, 1>, Shape<double, 1, 2>,
                                       Shape<double, 2, 3>, Shape<double, 3, 2>, Shape<float, 1, 1>,
                                       Shape<float, 1, 2>, Shape<float, 2, 3>, Shape<float, 3, 2>>;
TYPED_TEST_SUITE(GoldenSampled, SampledShapes);

// Every coefficient of a leaf sampled from the golden callback: the node coordinates,
// the conversion passes in their order (x, then y, then z) and, for one input and one
// output, the refinement.
TYPED_TEST(GoldenSampled, Coefficients) {
  using S = TypeParam;
  using T = typename S::T;
  using B = golden::Box<T, S::In>;
  const GoldenBox<T, S::In> box;
  EXPECT_TRUE(all_bits(box.lo, B::lo, S::In));
  EXPECT_TRUE(all_bits(box.hi, B::hi, S::In));
  const auto mapping = map_box<T, S::In>(box.lo, box.hi);
  EXPECT_TRUE(all_bits(mapping.scale, B::scale, S::In));
  EXPECT_TRUE(all_bits(mapping.offset, B::offset, S::In));
  EXPECT_EQ(mapping.identity, 0);

  Recorder<T> r;
  r.in_dim = S::In;
  r.value = golden::function<T, S::In, S::Out>;
  typename S::LeafT leaf;
  fit_test::sample_box(leaf, r.ref(), box.lo, box.hi);
  EXPECT_EQ(r.points.size(), ipow(7, S::In));
  EXPECT_TRUE(
      all_bits(leaf.coeff_data(), golden::Sampled<T, S::In, S::Out>::coeffs, S::LeafT::kCoeffs));
  if constexpr (S::In == 1 && S::Out == 1) {
    EXPECT_TRUE(same_bits(leaf.scale[0], B::scale[0]));
    EXPECT_TRUE(same_bits(leaf.offset[0], B::offset[0]));
  }
}

template <class S>
class GoldenPanel : public ::testing::Test {};
using PanelShapes = ::testing::Types<Shape<double, 2, 3>, Shape<double, 3, 2>, Shape<float, 2, 3>,
                                     Shape<float, 3, 2>>;
TYPED_TEST_SUITE(GoldenPanel, PanelShapes);

// The panel over the golden box: its leaf is the sampled one, its check points are the
// midpoints of eight parts per axis in one fused step each, and its four measures
// accumulate the errors by fused steps. Each measure is also the exact boundary of the
// panel's decision.
TYPED_TEST(GoldenPanel, CheckPointsAndMeasures) {
  using S = TypeParam;
  using T = typename S::T;
  using P = golden::Panel<T, S::In, S::Out>;
  constexpr std::size_t kSamples = ipow(7, S::In), kChecks = ipow(8, S::In);
  const GoldenBox<T, S::In> box;
  Recorder<T> r;
  r.in_dim = S::In;
  r.value = golden::function<T, S::In, S::Out>;
  std::vector<typename S::LeafT> store;
  Node node;
  FitConfig config;
  config.tol = std::numeric_limits<double>::infinity();
  config.tol_kind = 4;
  ASSERT_TRUE((fit_panel<T, S::In, S::Out>(node, config, r.ref(), box.center, box.half, store)));
  ASSERT_EQ(r.points.size(), kSamples + kChecks);
  EXPECT_TRUE(all_bits(store.back().coeff_data(), golden::Sampled<T, S::In, S::Out>::coeffs,
                       S::LeafT::kCoeffs));

  std::size_t wrong = 0;
  for (std::size_t i = 0; i < kChecks; ++i) {
    std::size_t rest = i;
    for (std::size_t d = 0; d < S::In; ++d, rest /= 8) {
      const auto ok = same_bits(r.points[kSamples + i][d], P::checks[d][rest % 8]);
      if (!ok && ++wrong <= 4)
        ADD_FAILURE() << "check point " << i << " axis " << d << ": " << ok.message();
    }
  }
  EXPECT_EQ(wrong, 0u);

  for (std::uint8_t kind = 2; kind <= 5; ++kind) {
    SCOPED_TRACE(int(kind));
    config.tol_kind = kind;
    const double m = fit_detail::sample_test(store.back(), config, r.ref(), box.lo, box.half);
    EXPECT_TRUE(same_bits(m, P::measures[kind - 2]));
    const double expected = golden::value<double>(P::measures[kind - 2]);
    std::vector<typename S::LeafT> fresh;
    config.tol = expected;
    EXPECT_TRUE((fit_panel<T, S::In, S::Out>(node, config, r.ref(), box.center, box.half, fresh)));
    config.tol = std::nextafter(expected, 0.0);
    EXPECT_FALSE((fit_panel<T, S::In, S::Out>(node, config, r.ref(), box.center, box.half, fresh)));
    config.tol = std::numeric_limits<double>::infinity();
  }
}

template <class S>
class GoldenGrid : public ::testing::Test {};
using GridShapes = ::testing::Types<Shape<double, 2, 1>, Shape<double, 3, 1>, Shape<float, 2, 1>,
                                    Shape<float, 3, 1>>;
TYPED_TEST_SUITE(GoldenGrid, GridShapes);

// A fit of a constant over an odd domain: the driver's corners, grid counts and scales,
// and the box of every subtree, whose centre is one fused step from the lower corner.
TYPED_TEST(GoldenGrid, DomainAndCellBoxes) {
  using T = typename TypeParam::T;
  constexpr std::size_t In = TypeParam::In;
  using G = golden::Grid<T, In>;
  T lo[In], hi[In];
  golden::load<T>(G::domain_lo, lo);
  golden::load<T>(G::domain_hi, hi);
  Tree<T, In, 1> tree;
  const FitOptions options;
  const FitArgs<T> args{
      +[](const T*, T* y, void*) { y[0] = T(1); }, nullptr, lo, hi, 1e-3, &options};
  fill_tree(tree, args);
  EXPECT_TRUE(all_bits(tree.lo, G::lo, In));
  EXPECT_TRUE(all_bits(tree.hi, G::hi, In));
  EXPECT_TRUE(all_bits(tree.grid_scale, G::scale, In));
  for (std::size_t d = 0; d < In; ++d) EXPECT_EQ(tree.grid_count[d], G::count[d]) << d;
  ASSERT_EQ(tree.subtrees.size(), G::kCells);
  for (std::size_t k = 0; k < G::kCells; ++k) {
    EXPECT_TRUE(all_bits(tree.subtrees[k].lo, G::cell_lo[k], In)) << "cell " << k;
    EXPECT_TRUE(all_bits(tree.subtrees[k].hi, G::cell_hi[k], In)) << "cell " << k;
  }
}

}  // namespace
