// The caller's own box evaluates on every path. The fitted domain is centre +- half-width
// and can miss the corners the caller passed by an ulp; every point of the caller's closed
// box still gets a value, points outside both boxes get the quiet NaN, and every path
// returns the bits of point evaluation.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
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

  // Every path on `points`; inside[k] says whether point k lies in the caller's box.
  void check(const std::vector<Point<T, In>>& points, const std::vector<bool>& inside) const {
    const std::size_t n = points.size();
    std::vector<T> x(n * In), want(n * Out);
    for (std::size_t k = 0; k < n; ++k) {
      std::copy(points[k].begin(), points[k].end(), x.begin() + k * In);
      tree.eval(&x[k * In], &want[k * Out]);
      for (std::size_t o = 0; o < Out; ++o) {
        const T v = want[k * Out + o];
        if (inside[k])
          EXPECT_FALSE(std::isnan(v)) << "point " << k << " of the caller's box";
        else
          EXPECT_EQ(bits_of(v), bits_of(quiet_nan<T>())) << "point " << k << " outside";
      }
    }
    // Batches below and above the point-by-point limit.
    for (std::size_t count : {std::min<std::size_t>(n, 31), n}) {
      std::vector<T> y(count * Out);
      tree.batch(x.data(), y.data(), count);
      for (std::size_t k = 0; k < count; ++k) expect_same(&y[k * Out], &want[k * Out], "batch", k);
      if constexpr (Out > 1) {
        std::vector<T> blocks(count * Out);
        std::array<T*, Out> ys;
        for (std::size_t o = 0; o < Out; ++o) ys[o] = blocks.data() + o * count;
        tree.transposed(x.data(), ys, count);
        for (std::size_t k = 0; k < count; ++k)
          for (std::size_t o = 0; o < Out; ++o)
            EXPECT_EQ(bits_of(ys[o][k]), bits_of(want[k * Out + o])) << "transposed " << k;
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
    }
  }
};

template <class T, std::size_t In, std::size_t Out>
void fit_box(Fitted<T, In, Out>& f, double tol) {
  Recorder<T> recorder;
  recorder.in_dim = In;
  recorder.value = [](const T* x, T* y) {
    for (std::size_t o = 0; o < Out; ++o) {
      double s = 0.4 * double(o);
      for (std::size_t d = 0; d < In; ++d) s += (2.2 - 0.6 * double(d)) * double(x[d]);
      y[o] = static_cast<T>(std::sin(s) + 0.5 * double(o));
    }
  };
  FitOptions options;
  options.tol_kind = QUILLFERN_TOL_ABSOLUTE_MAX;
  const FitArgs<T> args{&Recorder<T>::call, &recorder, f.a, f.b, tol, &options};
  fill_tree(f.tree, args);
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
      std::vector<bool> inside;
      // Every combination of the five values per axis (the corners among them).
      std::size_t combos = 1;
      for (std::size_t d = 0; d < In; ++d) combos *= 5;
      for (std::size_t c = 0; c < combos; ++c) {
        Point<T, In> p;
        for (std::size_t d = 0, rest = c; d < In; ++d, rest /= 5) p[d] = axis[d][rest % 5];
        points.push_back(p);
        inside.push_back(true);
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
        inside.push_back(true);
      }
      for (std::size_t d = 0; d < In; ++d) {
        for (T v : {outer_lo[d], outer_hi[d]}) {
          Point<T, In> p = mid;
          p[d] = v;
          points.push_back(p);
          inside.push_back(false);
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

}  // namespace
