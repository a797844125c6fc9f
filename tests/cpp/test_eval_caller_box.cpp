// The caller's own box evaluates on every path. The fitted domain is centre +- half-width
// and can miss the corners the caller passed by an ulp; every point of the caller's closed
// box still gets a value, points outside both boxes get the quiet NaN, points beyond the
// rounding of the stored boxes get it too, and every path returns the bits of point
// evaluation.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "eval/kernels.hpp"
#include "fit/build_tree.hpp"
#include "numeric.hpp"
#include "test_fit_support.hpp"

namespace {

using namespace quillfern;
using fit_test::Recorder;

template <class S>
class CallerBox : public ::testing::Test {};
TYPED_TEST_SUITE(CallerBox, fit_test::AllShapes);

// Everyday boxes, several of whose corners centre +- half-width misses in one type or
// the other: [0.1, 0.3], [0.5, 1.7] and [2, 7.3] in double; [-2.5, 3.7], [0.25, 0.95]
// and [-0.9, 0.4] in float.
constexpr double kBoxes[][2] = {{0.1, 0.3},   {0.5, 1.7},  {-2.5, 3.7}, {2.0, 7.3},
                                {0.25, 0.95}, {-0.9, 0.4}, {0.1, 5.3}};
constexpr std::size_t kBoxCount = std::size(kBoxes);

template <class T, std::size_t In>
using Point = std::array<T, In>;

// What point evaluation must give at a point; Any where only agreement between the paths
// is required.
enum class Expect { Value, Nan, Any };

template <class T>
T below(T v) {
  return std::nextafter(v, -std::numeric_limits<T>::infinity());
}
template <class T>
T above(T v) {
  return std::nextafter(v, std::numeric_limits<T>::infinity());
}

template <class T, std::size_t In, std::size_t Out>
struct Fitted {
  Tree<T, In, Out> tree;
  T a[In], b[In];  // the caller's corners

  void expect_same(const T* got, const T* want, const char* path, std::size_t k) const {
    for (std::size_t o = 0; o < Out; ++o)
      EXPECT_EQ(bits_of(got[o]), bits_of(want[o])) << path << " point " << k << " output " << o;
  }

  // Every path on `points`, point evaluation held to `expect`.
  void check(const std::vector<Point<T, In>>& points, const std::vector<Expect>& expect) const {
    const std::size_t n = points.size();
    std::vector<T> x(n * In), want(n * Out);
    for (std::size_t k = 0; k < n; ++k) {
      std::copy(points[k].begin(), points[k].end(), x.begin() + k * In);
      tree.eval(&x[k * In], &want[k * Out]);
      for (std::size_t o = 0; o < Out; ++o) {
        const T v = want[k * Out + o];
        if (expect[k] == Expect::Value) {
          EXPECT_FALSE(std::isnan(v)) << "point " << k << " of the caller's box";
        } else if (expect[k] == Expect::Nan) {
          EXPECT_EQ(bits_of(v), bits_of(quiet_nan<T>())) << "point " << k << " outside";
        }
      }
    }
    // Every point through batches below the point-by-point limit, then all of them at once.
    for (std::size_t count : {std::size_t(31), n}) {
      for (std::size_t first = 0; first < n; first += count) {
        const std::size_t m = std::min(count, n - first);
        const T* xs = x.data() + first * In;
        const T* ws = want.data() + first * Out;
        std::vector<T> y(m * Out);
        tree.batch(xs, y.data(), m);
        for (std::size_t k = 0; k < m; ++k)
          expect_same(&y[k * Out], &ws[k * Out], "batch", first + k);
        if constexpr (Out > 1) {
          std::vector<T> blocks(m * Out);
          std::array<T*, Out> ys;
          for (std::size_t o = 0; o < Out; ++o) ys[o] = blocks.data() + o * m;
          tree.transposed(xs, ys, m);
          for (std::size_t k = 0; k < m; ++k)
            for (std::size_t o = 0; o < Out; ++o)
              EXPECT_EQ(bits_of(ys[o][k]), bits_of(ws[k * Out + o])) << "transposed " << first + k;
        }
      }
    }
    if constexpr (In == 1) {
      std::vector<std::size_t> order(n);
      for (std::size_t k = 0; k < n; ++k) order[k] = k;
      std::stable_sort(order.begin(), order.end(),
                       [&](std::size_t i, std::size_t j) { return x[i] < x[j]; });
      std::vector<T> xs(n), ys(n * Out);
      for (std::size_t k = 0; k < n; ++k) xs[k] = x[order[k]];
      tree.sorted(xs.data(), ys.data(), n);
      for (std::size_t k = 0; k < n; ++k)
        expect_same(&ys[k * Out], &want[order[k] * Out], "sorted", order[k]);
      // Alone, every point starts a run, and a point that starts a run is tested against
      // the domain: past a single subtree's box edge that lies beyond the domain's, it
      // gets NaN where point evaluation, testing the subtree's box, gives a value.
      const locate::Bounds<T, 1> domain = locate::admitted(tree, tree.lo, tree.hi);
      T nan_row[Out];
      for (std::size_t o = 0; o < Out; ++o) nan_row[o] = quiet_nan<T>();
      for (std::size_t k = 0; k < n; ++k) {
        T y[Out];
        tree.sorted(&x[k], y, 1);
        const bool in_domain = domain.lo[0] <= x[k] && x[k] <= domain.hi[0];
        expect_same(y, in_domain ? &want[k * Out] : nan_row, "sorted alone", k);
      }
    }
  }
};

// Fits `value` over the caller's box of f (absolute-max tolerance).
template <class T, std::size_t In, std::size_t Out, class Value>
void fit_function(Fitted<T, In, Out>& f, Value value, double tol,
                  std::int32_t min_uniform_depth = 0) {
  Recorder<T> recorder;
  recorder.in_dim = In;
  recorder.value = std::move(value);
  FitOptions options;
  options.tol_kind = QUILLFERN_TOL_ABSOLUTE_MAX;
  options.min_uniform_depth = min_uniform_depth;
  const FitArgs<T> args{&Recorder<T>::call, &recorder, f.a, f.b, tol, &options};
  fill_tree(f.tree, args);
}

template <class T, std::size_t In, std::size_t Out>
void fit_box(Fitted<T, In, Out>& f, double tol) {
  fit_function(
      f,
      [](const T* x, T* y) {
        for (std::size_t o = 0; o < Out; ++o) {
          double s = 0.4 * double(o);
          for (std::size_t d = 0; d < In; ++d) s += (2.2 - 0.6 * double(d)) * double(x[d]);
          y[o] = static_cast<T>(std::sin(s) + 0.5 * double(o));
        }
      },
      tol);
}

TYPED_TEST(CallerBox, EveryPointOfTheCallersBoxEvaluatesOnEveryPath) {
  using S = TypeParam;
  using T = typename S::T;
  constexpr std::size_t In = S::In, Out = S::Out;
  // A loose fit (one leaf per cell: the general path) and a finer one (leaf tables, and
  // the single-table fast path where the grid has one cell). In 3-D one fit gives both.
  const std::vector<double> tols =
      In == 3 ? std::vector<double>{1e-2} : std::vector<double>{1e-1, 1e-5};
  std::size_t missed = 0, fast_fits = 0, general_fits = 0;
  for (std::size_t first = 0; first < kBoxCount; ++first) {
    for (double tol : tols) {
      SCOPED_TRACE(testing::Message() << "box " << first << " tol " << tol);
      Fitted<T, In, Out> f;
      for (std::size_t d = 0; d < In; ++d) {
        // Every third box on the next axis: some domains are one grid cell, some several.
        f.a[d] = static_cast<T>(kBoxes[(first + 3 * d) % kBoxCount][0]);
        f.b[d] = static_cast<T>(kBoxes[(first + 3 * d) % kBoxCount][1]);
      }
      ASSERT_NO_THROW(fit_box(f, tol));
      const auto& tree = f.tree;
      const bool fast = tree.subtrees.size() == 1 && !tree.subtrees[0].leaf_table.empty();
      (fast ? fast_fits : general_fits) += 1;

      // Per axis: the caller's corners, their inner neighbours and the middle; just
      // outside everything (caller's box, domain, single subtree's box) on either side.
      std::array<std::array<T, 5>, In> axis;
      std::array<T, In> mid, outer_lo, outer_hi;
      for (std::size_t d = 0; d < In; ++d) {
        const T a = f.a[d], b = f.b[d];
        mid[d] = (a + b) * T(0.5);
        axis[d] = {a, above(a), mid[d], below(b), b};
        T lo = std::min(a, tree.lo[d]), hi = std::max(b, tree.hi[d]);
        if (fast) {
          lo = std::min(lo, tree.subtrees[0].lo[d]);
          hi = std::max(hi, tree.subtrees[0].hi[d]);
          missed += a < tree.subtrees[0].lo[d] || b > tree.subtrees[0].hi[d];
        } else {
          missed += a < tree.lo[d] || b > tree.hi[d];
        }
        outer_lo[d] = below(lo);
        outer_hi[d] = above(hi);
      }

      std::vector<Point<T, In>> points;
      std::vector<Expect> inside;
      // Every combination of the five values per axis (the corners among them).
      std::size_t combos = 1;
      for (std::size_t d = 0; d < In; ++d) combos *= 5;
      for (std::size_t c = 0; c < combos; ++c) {
        Point<T, In> p;
        for (std::size_t d = 0, rest = c; d < In; ++d, rest /= 5) p[d] = axis[d][rest % 5];
        points.push_back(p);
        inside.push_back(Expect::Value);
      }
      // A linspace along the diagonal, its endpoints exactly the caller's corners.
      for (std::size_t k = 0; k <= 100; ++k) {
        Point<T, In> p;
        for (std::size_t d = 0; d < In; ++d) {
          const double t = double(k) / 100.0;
          const T v = static_cast<T>(double(f.a[d]) + t * (double(f.b[d]) - double(f.a[d])));
          p[d] = k == 0 ? f.a[d] : k == 100 ? f.b[d] : std::min(std::max(v, f.a[d]), f.b[d]);
        }
        points.push_back(p);
        inside.push_back(Expect::Value);
      }
      for (std::size_t d = 0; d < In; ++d) {
        for (T v : {outer_lo[d], outer_hi[d]}) {
          Point<T, In> p = mid;
          p[d] = v;
          points.push_back(p);
          inside.push_back(Expect::Nan);
        }
      }
      f.check(points, inside);
    }
  }
  // The table holds what it is for: caller corners outside the box a path tests, on
  // both paths.
  EXPECT_GT(missed, 0u);
  EXPECT_GT(fast_fits, 0u);
  EXPECT_GT(general_fits, 0u);
}

// How far outside the caller's box a point still evaluates. The stored boxes are centre
// +- half-width rounded in T: with U the spacing of T at max(|lo|, |hi|) on an axis, the
// domain lies within U of the caller's bounds and a single subtree's box, whose centre is
// rounded once more, within 2U. Every path gives the quiet NaN beyond that.
constexpr int kOutsideUlps = 2;

// A bound is lo + lo_eps * epsilon, so that one entry serves both types.
struct OutsideCase {
  double lo, lo_eps, hi, hi_eps;
};
constexpr OutsideCase kOutsideCases[] = {
    {0.3, 0, 0.4, 0},           // the domain misses the lower bound in double, the upper in float
    {-0.011, 0, 0.006, 0},      // across zero: the single subtree's box reaches past the domain's
    {3e9, 0, 3000004736.1, 0},  // far from zero (an ulp of 256 in float): the domain misses by U
    {-2, 1, 0, -3.96875},       // the single subtree's upper edge lands 1.47U out
};

template <class T>
T spacing_at(T m) {
  return std::ldexp(T(1), std::ilogb(m) - (std::numeric_limits<T>::digits - 1));
}

// The first value of T strictly beyond edge + step (away from edge), found from the exact
// sum s + err of edge and step.
template <class T>
T first_beyond(T edge, T step) {
  const T s = edge + step;
  const T back = s - edge;
  const T err = (edge - (s - back)) + (step - back);
  const bool rounded_out = step > 0 ? err < 0 : err > 0;
  return rounded_out ? s : std::nextafter(s, step * std::numeric_limits<T>::infinity());
}

template <class T, std::size_t In, std::size_t Out>
void fit_constant(Fitted<T, In, Out>& f, std::int32_t min_uniform_depth) {
  fit_function(
      f,
      [](const T*, T* y) {
        for (std::size_t o = 0; o < Out; ++o) y[o] = T(1.5) + T(o);
      },
      1e-3, min_uniform_depth);
}

TYPED_TEST(CallerBox, NothingEvaluatesBeyondTheRoundingOfTheStoredBox) {
  using S = TypeParam;
  using T = typename S::T;
  constexpr std::size_t In = S::In, Out = S::Out;
  const T eps = std::numeric_limits<T>::epsilon();
  for (const OutsideCase& c : kOutsideCases) {
    const T lo = T(c.lo) + T(c.lo_eps) * eps, hi = T(c.hi) + T(c.hi_eps) * eps;
    // Depth 0 keeps the root leaf without a table (the general path); depth 1 builds the
    // table of the one grid cell (the fast path).
    for (std::int32_t depth : {0, 1}) {
      SCOPED_TRACE(testing::Message() << "box [" << lo << ", " << hi << "] depth " << depth);
      Fitted<T, In, Out> f;
      for (std::size_t d = 0; d < In; ++d) {
        // Odd axes mirrored: the rounding is not symmetric about zero.
        f.a[d] = d % 2 ? -hi : lo;
        f.b[d] = d % 2 ? -lo : hi;
      }
      ASSERT_NO_THROW(fit_constant(f, depth));
      const auto& tree = f.tree;
      ASSERT_EQ(locate::is_single_table(tree.subtrees), depth == 1);

      std::vector<Point<T, In>> points;
      std::vector<Expect> expect;
      for (std::size_t corner = 0; corner < (std::size_t(1) << In); ++corner) {
        Point<T, In> p;
        for (std::size_t d = 0; d < In; ++d) p[d] = (corner >> d) & 1u ? f.b[d] : f.a[d];
        points.push_back(p);
        expect.push_back(Expect::Value);
      }
      Point<T, In> mid;
      for (std::size_t d = 0; d < In; ++d) mid[d] = (f.a[d] + f.b[d]) * T(0.5);
      for (std::size_t d = 0; d < In; ++d) {
        const T u = spacing_at(std::max(std::fabs(f.a[d]), std::fabs(f.b[d])));
        for (const int side : {-1, 1}) {
          const T edge = side < 0 ? f.a[d] : f.b[d];
          const T far = side * std::numeric_limits<T>::infinity();
          const T beyond = first_beyond(edge, T(side * kOutsideUlps) * u);
          Point<T, In> p = mid;
          p[d] = beyond;
          points.push_back(p);
          expect.push_back(Expect::Nan);
          // Where the stored boxes end, between the caller's bound and `beyond`, the
          // paths must agree with point evaluation.
          std::vector<T> edges = {side < 0 ? tree.lo[d] : tree.hi[d]};
          if (tree.subtrees.size() == 1)
            edges.push_back(side < 0 ? tree.subtrees[0].lo[d] : tree.subtrees[0].hi[d]);
          for (const T e : edges)
            for (const T v : {e, std::nextafter(e, far)})
              if (side * (v - edge) > 0 && side * (beyond - v) > 0) {
                p[d] = v;
                points.push_back(p);
                expect.push_back(Expect::Any);
              }
        }
      }
      // Enough points for the bucketed batch kernels.
      for (std::size_t k = 0; points.size() < 40; ++k) {
        const Point<T, In> p = points[k];
        points.push_back(p);
        expect.push_back(expect[k]);
      }
      f.check(points, expect);
    }
  }
}

}  // namespace
