// Evaluation of real fits through the C entries: every path gives the same bits,
// the values approximate the callback, and degenerate domains give NaN everywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "numeric.hpp"
#include "quillfern.h"

namespace {

// Bundles a value type, an input count and an output count so that typed tests can read them back
// as TypeParam::Value, ::in and ::out.
template <class T, std::size_t I, std::size_t O>
struct FitShape {
  using Value = T;
  static constexpr std::size_t in = I;
  static constexpr std::size_t out = O;
};

// An empty fixture: each TYPED_TEST below runs once per shape in AllShapes, which lists 18 of them
// (double and float, each with 1 to 3 inputs and 1 to 3 outputs).
template <class S>
class FittedPaths : public ::testing::Test {};

using AllShapes =
    ::testing::Types<FitShape<double, 1, 1>, FitShape<double, 1, 2>, FitShape<double, 1, 3>,
                     FitShape<double, 2, 1>, FitShape<double, 2, 2>, FitShape<double, 2, 3>,
                     FitShape<double, 3, 1>, FitShape<double, 3, 2>, FitShape<double, 3, 3>,
                     FitShape<float, 1, 1>, FitShape<float, 1, 2>, FitShape<float, 1, 3>,
                     FitShape<float, 2, 1>, FitShape<float, 2, 2>, FitShape<float, 2, 3>,
                     FitShape<float, 3, 1>, FitShape<float, 3, 2>, FitShape<float, 3, 3>>;
TYPED_TEST_SUITE(FittedPaths, AllShapes);

// Output o of the test function at x (input_dim values).
template <class T>
T test_function(const T* x, int input_dim, int o) {
  // Computed in double and cast to T once, so float fits are compared against the same double
  // formula. With one input, output 0 and x0 = 0: s = 0, so the result is sin(0) + 0.5 cos(0) =
  // 0.5.
  double s = 0.3 * o;
  for (int d = 0; d < input_dim; ++d) s += (d + 1) * 0.7 * double(x[d]);
  return T(std::sin(3.0 * s) + 0.5 * std::cos(double(x[0]) * (o + 1)));
}

// Matches the fit's callback signature. The user-data pointer is ignored, and all O outputs are
// filled from test_function.
template <class T, std::size_t I, std::size_t O>
void callback(const T* x, T* y, void*) {
  for (std::size_t o = 0; o < O; ++o) y[o] = test_function(x, int(I), int(o));
}

// Asks for an absolute maximum-error tolerance and picks the double or float fitting entry at
// compile time. Callers treat a null result as failure and read quillfern_last_error for the
// reason.
template <class T, std::size_t I, std::size_t O>
quillfern_handle_t* fit(const T* lo, const T* hi, double tol) {
  quillfern_opts_t opts;
  quillfern_default_opts(&opts);
  opts.tol_kind = QUILLFERN_TOL_ABSOLUTE_MAX;
  if constexpr (std::is_same_v<T, double>)
    return quillfern_fit(&callback<T, I, O>, int(I), int(O), lo, hi, nullptr, &opts, tol);
  else
    return quillfernf_fit(&callback<T, I, O>, int(I), int(O), lo, hi, nullptr, &opts, tol);
}

// These four wrappers let one typed test body reach both the double (quillfern_) and float
// (quillfernf_) C entries.
template <class T>
void eval(const quillfern_handle_t* h, const T* x, T* y) {
  if constexpr (std::is_same_v<T, double>)
    quillfern_eval(h, x, y);
  else
    quillfernf_eval(h, x, y);
}
template <class T>
void batch(const quillfern_handle_t* h, const T* x, T* y, std::size_t n) {
  if constexpr (std::is_same_v<T, double>)
    quillfern_batch(h, x, y, n);
  else
    quillfernf_batch(h, x, y, n);
}
template <class T>
void transposed(const quillfern_handle_t* h, const T* x, T* const* ys, std::size_t n) {
  if constexpr (std::is_same_v<T, double>)
    quillfern_transposed(h, x, ys, n);
  else
    quillfernf_transposed(h, x, ys, n);
}
template <class T>
void sorted(const quillfern_handle_t* h, const T* x, T* y, std::size_t n) {
  if constexpr (std::is_same_v<T, double>)
    quillfern_sorted(h, x, y, n);
  else
    quillfernf_sorted(h, x, y, n);
}

// Compares representations rather than values, so two NaNs with the same bits match while +0 and
// -0 do not, which is stricter than ==.
template <class T>
bool same_bits(T a, T b) {
  return quillfern::bits_of(a) == quillfern::bits_of(b);
}

TYPED_TEST(FittedPaths, EveryEntryGivesTheSameBits) {
  using T = typename TypeParam::Value;
  constexpr std::size_t I = TypeParam::in, O = TypeParam::out;
  const T lo[3] = {T(-1), T(0), T(0.5)}, hi[3] = {T(1), T(1.5), T(1)};
  // The tolerance is looser for three inputs (1e-4) and for float (1e-3) than for the other double
  // shapes (1e-8).
  const double tol = std::is_same_v<T, double> ? (I == 3 ? 1e-4 : 1e-8) : 1e-3;
  quillfern_handle_t* h = fit<T, I, O>(lo, hi, tol);
  ASSERT_NE(h, nullptr) << quillfern_last_error();

  std::mt19937 rng(21);
  // The span from -0.05 to 1.05 of the width puts some points up to 5% outside each side. On axis
  // 0 (width 2) that is about [-1.1, 1.1], so some points land outside and must give NaN.
  std::uniform_real_distribution<double> u(-0.05, 1.05);
  const std::size_t n = 600;
  std::vector<T> x(n * I);
  for (std::size_t k = 0; k < n; ++k)
    for (std::size_t d = 0; d < I; ++d) x[k * I + d] = lo[d] + T(u(rng)) * (hi[d] - lo[d]);
  // The first two points are overwritten with the lo and hi corners, so both closed ends of the
  // domain are always tested.
  for (std::size_t d = 0; d < I; ++d) {  // the corners
    x[d] = lo[d];
    x[I + d] = hi[d];
  }

  std::vector<T> ref(n * O), y(n * O), t(n * O);
  // Point evaluation is the reference, and every other entry must reproduce its bits exactly.
  for (std::size_t k = 0; k < n; ++k) eval(h, &x[k * I], &ref[k * O]);
  batch(h, x.data(), y.data(), n);
  for (std::size_t i = 0; i < n * O; ++i) ASSERT_TRUE(same_bits(ref[i], y[i])) << i;
  // The transposed entry only exists for O > 1. Output o of point k lands in t[o * n + k], one
  // block of n values per output.
  if constexpr (O > 1) {
    T* ys[O];
    for (std::size_t o = 0; o < O; ++o) ys[o] = t.data() + o * n;
    transposed(h, x.data(), ys, n);
    for (std::size_t k = 0; k < n; ++k)
      for (std::size_t o = 0; o < O; ++o) ASSERT_TRUE(same_bits(ref[k * O + o], t[o * n + k]));
  }
  // The sorted kernel is 1-D only. It is checked against point evaluation at the sorted positions,
  // because sorting reorders the points relative to ref.
  if constexpr (I == 1) {
    std::vector<T> sx(x);
    std::sort(sx.begin(), sx.end());
    sorted(h, sx.data(), y.data(), n);
    for (std::size_t k = 0; k < n; ++k) {
      T r[O];
      eval(h, &sx[k], r);
      for (std::size_t o = 0; o < O; ++o) ASSERT_TRUE(same_bits(r[o], y[k * O + o])) << k;
    }
  }

  // Inside the domain the values are those of the callback, to the tolerance.
  for (std::size_t k = 0; k < n; ++k) {
    // Both ends are inclusive, matching the closed domain. Every point outside it must come back
    // as NaN.
    bool inside = true;
    for (std::size_t d = 0; d < I; ++d)
      inside = inside && lo[d] <= x[k * I + d] && x[k * I + d] <= hi[d];
    for (std::size_t o = 0; o < O; ++o) {
      const T v = ref[k * O + o];
      if (!inside) {
        EXPECT_TRUE(std::isnan(v));
      } else {
        const double exact = double(test_function(&x[k * I], int(I), int(o)));
        // The allowed error is 100 times the tolerance for double (1e-8 gives 1e-6) and a fixed
        // 1e-2 for float.
        const double allowed = std::is_same_v<T, double> ? tol * 100 : 1e-2;
        EXPECT_NEAR(double(v), exact, allowed);
      }
    }
  }
  quillfern_free(h);
}

// Domains whose grid has no cell: every point, NaN included, gets NaN from every entry.
TEST(FittedDomains, NoSubtreesGiveNanEverywhere) {
  // The three domains are: a 1-D width of max minus -max, which overflows to infinity; an x axis
  // with lo above hi; and a NaN lower bound on y.
  const double big = std::numeric_limits<double>::max();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Domain {
    double lo[2], hi[2];
    int dims;
  };
  const Domain domains[] = {{{-big, 0}, {big, 0}, 1}, {{1, 0}, {0, 1}, 2}, {{0, nan}, {1, 1}, 2}};
  for (const auto& dom : domains) {
    quillfern_handle_t* h = dom.dims == 1 ? fit<double, 1, 2>(dom.lo, dom.hi, 1e-6)
                                          : fit<double, 2, 2>(dom.lo, dom.hi, 1e-6);
    if (!h) continue;  // the fit may reject the domain itself; then nothing to evaluate
    // Eighty coordinates hold 40 two-input points. Outputs are prefilled with 7.0, so an output
    // left unwritten fails the NaN check.
    std::vector<double> x(80, 0.5), y(80, 7.0), blocks(80, 7.0);
    x[0] = nan;
    x[3] = -0.25;
    const std::size_t n = 40;
    batch(h, x.data(), y.data(), n);
    // Interleaved index i is output i % 2 of point i / 2. For example, i = 5 is output 1 of point
    // 2, which lives at blocks[40 + 2].
    double* ys[2] = {blocks.data(), blocks.data() + 40};
    transposed(h, x.data(), ys, n);
    for (std::size_t i = 0; i < n * 2; ++i) {
      ASSERT_TRUE(same_bits(y[i], quillfern::quiet_nan<double>())) << i;
      ASSERT_TRUE(same_bits(blocks[(i % 2) * 40 + i / 2], quillfern::quiet_nan<double>()));
    }
    double p[2] = {0.5, 0.5}, r[2] = {0, 0};
    quillfern_eval(h, p, r);
    EXPECT_TRUE(std::isnan(r[0]) && std::isnan(r[1]));
    // y is refilled with 7.0 first, so the NaNs seen here must have been written by the sorted
    // call itself.
    if (dom.dims == 1) {
      std::fill(y.begin(), y.end(), 7.0);
      sorted(h, x.data(), y.data(), n);
      for (std::size_t i = 0; i < n * 2; ++i)
        ASSERT_TRUE(same_bits(y[i], quillfern::quiet_nan<double>()));
    }
    quillfern_free(h);
  }
}

// A polynomial of degree 6 is accepted at once: one subtree, one node, no table.
TEST(FittedStats, RootLeafReport) {
  const double lo = -1, hi = 2;
  quillfern_opts_t opts;
  quillfern_default_opts(&opts);
  opts.tol_kind = QUILLFERN_TOL_ABSOLUTE_MAX;
  quillfern_handle_t* h = quillfern_fit(
      [](const double* x, double* y, void*) { y[0] = 1 + x[0] * x[0] * (0.5 - x[0]); }, 1, 1, &lo,
      &hi, nullptr, &opts, 1e-6);
  ASSERT_NE(h, nullptr) << quillfern_last_error();
  std::ostringstream captured;
  // Swapping cout's buffer captures the report. The old buffer is restored before any assertion
  // can fail.
  std::streambuf* old = std::cout.rdbuf(captured.rdbuf());
  quillfern_print_stats(h);
  std::cout.rdbuf(old);
  const std::uint64_t memory = quillfern_memory_usage(h);
  // The 328 bytes are the double 1-to-1 charges: 128 for the tree, 80 for one leaf slot, 112 for
  // the subtree and 8 for its single node.
  EXPECT_EQ(memory, 128u + 80u + 112u + 8u);  // one leaf of capacity 1
  std::string report = captured.str();
  // The build time varies from run to run, so its whole line, newline included, is cut out before
  // comparing.
  const auto time_start = report.find("Total time to create tree: ");
  ASSERT_NE(time_start, std::string::npos);
  report.erase(time_start, report.find('\n', time_start) + 1 - time_start);
  EXPECT_EQ(report,
            "Quillfern function mapping 1 to 1\n"
            "Tree represented by 1 nodes, of which 1 are leaves\n"
            "Nodes are distributed across 1 subtrees at an initial depth of 0 with a maximum "
            "subtree depth of 0\n"
            "Total function evaluations required for fit: 14\n"
            "Approximate memory usage of tree: 0.000312805 MiB\n"
            "Leaf table: descent-only\n");
  quillfern_free(h);
}

}  // namespace
