// Fits that must fail rather than return a function that is NaN where it should not be:
// domains no fit can serve (before any callback call), and leaves whose coefficients are
// not finite.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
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
  struct Case {
    Axis bad;
    std::string text;
  };
  const Case cases[] = {
      {{1, 0}, kNotFinite},     {{nan, 1}, kNotFinite},     {{0, nan}, kNotFinite},
      {{-inf, 1}, kNotFinite},  {{0, inf}, kNotFinite},     {{-inf, inf}, kNotFinite},
      {{inf, inf}, kNotFinite}, {{-huge, huge}, kTooLarge}, {{huge, 1.7 * huge}, kTooLarge},
      {{-past, 0}, kTooLarge},  {{0, past}, kTooLarge},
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
  // reversed on any axis, then magnitude (equal bounds alone keep their own texts, from
  // the root probe).
  Recorder<T> r;
  const T lo[2] = {static_cast<T>(-huge), 1}, hi[2] = {static_cast<T>(huge), 0};
  EXPECT_EQ(fit<T>(r, 2, 1, lo, hi, nullptr, 0.0), nullptr);
  EXPECT_STREQ(quillfern_last_error(), "quillfern::fit: tolerance must be > 0");
  EXPECT_EQ(fit<T>(r, 2, 1, lo, hi, nullptr, 1e-3), nullptr);
  EXPECT_EQ(quillfern_last_error(), kNotFinite);
  const T equal_lo[2] = {1, static_cast<T>(-huge)}, equal_hi[2] = {1, 0};
  EXPECT_EQ(fit<T>(r, 2, 1, equal_lo, equal_hi, nullptr, 1e-3), nullptr);
  EXPECT_EQ(quillfern_last_error(), kTooLarge);
  EXPECT_TRUE(r.points.empty());
}

TEST(FitRejects, InvalidDomainsFailBeforeAnyCall) {
  expect_domain_rejected<double>();
  expect_domain_rejected<float>();
}

// Bounds of exactly the largest allowed magnitude still fit.
template <class T>
void expect_largest_domain_fits() {
  const T limit = std::ldexp(T(1), std::numeric_limits<T>::max_exponent - 2);
  for (int in = 1; in <= 3; ++in) {
    SCOPED_TRACE(in);
    Recorder<T> r;
    r.value = [](const T*, T* y) { y[0] = 2; };
    const T lo[3] = {-limit, -limit, -limit}, hi[3] = {limit, limit, limit};
    auto h = fit<T>(r, in, 1, lo, hi, nullptr, 1e-3);
    ASSERT_NE(h, nullptr) << quillfern_last_error();
    T y = 0;
    fit_test::eval<T>(h.get(), hi, &y);
    EXPECT_EQ(y, T(2));
  }
}

TEST(FitRejects, BoundsAtTheLimitFit) {
  expect_largest_domain_fits<double>();
  expect_largest_domain_fits<float>();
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
