// Leaf polynomial evaluation: coefficient order, the fixed operation sequence shared
// by the scalar, looped and register forms, and the identity shortcut.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>

#include "eval/leaf_runs.hpp"
#include "test_eval_trees.hpp"

namespace {

using namespace qf_test;
using quillfern::Batch;
using quillfern::kLanes;

template <class S>
class LeafEval : public ::testing::Test {};

using AllShapes = qf_shapes::AllShapes;
TYPED_TEST_SUITE(LeafEval, AllShapes);

template <class T, std::size_t I>
Box<T, I> box_of(T lo, T hi) {
  Box<T, I> b;
  b.lo.fill(lo);
  b.hi.fill(hi);
  return b;
}

template <class T, std::size_t I, std::size_t O>
quillfern::Leaf<T, I, O> random_leaf(std::mt19937& rng, const Box<T, I>& b) {
  std::uniform_real_distribution<double> coeff(-2.0, 2.0);
  return make_leaf<T, I, O>(b, [&](std::size_t) { return T(coeff(rng)); });
}

// A point at uniform random within [lo - margin, hi + margin] of the box.
template <class T, std::size_t I>
std::array<T, I> random_point(std::mt19937& rng, const Box<T, I>& b, double margin = 0.1) {
  std::uniform_real_distribution<double> u(-margin, 1.0 + margin);
  std::array<T, I> p;
  for (std::size_t d = 0; d < I; ++d) p[d] = b.lo[d] + T(u(rng)) * (b.hi[d] - b.lo[d]);
  return p;
}

// The single coefficient (i_x, i_y, i_z, o) = 1 yields t_x^(6-i_x) t_y^(6-i_y) ... in
// output o and 0 elsewhere: x index slowest, output fastest, index 0 = power 6.
TYPED_TEST(LeafEval, CoefficientOrderProbe) {
  using T = typename TypeParam::Value;
  constexpr std::size_t I = TypeParam::in, O = TypeParam::out;
  using LeafT = quillfern::Leaf<T, I, O>;
  const std::array<T, 3> point = {T(0.5), T(-1.5), T(0.75)};  // identity leaf: t = x
  for (std::size_t index = 0; index < LeafT::kCoeffs; ++index) {
    const auto leaf = make_leaf<T, I, O>(box_of<T, I>(-1, 1),
                                         [&](std::size_t k) { return k == index ? T(1) : T(0); });
    ASSERT_EQ(leaf.identity, 1);
    const std::size_t o = index % O;
    std::size_t rest = index / O;
    T expected = 1;
    for (std::size_t d = I; d-- > 0;) {
      const std::size_t power = 6 - rest % 7;
      rest /= 7;
      for (std::size_t p = 0; p < power; ++p) expected *= point[d];
    }
    const auto values = leaf.eval(point.data());
    for (std::size_t q = 0; q < O; ++q)
      EXPECT_EQ(values[q], q == o ? expected : T(0)) << "coefficient " << index << " output " << q;
  }
}

// Only the power-0 term (index 6 on every axis) set: that value exactly, everywhere.
TYPED_TEST(LeafEval, ConstantTermOnly) {
  using T = typename TypeParam::Value;
  constexpr std::size_t I = TypeParam::in, O = TypeParam::out;
  using LeafT = quillfern::Leaf<T, I, O>;
  const auto box = box_of<T, I>(T(0.125), T(3));
  const auto leaf = make_leaf<T, I, O>(box, [](std::size_t k) {
    return k / O == (LeafT::kCoeffs / O) - 1 ? T(1.25) + T(k % O) : T(0);
  });
  std::mt19937 rng(7);
  for (int rep = 0; rep < 20; ++rep) {
    const auto p = random_point<T, I>(rng, box, 0.5);
    const auto values = leaf.eval(p.data());
    for (std::size_t o = 0; o < O; ++o) EXPECT_EQ(values[o], T(1.25) + T(o));
  }
}

// The loop form, the register lanes (one and several registers per step) and the
// scalar form perform one operation sequence: the same bits for every leaf and point.
TYPED_TEST(LeafEval, AllFormsAgreeBitForBit) {
  using T = typename TypeParam::Value;
  constexpr std::size_t I = TypeParam::in, O = TypeParam::out;
  using V = Batch<T>;
  constexpr std::size_t W = kLanes<T>;
  constexpr std::size_t K = 3;
  std::mt19937 rng(11);
  const Box<T, I> boxes[] = {box_of<T, I>(T(-0.3), T(0.7)), box_of<T, I>(-1, 1),
                             box_of<T, I>(T(1e3), T(1e3 + 1.0 / 64))};
  for (const auto& box : boxes) {
    for (int rep = 0; rep < 6; ++rep) {
      const auto leaf = random_leaf<T, I, O>(rng, box);
      std::array<T, I> points[K * W];
      V t[K][I];
      for (std::size_t r = 0; r < K; ++r) {
        alignas(16) T axis[I][W];
        for (std::size_t l = 0; l < W; ++l) {
          points[r * W + l] = random_point<T, I>(rng, box);
          for (std::size_t d = 0; d < I; ++d) axis[d][l] = points[r * W + l][d];
        }
        for (std::size_t d = 0; d < I; ++d) t[r][d] = leaf.to_local(d, V::load_aligned(axis[d]));
      }
      V lanes[K][O];
      quillfern::leaf_detail::eval_lanes<K, I, O>(leaf.coeff_data(), t, lanes);
      for (std::size_t r = 0; r < K; ++r) {
        const auto one_register = leaf.eval_local(t[r]);
        for (std::size_t l = 0; l < W; ++l) {
          const auto& p = points[r * W + l];
          const auto scalar = leaf.eval(p.data());
          const auto looped = leaf.eval_looped(p.data());
          for (std::size_t o = 0; o < O; ++o) {
            EXPECT_TRUE(same_bits(scalar[o], looped[o]));
            EXPECT_TRUE(same_bits(scalar[o], lanes[r][o].get(l)));
            EXPECT_TRUE(same_bits(scalar[o], one_register[o].get(l)));
          }
        }
      }
    }
  }
}

// Each output of a multi-output leaf equals the one-output leaf of its coefficients.
TYPED_TEST(LeafEval, OutputsAreIndependentChains) {
  using T = typename TypeParam::Value;
  constexpr std::size_t I = TypeParam::in, O = TypeParam::out;
  if constexpr (O > 1) {
    std::mt19937 rng(5);
    const auto box = box_of<T, I>(T(-0.5), T(2));
    const auto leaf = random_leaf<T, I, O>(rng, box);
    for (std::size_t o = 0; o < O; ++o) {
      const auto single =
          make_leaf<T, I, 1>(box, [&](std::size_t k) { return leaf.coeff_data()[k * O + o]; });
      for (int rep = 0; rep < 10; ++rep) {
        const auto p = random_point<T, I>(rng, box);
        EXPECT_TRUE(same_bits(leaf.eval(p.data())[o], single.eval(p.data())[0]));
      }
    }
  }
}

// An identity leaf skips the map without changing a value: same bits as the mapped
// computation with offset 0 and scale 0.5.
TYPED_TEST(LeafEval, IdentityShortcutKeepsValues) {
  using T = typename TypeParam::Value;
  constexpr std::size_t I = TypeParam::in, O = TypeParam::out;
  std::mt19937 rng(3);
  auto identity = random_leaf<T, I, O>(rng, box_of<T, I>(-1, 1));
  ASSERT_EQ(identity.identity, 1);
  auto mapped = identity;
  mapped.identity = 0;
  for (int rep = 0; rep < 20; ++rep) {
    const auto p = random_point<T, I>(rng, box_of<T, I>(-1, 1));
    const auto a = identity.eval(p.data()), b = mapped.eval(p.data());
    for (std::size_t o = 0; o < O; ++o) EXPECT_TRUE(same_bits(a[o], b[o]));
  }
  // One unit in the last place away from [-1, 1] is no identity box.
  auto box = box_of<T, I>(-1, 1);
  box.hi[I - 1] = std::nextafter(T(1), T(2));
  EXPECT_EQ((make_leaf<T, I, O>(box, [](std::size_t) { return T(0); }).identity), 0);
}

TYPED_TEST(LeafEval, NanCoordinateGivesNanEverywhere) {
  using T = typename TypeParam::Value;
  constexpr std::size_t I = TypeParam::in, O = TypeParam::out;
  std::mt19937 rng(9);
  for (const auto& box : {box_of<T, I>(-1, 1), box_of<T, I>(T(0), T(4))}) {
    const auto leaf = random_leaf<T, I, O>(rng, box);
    for (std::size_t d = 0; d < I; ++d) {
      auto p = random_point<T, I>(rng, box);
      p[d] = std::numeric_limits<T>::quiet_NaN();
      const auto a = leaf.eval(p.data()), b = leaf.eval_looped(p.data());
      for (std::size_t o = 0; o < O; ++o) {
        EXPECT_TRUE(std::isnan(a[o]));
        EXPECT_TRUE(std::isnan(b[o]));
      }
    }
  }
}

}  // namespace
