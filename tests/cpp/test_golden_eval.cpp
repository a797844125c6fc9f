// Golden bits of every evaluation path (point, batch below and above 32 points, one array
// per output, sorted for one input) at fixed points inside the domain, for double and
// float. The tree is the golden box split once on every axis; leaf k holds the golden
// sampled coefficients rotated by 5k. A second set of values comes from the same tree with
// every coefficient -0: those results are zeros whose sign tells how the chains start.
// The expected bits come from exact rational arithmetic in tests/golden/gen_golden.py, not
// from this code; regenerate them with
//   python3 tests/golden/gen_golden.py
// (it rewrites tests/golden/golden_bits.inc).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <numeric>
#include <vector>

#include "test_eval_trees.hpp"
#include "test_golden_support.hpp"

namespace {

using namespace qf_test;
using golden::same_bits;

template <class S>
class GoldenEval : public ::testing::Test {};
using EvalShapes = ::testing::Types<Shape<double, 1, 1>, Shape<double, 1, 2>, Shape<double, 2, 3>,
                                    Shape<double, 3, 2>, Shape<float, 1, 1>, Shape<float, 1, 2>,
                                    Shape<float, 2, 3>, Shape<float, 3, 2>>;
TYPED_TEST_SUITE(GoldenEval, EvalShapes);

// Copies of each golden point in the large batches: 27 per point lets every register
// step of a leaf's bucket run and leaves points for the single-point step.
constexpr std::size_t kRepeats = 27;

// The golden box split once on every axis (leaf k is child k), with a leaf table (the
// fast path) or without (the general path's descent).
template <class T, std::size_t I, std::size_t O>
Built<T, I, O> split_box(bool tables) {
  using B = golden::Box<T, I>;
  TreeSpec<T, I> spec;
  golden::load<T>(B::lo, spec.lo.data());
  golden::load<T>(B::hi, spec.hi.data());
  spec.grid.fill(1);
  spec.max_depth = 1;
  spec.tables = tables;
  return build<T, I, O>(spec);
}

// Leaf k gets coeffs rotated by 5k; -0 everywhere when coeffs is null.
template <class T, std::size_t I, std::size_t O>
void set_coefficients(Built<T, I, O>& built, const golden::Bits<T>* coeffs) {
  auto& leaves = built.impl->tree.leaves;
  constexpr std::size_t K = quillfern::Leaf<T, I, O>::kCoeffs;
  for (std::size_t k = 0; k < leaves.size(); ++k)
    for (std::size_t i = 0; i < K; ++i)
      leaves[k].coeff_data()[i] = coeffs ? golden::value<T>(coeffs[(i + 5 * k) % K]) : T(-0.0);
}

// out (count points of O values, point p of the golden list at index order[j] for the
// j-th point) against expected.
template <class T, std::size_t O>
void expect_values(const char* path, const std::vector<T>& out,
                   const std::vector<std::size_t>& order, const golden::Bits<T> (*expected)[O]) {
  std::size_t wrong = 0;
  for (std::size_t j = 0; j < order.size(); ++j) {
    for (std::size_t o = 0; o < O; ++o) {
      const auto ok = same_bits(out[j * O + o], expected[order[j]][o]);
      if (!ok && ++wrong <= 4)
        ADD_FAILURE() << path << ": point " << order[j] << " (position " << j << ") output " << o
                      << ": " << ok.message();
    }
  }
  EXPECT_EQ(wrong, 0u) << path;
}

// Every path of impl at the golden points, against expected.
template <class T, std::size_t I, std::size_t O>
void check_paths(const Impl<T, I, O>& impl, const golden::Bits<T> (*expected)[O]) {
  using E = golden::Eval<T, I, O>;
  constexpr std::size_t P = E::kPoints;
  std::vector<std::size_t> few(P), many(P * kRepeats);
  std::iota(few.begin(), few.end(), std::size_t(0));
  for (std::size_t j = 0; j < many.size(); ++j) many[j] = j % P;
  static_assert(P < 32 && P * kRepeats >= 32, "one batch below and one above 32 points");

  const auto points_of = [](const std::vector<std::size_t>& order) {
    std::vector<T> x(order.size() * I);
    for (std::size_t j = 0; j < order.size(); ++j)
      for (std::size_t d = 0; d < I; ++d) x[j * I + d] = golden::value<T>(E::points[order[j]][d]);
    return x;
  };

  {
    const auto x = points_of(few);
    std::vector<T> y(P * O);
    for (std::size_t p = 0; p < P; ++p) impl.eval(&x[p * I], &y[p * O]);
    expect_values<T, O>("eval", y, few, expected);
  }
  for (const auto* order : {&few, &many}) {
    const auto x = points_of(*order);
    const std::size_t n = order->size();
    std::vector<T> y(n * O);
    impl.batch(x.data(), y.data(), n);
    expect_values<T, O>(n < 32 ? "batch, n < 32" : "batch, n >= 32", y, *order, expected);
    if constexpr (O > 1) {
      std::vector<T> blocks(n * O), interleaved(n * O);
      T* ys[O];
      for (std::size_t o = 0; o < O; ++o) ys[o] = blocks.data() + o * n;
      impl.transposed(x.data(), ys, n);
      for (std::size_t j = 0; j < n; ++j)
        for (std::size_t o = 0; o < O; ++o) interleaved[j * O + o] = blocks[o * n + j];
      expect_values<T, O>(n < 32 ? "transposed, n < 32" : "transposed, n >= 32", interleaved,
                          *order, expected);
    }
    if constexpr (I == 1) {
      std::vector<std::size_t> ascending = *order;
      std::sort(ascending.begin(), ascending.end(), [](std::size_t a, std::size_t b) {
        return golden::value<T>(E::points[a][0]) < golden::value<T>(E::points[b][0]);
      });
      const auto xs = points_of(ascending);
      impl.sorted(xs.data(), y.data(), n);
      expect_values<T, O>(n < 32 ? "sorted, n < 32" : "sorted, n >= 32", y, ascending, expected);
    }
  }
}

TYPED_TEST(GoldenEval, AllPathsAtFixedPoints) {
  using T = typename TypeParam::T;
  constexpr std::size_t I = TypeParam::In, O = TypeParam::Out;
  using E = golden::Eval<T, I, O>;
  for (bool tables : {true, false}) {
    SCOPED_TRACE(tables ? "leaf table" : "descent");
    auto built = split_box<T, I, O>(tables);
    ASSERT_EQ(built.tree().leaves.size(), std::size_t(1) << I);
    ASSERT_EQ(!built.tree().subtrees[0].leaf_table.empty(), tables);
    set_coefficients(built, golden::Sampled<T, I, O>::coeffs);
    check_paths(*built.impl, E::values);
  }
}

// Zero results: their sign follows from the start of each chain, fma(0, t, c0) in every
// chain but the one of a 1-in/1-out leaf, which starts from c0 itself.
TYPED_TEST(GoldenEval, NegativeZeroCoefficientsGiveSignedZeros) {
  using T = typename TypeParam::T;
  constexpr std::size_t I = TypeParam::In, O = TypeParam::Out;
  using E = golden::Eval<T, I, O>;
  auto built = split_box<T, I, O>(true);
  set_coefficients<T, I, O>(built, nullptr);
  check_paths(*built.impl, E::zero_values);
}

}  // namespace
