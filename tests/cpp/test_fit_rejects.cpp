// Fits that must fail rather than return a function that is NaN where it should not be:
// domains no fit can serve (before any callback call), leaves whose coordinate map
// overflows, and leaves whose coefficients are not finite.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "test_fit_support.hpp"

namespace {

using fit_test::CerrCapture;
using fit_test::fit;
using fit_test::opts;
using fit_test::Recorder;

const std::string kNotFinite = "Domain bounds must be finite, with lo < hi in every dimension";
const std::string kTooLarge = "Domain bounds are too large in magnitude for this value type";
const std::string kTooClose = "Domain bounds are too close together for this value type";

// One axis of a domain.
struct Axis {
  double lo, hi;
};

template <class T>
void expect_domain_rejected() {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 2^1022 for double, 2^126 for float: the largest magnitude a bound may have.
  const double limit = std::ldexp(1.0, std::numeric_limits<T>::max_exponent - 2);
  const double past = double(std::nextafter(static_cast<T>(limit), std::numeric_limits<T>::max()));
  const double huge = sizeof(T) == 8 ? 1e308 : 1e38;
  // The smallest width a box may have: the smallest normal number of T.
  const T min_width = std::numeric_limits<T>::min();
  const double below = double(std::nextafter(min_width, T(0)));
  // A normal bound whose neighbour lies closer than min_width.
  const T normal = std::ldexp(T(1), std::numeric_limits<T>::min_exponent + 10);
  const double next = double(std::nextafter(normal, T(1)));
  struct Case {
    Axis bad;
    std::string text;
  };
  const Case cases[] = {
      {{1, 0}, kNotFinite},
      {{nan, 1}, kNotFinite},
      {{0, nan}, kNotFinite},
      {{-inf, 1}, kNotFinite},
      {{0, inf}, kNotFinite},
      {{-inf, inf}, kNotFinite},
      {{inf, inf}, kNotFinite},
      {{-huge, huge}, kTooLarge},
      {{huge, 1.7 * huge}, kTooLarge},
      {{-past, 0}, kTooLarge},
      {{0, past}, kTooLarge},
      {{0, below}, kTooClose},
      {{-below, 0}, kTooClose},
      {{-0.25 * double(min_width), 0.25 * double(min_width)}, kTooClose},
      {{double(normal), next}, kTooClose},
      {{-next, -double(normal)}, kTooClose},
  };
  for (int in = 1; in <= 3; ++in) {
    for (const Case& c : cases) {
      // The bad axis last, the others ordinary; a large min_uniform_depth would warn.
      SCOPED_TRACE(testing::Message() << in << "-D [" << c.bad.lo << ", " << c.bad.hi << "]");
      T lo[3] = {0, 0, 0}, hi[3] = {1, 1, 1};
      lo[in - 1] = static_cast<T>(c.bad.lo);
      hi[in - 1] = static_cast<T>(c.bad.hi);
      Recorder<T> r;
      const auto o = opts(QUILLFERN_TOL_RELATIVE_MAX, 50, -1, 0, 19);
      CerrCapture err;
      EXPECT_EQ(fit<T>(r, in, 2, lo, hi, &o, 1e-3), nullptr);
      EXPECT_EQ(quillfern_last_error(), c.text);
      EXPECT_TRUE(r.points.empty());
      EXPECT_EQ(err.text.str(), "");
    }
  }
  // Order of the checks: a bad tolerance first, then bounds that are not finite or
  // reversed on any axis, then magnitude, then closeness, each over all axes (equal
  // bounds alone keep their own texts, from the root probe).
  Recorder<T> r;
  const T lo[3] = {0, static_cast<T>(-huge), 1},
          hi[3] = {static_cast<T>(below), static_cast<T>(huge), 0};
  EXPECT_EQ(fit<T>(r, 3, 1, lo, hi, nullptr, 0.0), nullptr);
  EXPECT_STREQ(quillfern_last_error(), "quillfern::fit: tolerance must be > 0");
  EXPECT_EQ(fit<T>(r, 3, 1, lo, hi, nullptr, 1e-3), nullptr);
  EXPECT_EQ(quillfern_last_error(), kNotFinite);
  EXPECT_EQ(fit<T>(r, 2, 1, lo, hi, nullptr, 1e-3), nullptr);
  EXPECT_EQ(quillfern_last_error(), kTooLarge);
  const T equal_lo[2] = {1, static_cast<T>(-huge)}, equal_hi[2] = {1, 0};
  EXPECT_EQ(fit<T>(r, 2, 1, equal_lo, equal_hi, nullptr, 1e-3), nullptr);
  EXPECT_EQ(quillfern_last_error(), kTooLarge);
  const T close_lo[2] = {T(0.5), 0}, close_hi[2] = {T(0.5), min_width / 2};
  EXPECT_EQ(fit<T>(r, 2, 1, close_lo, close_hi, nullptr, 1e-3), nullptr);
  EXPECT_EQ(quillfern_last_error(), kTooClose);
  EXPECT_TRUE(r.points.empty());
}

TEST(FitRejects, InvalidDomainsFailBeforeAnyCall) {
  expect_domain_rejected<double>();
  expect_domain_rejected<float>();
}

// Boxes at both limits still fit, and every corner evaluates: bounds of exactly the
// largest allowed magnitude, and widths of exactly the smallest (min_width).
template <class T>
void expect_limit_domains_fit() {
  const T limit = std::ldexp(T(1), std::numeric_limits<T>::max_exponent - 2);
  const T w = std::numeric_limits<T>::min();
  const T normal = std::ldexp(T(1), std::numeric_limits<T>::min_exponent + 10);
  const Axis axes[] = {
      {-limit, limit}, {0, w}, {-w, 0}, {normal, normal + w}, {-normal - w, -normal}};
  for (int in = 1; in <= 3; ++in) {
    for (const Axis& axis : axes) {
      SCOPED_TRACE(testing::Message() << in << "-D [" << axis.lo << ", " << axis.hi << "]");
      const T a = static_cast<T>(axis.lo), b = static_cast<T>(axis.hi);
      ASSERT_TRUE(b - a == w || b == limit);
      Recorder<T> r;
      r.value = [](const T*, T* y) { y[0] = -3; };
      const T lo[3] = {a, a, a}, hi[3] = {b, b, b};
      auto h = fit<T>(r, in, 1, lo, hi, nullptr, 1e-3);
      ASSERT_NE(h, nullptr) << quillfern_last_error();
      for (int corner = 0; corner < (1 << in); ++corner) {
        T x[3], y = 0;
        for (int d = 0; d < in; ++d) x[d] = (corner >> d) & 1 ? hi[d] : lo[d];
        fit_test::eval<T>(h.get(), x, &y);
        EXPECT_EQ(y, T(-3)) << "corner " << corner;
      }
    }
  }
}

TEST(FitRejects, DomainsAtTheLimitsFit) {
  expect_limit_domains_fit<double>();
  expect_limit_domains_fit<float>();
}

std::string narrow_text(const std::string& box) {
  return "Quillfern fit error: the leaf on panel " + box +
         " is too narrow for this value type \xE2\x80\x94 its coordinate map overflows; fit a "
         "wider domain (rescale the inputs), or lower max_depth.";
}

// BOX with the same axis [lo, hi) on each of `in` axes.
std::string cube_box(int in, const std::string& lo, const std::string& hi) {
  const std::string axis = "[" + lo + ", " + hi + ")";
  if (in == 1) return axis;
  std::string box = "[" + axis;
  for (int d = 1; d < in; ++d) box += " x " + axis;
  return box + "]";
}

// Leaves whose map 1 / width overflows: samples collapse onto the centre, every other
// point has an infinite local coordinate, and the NaN measure accepts the leaf.
template <class T>
void expect_narrow_leaves_fail(const std::string& quarter) {
  const T nan = std::numeric_limits<T>::quiet_NaN();
  const T w = std::numeric_limits<T>::min();
  // Two normal bounds 5 ulps apart (ulp = w / 4): the table of depth 2 needs the scale
  // 4 / (4 ulp) = 1 / ulp, which overflows, while each leaf, rounded outwards to 2 ulps
  // wide, keeps a finite map.
  const T table_lo = T(1.5) * std::ldexp(T(1), std::numeric_limits<T>::min_exponent +
                                                   std::numeric_limits<T>::digits - 4);
  const T table_hi = table_lo + T(1.25) * w;
  std::ostringstream table_lo_text, table_hi_text;
  table_lo_text << double(table_lo);
  table_hi_text << double(table_lo + w);
  struct Case {
    const char* what;
    int min_uniform_depth;
    T lo, hi;
    std::function<T(const T*)> f;
    std::string lo_text, hi_text;
  };
  const std::vector<Case> cases = {
      {"forced levels", 2, 0, w, [](const T*) { return T(1); }, "0", quarter},
      // The map is checked before the coefficients.
      {"forced levels, NaN samples", 2, 0, w, [&](const T*) { return nan; }, "0", quarter},
      {"oscillation", 0, 0, w,
       [&](const T* x) {
         T s = 0;
         for (std::size_t d = 0; d < 3; ++d) s += std::sin(T(64) * (x[d] / w));
         return s;
       },
       "0", quarter},
      {"leaf table", 2, table_lo, table_hi, [](const T*) { return T(1); }, table_lo_text.str(),
       table_hi_text.str()},
  };
  for (int in = 1; in <= 3; ++in) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << in << "-D " << c.what);
      Recorder<T> r;
      r.value = [&](const T* x, T* y) {
        T point[3] = {0, 0, 0};
        for (int d = 0; d < in; ++d) point[d] = x[d];
        y[0] = c.f(point);
      };
      const T lo[3] = {c.lo, c.lo, c.lo}, hi[3] = {c.hi, c.hi, c.hi};
      const auto o = opts(QUILLFERN_TOL_ABSOLUTE_MAX, 50, -1, 0, c.min_uniform_depth);
      EXPECT_EQ(fit<T>(r, in, 1, lo, hi, &o, 1e-3), nullptr);
      EXPECT_EQ(quillfern_last_error(), narrow_text(cube_box(in, c.lo_text, c.hi_text)));
    }
  }
  // The tail kinds see the same leaves.
  Recorder<T> r;
  r.value = [](const T*, T* y) { y[0] = 1; };
  const T lo = 0;
  const auto o = opts(QUILLFERN_TOL_RELATIVE_TAIL, 50, -1, 0, 2);
  EXPECT_EQ(fit<T>(r, 1, 1, &lo, &w, &o, 1e-3), nullptr);
  EXPECT_EQ(quillfern_last_error(), narrow_text("[0, " + quarter + ")"));

  // Best-effort leaves. Only the 1-in/1-out chain, which starts from a coefficient, can
  // reject a leaf with an infinite local coordinate (every other chain starts with
  // 0 x inf = NaN). Samples that change with every call make it infinite, so the
  // panel at the depth limit is rejected and its best-effort leaf is the first kept,
  // whether best-effort leaves are allowed or not.
  for (const int allow : {1, 0}) {
    SCOPED_TRACE(allow);
    Recorder<T> counter;
    counter.value = [&](const T*, T* y) { y[0] = T(counter.points.size() % 7); };
    const auto limited = opts(QUILLFERN_TOL_ABSOLUTE_MAX, 2, -1, allow, 0);
    EXPECT_EQ(fit<T>(counter, 1, 1, &lo, &w, &limited, 1e-3), nullptr);
    EXPECT_EQ(quillfern_last_error(), narrow_text("[0, " + quarter + ")"));
    // Probe, cell and two halves (15 calls each), the first quarter, its best-effort leaf.
    EXPECT_EQ(counter.points.size(), 4 * 15u + 15u + 7u);
  }
}

TEST(FitRejects, NarrowLeavesFailTheFit) {
  expect_narrow_leaves_fail<double>("5.56268e-309");
  expect_narrow_leaves_fail<float>("2.93874e-39");
}

std::string unsampled_text(const std::string& box) {
  return "Quillfern fit error: the leaf on panel " + box +
         " is too narrow for this value type to sample \xE2\x80\x94 its sample points round onto "
         "each other; fit a wider domain (rescale the inputs), loosen tol, or lower max_depth.";
}

// 1 + the sum over the axes of u + u^2 / 2, u the axis of [lo, hi] mapped onto [-1, 1].
template <class T>
T quadratic(const T* x, int in, T lo, T hi) {
  double sum = 1;
  for (int d = 0; d < in; ++d) {
    const double u = (2 * double(x[d]) - (double(lo) + double(hi))) / (double(hi) - double(lo));
    sum += u + u * u / 2;
  }
  return static_cast<T>(sum);
}

// A tol finer than the value type resolves splits a box a few hundred ulps wide into leaves
// of a few ulps, whose seven sample points round onto three or four coordinates. Such a
// leaf passes its check points and used to be kept: the fit succeeded, thousands of times
// the tol off between them. Now the first one fails the fit. Leaves whose polynomial does
// not depend on the axis that collapses are exact and keep their fits, callback calls and all.
template <class T>
void expect_unsampled_leaves_fail() {
  const T eps = std::numeric_limits<T>::epsilon();
  struct Failing {
    int in;
    T lo, hi;
    double tol;
    std::string box;
  };
  const bool dbl = sizeof(T) == 8;
  std::vector<Failing> failing = {
      {1, 1, 1 + 200 * eps, 3e-3, dbl ? "[1, 1)" : "[1.00001, 1.00001)"},
      {1, 1, 1 + 500 * eps, 1e-3, dbl ? "[1, 1)" : "[1.00003, 1.00003)"},
      {1, 1, 1 + 5000 * eps, 1e-4, dbl ? "[1, 1)" : "[1.00047, 1.00047)"},
      {2, 1, 1 + 200 * eps, 1e-2,
       dbl ? "[[1, 1) x [1, 1)]" : "[[1.00002, 1.00002) x [1.00001, 1.00001)]"},
      {3, 1, 1 + 12 * eps, 1e-2, "[[1, 1) x [1, 1) x [1, 1)]"},
  };
  if (sizeof(T) == 4)  // About 3,000 ulps, split into 514 leaves at depth 11.
    failing.push_back({1, T(4.679178289279662e-07), T(4.6800445829831006e-07), 3.2e-4,
                       "[4.67983e-07, 4.67983e-07)"});
  for (const Failing& c : failing) {
    SCOPED_TRACE(testing::Message() << c.in << "-D [" << c.lo << ", " << c.hi << "] tol " << c.tol);
    Recorder<T> r;
    r.value = [&](const T* x, T* y) { y[0] = quadratic(x, c.in, c.lo, c.hi); };
    const T lo[3] = {c.lo, c.lo, c.lo}, hi[3] = {c.hi, c.hi, c.hi};
    const auto o = opts(QUILLFERN_TOL_ABSOLUTE_MAX);
    EXPECT_EQ(fit<T>(r, c.in, 1, lo, hi, &o, c.tol), nullptr);
    EXPECT_EQ(quillfern_last_error(), unsampled_text(c.box));
  }

  struct Kept {
    const char* what;
    int in;
    T lo[3], hi[3];
    double tol;
    int max_depth;
    std::function<T(const T*)> f;
    std::size_t calls;
    T x[3], y;  // a point and its value
  };
  const T w = 8 * eps;
  const auto step = [](T at) { return [at](const T* x) { return x[0] < at ? T(0) : T(1); }; };
  std::vector<Kept> kept;
  // A constant on a box a few ulps wide: every sample is equal, the leaf exact.
  for (int in = 1; in <= 3; ++in)
    kept.push_back({"constant",
                    in,
                    {1, 1, 1},
                    {1 + 4 * eps, 1 + 4 * eps, 1 + 4 * eps},
                    1e-9,
                    50,
                    [](const T*) { return T(2.5); },
                    std::size_t(in == 1   ? 30
                                : in == 2 ? 226
                                          : 1710),
                    {1 + 4 * eps, 1, 1 + 2 * eps},
                    T(2.5)});
  // The y axis is 8 ulps wide, the x axis (near 0) finely resolved; the function does not
  // depend on y.
  kept.push_back({"constant along a narrow axis",
                  2,
                  {0, 1},
                  {w, 1 + w},
                  1e-6,
                  50,
                  [w](const T* x) { return static_cast<T>(std::sin(3 * double(x[0] / w))); },
                  678,
                  {0, 1 + w},
                  0});
  // Jumps with best-effort leaves: beside the jump the leaves of the deepest levels are a
  // few ulps wide, but constant. At the last depth they are 2 ulps of 0.3 wide.
  const std::vector<int> depths =
      sizeof(T) == 8 ? std::vector<int>{20, 30, 50, 53} : std::vector<int>{20, 24};
  for (const int depth : depths) {
    const std::size_t calls = 37 + 30 * std::size_t(depth);
    kept.push_back({"step at 0.3", 1, {0}, {1}, 1e-6, depth, step(T(0.3)), calls, {T(0.25)}, 0});
    kept.push_back({"step at 1/3", 1, {0}, {1}, 1e-6, depth, step(T(1) / 3), calls, {T(0.4)}, 1});
    kept.push_back({"step at 0.5", 1, {0}, {1}, 1e-6, depth, step(T(0.5)), 60, {T(0.5)}, 1});
  }
  for (const Kept& c : kept) {
    SCOPED_TRACE(testing::Message() << c.in << "-D " << c.what << ", max_depth " << c.max_depth);
    Recorder<T> r;
    r.value = [&](const T* x, T* y) { y[0] = c.f(x); };
    const auto o = opts(QUILLFERN_TOL_ABSOLUTE_MAX, c.max_depth, -1, 1, 0);
    auto h = fit<T>(r, c.in, 1, c.lo, c.hi, &o, c.tol);
    EXPECT_EQ(r.points.size(), c.calls);
    if (!h) {
      ADD_FAILURE() << quillfern_last_error();
      continue;
    }
    T y = -1;
    fit_test::eval<T>(h.get(), c.x, &y);
    EXPECT_NEAR(double(y), double(c.y), c.tol);
  }
}

TEST(FitRejects, LeavesTheTypeCannotSampleFailTheFit) {
  expect_unsampled_leaves_fail<double>();
  expect_unsampled_leaves_fail<float>();
}

std::string not_finite_text(const std::string& box) {
  return "Quillfern fit error: the leaf on panel " + box +
         " is not finite \xE2\x80\x94 the function returned NaN or infinity there (or values too "
         "large for the value type); make it finite on the whole domain, or restrict the fit "
         "domain to skip this region.";
}

double chebyshev5(double x) {
  return 16 * std::pow(x, 5) - 20 * std::pow(x, 3) + 5 * x;
}

template <class T>
void expect_non_finite_leaves_fail() {
  const T nan = std::numeric_limits<T>::quiet_NaN();
  const T inf = std::numeric_limits<T>::infinity();
  // Samples below the largest T whose power-basis coefficients are not.
  const double huge = sizeof(T) == 8 ? 1e307 : 1.8e37;
  struct Case {
    const char* what;
    int in, kind, min_uniform_depth;
    double hi_x;
    std::function<T(const T*)> f;
    std::string box;
  };
  const std::vector<Case> cases = {
      {"NaN everywhere", 1, QUILLFERN_TOL_ABSOLUTE_MAX, 0, 1, [&](const T*) { return nan; },
       "[0, 1)"},
      {"NaN everywhere, tail kind", 1, QUILLFERN_TOL_ABSOLUTE_TAIL, 0, 1,
       [&](const T*) { return nan; }, "[0, 1)"},
      {"NaN on half the box", 1, QUILLFERN_TOL_RELATIVE_L2, 0, 1,
       [&](const T* x) { return x[0] > T(0.5) ? nan : x[0]; }, "[0, 1)"},
      {"an infinite sample", 1, QUILLFERN_TOL_ABSOLUTE_MAX, 0, 1,
       [&](const T* x) { return x[0] < T(0.25) ? inf : x[0]; }, "[0, 1)"},
      {"huge samples", 1, QUILLFERN_TOL_ABSOLUTE_MAX, 0, 1,
       [&](const T* x) { return static_cast<T>(huge * chebyshev5(2 * double(x[0]) - 1)); },
       "[0, 1)"},
      // The forced level's leaf is discarded; the first kept one names its half.
      {"forced level", 1, QUILLFERN_TOL_ABSOLUTE_MAX, 1, 1,
       [&](const T* x) { return x[0] > T(0.5) ? nan : x[0]; }, "[0.5, 1)"},
      // The probe's leaf over the whole domain is discarded; the second cell is kept.
      {"probe and second cell", 2, QUILLFERN_TOL_ABSOLUTE_MAX, 0, 2,
       [&](const T* x) { return x[0] > T(1.5) ? nan : x[1]; }, "[[1, 2) x [0, 1)]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder<T> r;
    r.value = [&](const T* x, T* y) { y[0] = c.f(x); };
    const T lo[2] = {0, 0}, hi[2] = {static_cast<T>(c.hi_x), 1};
    const auto o = opts(c.kind, 50, -1, 0, c.min_uniform_depth);
    EXPECT_EQ(fit<T>(r, c.in, 1, lo, hi, &o, 1e-3), nullptr);
    EXPECT_EQ(quillfern_last_error(), not_finite_text(c.box));
  }

  // A best-effort leaf at the depth limit: the panel's first sampling is finite and
  // rejected, its second (for the best-effort leaf) returns NaN.
  Recorder<T> r;
  r.value = [&](const T* x, T* y) { y[0] = r.points.size() > 30 ? nan : std::sin(T(9) * x[0]); };
  const T lo = T(0.1), hi = T(0.3);
  const auto o = opts(QUILLFERN_TOL_ABSOLUTE_MAX, 0, -1, 1, 0);
  EXPECT_EQ(fit<T>(r, 1, 1, &lo, &hi, &o, 1e-9), nullptr);
  EXPECT_EQ(quillfern_last_error(), not_finite_text("[0.1, 0.3)"));
  EXPECT_EQ(r.points.size(), 15u + 15u + 7u);

  // NaN only at the check points: the leaves stay finite and the fit succeeds as before.
  Recorder<T> checks;
  checks.value = [&](const T* x, T* y) {
    y[0] = (checks.points.size() - 1) % 15 >= 7 ? nan : std::sin(x[0]);
  };
  const T unit_lo = 0, unit_hi = 1;
  auto h = fit<T>(checks, 1, 1, &unit_lo, &unit_hi, nullptr, 1e-3);
  ASSERT_NE(h, nullptr) << quillfern_last_error();
  T y = 0;
  fit_test::eval<T>(h.get(), &unit_hi, &y);
  EXPECT_NEAR(double(y), std::sin(1.0), 1e-3);
}

TEST(FitRejects, NonFiniteLeavesFailTheFit) {
  expect_non_finite_leaves_fail<double>();
  expect_non_finite_leaves_fail<float>();
}

}  // namespace
