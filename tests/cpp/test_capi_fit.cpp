// Fit entries: argument checks and their order, options narrowing, exceptions
// turned into text, the value type of the result and QUILLFERN_FORCE_ARCH.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "capi_test_util.hpp"

namespace {

using qf_test::fit_smooth;
using qf_test::fit_with;
using qf_test::last_error;
using qf_test::leave_error_text;
using qf_test::probe_bits;
using qf_test::SmoothFn;

// Only double and float have a name, so an expected text built for any other type fails to
// compile.
template <class T>
struct FitNames;
template <>
struct FitNames<double> {
  static constexpr const char* entry = "quillfern_fit";
};
template <>
struct FitNames<float> {
  static constexpr const char* entry = "quillfernf_fit";
};

// For example, entry_text<float>("input_dim must be 1, 2, or 3") gives "quillfernf_fit: input_dim
// must be 1, 2, or 3".
template <class T>
std::string entry_text(const char* tail) {
  return std::string(FitNames<T>::entry) + ": " + tail;
}

template <class T>
class FitEntry : public ::testing::Test {};
using ValueTypes = ::testing::Types<double, float>;
TYPED_TEST_SUITE(FitEntry, ValueTypes);

// ---- argument checks: no fit runs, the callback is never called -----------------------

TYPED_TEST(FitEntry, NullPointerWinsOverBadDimensions) {
  using T = TypeParam;
  SmoothFn fn;
  const T lo[3] = {0, 0, 0}, hi[3] = {1, 1, 1};
  const auto cb = &qf_test::smooth_callback<T>;
  // Each flag says whether that pointer is passed. Every listed case leaves at least one pointer
  // null, including the case where all three are null.
  struct Case {
    bool callback, lo, hi;
  };
  for (Case c : {Case{false, true, true}, Case{true, false, true}, Case{true, true, false},
                 Case{false, false, false}}) {
    // The pairs (0, 1) and (4, 0) are invalid dimensions. The null-pointer text must still win,
    // which shows the pointer check runs first.
    for (auto [in, out] : {std::pair{1, 1}, std::pair{0, 1}, std::pair{4, 0}}) {
      leave_error_text();
      EXPECT_EQ(fit_with<T>(c.callback ? cb : nullptr, in, out, c.lo ? lo : nullptr,
                            c.hi ? hi : nullptr, &fn, nullptr, 1e-6),
                nullptr);
      EXPECT_EQ(last_error(), entry_text<T>("null callback or domain pointer"));
    }
  }
  EXPECT_EQ(fn.calls, 0);
}

TYPED_TEST(FitEntry, InputDimOutsideOneToThree) {
  using T = TypeParam;
  SmoothFn fn;
  const T lo[3] = {0, 0, 0}, hi[3] = {1, 1, 1};
  // Each bad input dimension is also paired with output 0, and the input text must win, so the
  // input check comes before the output check.
  for (int in : {0, -1, 4, 1 << 20}) {
    for (int out : {1, 0}) {
      leave_error_text();
      EXPECT_EQ(fit_with<T>(&qf_test::smooth_callback<T>, in, out, lo, hi, &fn, nullptr, 1e-6),
                nullptr);
      EXPECT_EQ(last_error(), entry_text<T>("input_dim must be 1, 2, or 3"));
    }
  }
  EXPECT_EQ(fn.calls, 0);
}

TYPED_TEST(FitEntry, OutputDimOutsideOneToThree) {
  using T = TypeParam;
  SmoothFn fn;
  const T lo[3] = {0, 0, 0}, hi[3] = {1, 1, 1};
  for (int in : {1, 2, 3}) {
    // INT_MIN joins the bad outputs, so negatives of any size are rejected with the same text.
    for (int out : {0, -1, 4, std::numeric_limits<int>::min()}) {
      leave_error_text();
      EXPECT_EQ(fit_with<T>(&qf_test::smooth_callback<T>, in, out, lo, hi, &fn, nullptr, 1e-6),
                nullptr);
      EXPECT_EQ(last_error(),
                entry_text<T>("unsupported output_dim; output_dim must be 1, 2, or 3"));
    }
  }
  EXPECT_EQ(fn.calls, 0);
}

// ---- real fits -------------------------------------------------------------------------

TYPED_TEST(FitEntry, SuccessGivesHandleOfItsValueTypeAndClearsText) {
  using T = TypeParam;
  // Outputs step by 2, so each input dimension is fitted with 1 and with 3 outputs: six fits at
  // the loose 1e-3.
  for (int in = 1; in <= 3; ++in) {
    for (int out = 1; out <= 3; out += 2) {
      SmoothFn fn{in, out};
      leave_error_text();
      quillfern_handle_t* h = fit_smooth<T>(fn, nullptr, 1e-3);
      ASSERT_NE(h, nullptr) << last_error();
      EXPECT_EQ(last_error(), "");
      EXPECT_EQ(quillfern_dtype(h), qf_test::kDtype<T>);
      EXPECT_EQ(quillfern_input_dim(h), in);
      EXPECT_EQ(quillfern_output_dim(h), out);
      EXPECT_GT(fn.calls, 0);
      quillfern_free(h);
    }
  }
}

TYPED_TEST(FitEntry, ToleranceMustBePositive) {
  using T = TypeParam;
  // -0.0 and NaN are rejected along with 0 and negatives. The text comes from quillfern::fit
  // without an entry prefix, unlike the argument checks.
  for (double tol : {0.0, -0.0, -1e-3, std::nan("")}) {
    SmoothFn fn;
    leave_error_text();
    EXPECT_EQ(fit_smooth<T>(fn, nullptr, tol), nullptr);
    EXPECT_EQ(last_error(), "quillfern::fit: tolerance must be > 0");
  }
}

// These give one throwing callback per value type and per kind of exception: a std::exception and
// a plain int.
void throw_runtime_error(const double*, double*, void*) {
  throw std::runtime_error("callback refused the point");
}
void throw_int(const double*, double*, void*) {
  throw 7;
}
void throw_runtime_error_f(const float*, float*, void*) {
  throw std::runtime_error("callback refused the point");
}
void throw_int_f(const float*, float*, void*) {
  throw 7;
}

// Whatever escapes the builder becomes the text; nothing leaks (sanitizer leg).
TEST(FitEntryExceptions, StandardExceptionTextOrUnknown) {
  const double lo[2] = {0, 0}, hi[2] = {1, 1};
  const float lof[2] = {0, 0}, hif[2] = {1, 1};
  // The what() text of a standard exception becomes the error text unchanged. Any other thrown
  // value gives the entry's own "unknown exception" text.
  EXPECT_EQ(quillfern_fit(&throw_runtime_error, 2, 2, lo, hi, nullptr, nullptr, 1e-6), nullptr);
  EXPECT_EQ(last_error(), "callback refused the point");
  EXPECT_EQ(quillfern_fit(&throw_int, 2, 2, lo, hi, nullptr, nullptr, 1e-6), nullptr);
  EXPECT_EQ(last_error(), "quillfern_fit: unknown exception during fit");
  EXPECT_EQ(quillfernf_fit(&throw_runtime_error_f, 2, 1, lof, hif, nullptr, nullptr, 1e-6),
            nullptr);
  EXPECT_EQ(last_error(), "callback refused the point");
  EXPECT_EQ(quillfernf_fit(&throw_int_f, 2, 1, lof, hif, nullptr, nullptr, 1e-6), nullptr);
  EXPECT_EQ(last_error(), "quillfernf_fit: unknown exception during fit");
}

// ---- options ---------------------------------------------------------------------------

template <class T>
std::optional<std::vector<std::uint64_t>> fit_and_probe(SmoothFn fn, const quillfern_opts_t* opts,
                                                        double tol, long* calls = nullptr) {
  // fn is a copy, so each call starts from calls = 0. The count is stored even when the fit fails,
  // and a failure returns nullopt with the reason left in last_error().
  quillfern_handle_t* h = fit_smooth<T>(fn, opts, tol);
  if (calls) *calls = fn.calls;
  if (!h) return std::nullopt;
  auto bits = probe_bits<T>(h);
  quillfern_free(h);
  return bits;
}

// Any int32 is cast into the enum, including values outside it, so the narrowing of tol_kind can
// be tested.
quillfern_opts_t options_with_kind(std::int32_t kind) {
  quillfern_opts_t opts;
  quillfern_default_opts(&opts);
  opts.tol_kind = static_cast<quillfern_tol_kind_t>(kind);
  return opts;
}

TYPED_TEST(FitEntry, NullOptionsAreTheDefaults) {
  using T = TypeParam;
  quillfern_opts_t defaults;
  quillfern_default_opts(&defaults);
  long calls_null = 0, calls_default = 0;
  // Null options and explicit defaults must give identical probe bits and the same number of
  // callback calls.
  const auto a = fit_and_probe<T>(SmoothFn{2, 2}, nullptr, qf_test::kEasyTol<T>, &calls_null);
  const auto b = fit_and_probe<T>(SmoothFn{2, 2}, &defaults, qf_test::kEasyTol<T>, &calls_default);
  ASSERT_TRUE(a && b) << last_error();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(calls_null, calls_default);
}

// Only the low byte of tol_kind reaches the fit.
TYPED_TEST(FitEntry, ToleranceKindIsNarrowedToItsLowByte) {
  using T = TypeParam;
  // 256 and 258 differ from 0 and 2 only above the low byte. Each pair must give bit-identical
  // fits, with kind 0 tried in 1-D and kind 2 in 2-D.
  const quillfern_opts_t kind0 = options_with_kind(0), kind256 = options_with_kind(256);
  const quillfern_opts_t kind2 = options_with_kind(2), kind258 = options_with_kind(258);
  const auto tail = fit_and_probe<T>(SmoothFn{1, 1}, &kind0, qf_test::kEasyTol<T>);
  const auto tail_wrapped = fit_and_probe<T>(SmoothFn{1, 1}, &kind256, qf_test::kEasyTol<T>);
  ASSERT_TRUE(tail && tail_wrapped) << last_error();
  EXPECT_EQ(*tail, *tail_wrapped);
  const auto max = fit_and_probe<T>(SmoothFn{2, 1}, &kind2, qf_test::kEasyTol<T>);
  const auto max_wrapped = fit_and_probe<T>(SmoothFn{2, 1}, &kind258, qf_test::kEasyTol<T>);
  ASSERT_TRUE(max && max_wrapped) << last_error();
  EXPECT_EQ(*max, *max_wrapped);

  // The low bytes of these four are 255, 6, 255 and 6 (-1 has low byte 255). The test expects
  // every one of them rejected with the sampling text.
  for (std::int32_t unknown : {-1, 6, 255, 0x7FFFFF06}) {
    const quillfern_opts_t opts = options_with_kind(unknown);
    EXPECT_FALSE(fit_and_probe<T>(SmoothFn{1, 1}, &opts, qf_test::kEasyTol<T>)) << unknown;
    EXPECT_EQ(last_error(), "Quillfern fit error: unknown tolerance type for sampling");
  }
}

TYPED_TEST(FitEntry, AnyNonzeroAllowsBestEffortLeaves) {
  using T = TypeParam;
  // max_depth 1 keeps the tree shallow, so a tiny tolerance runs into the depth limit.
  auto opts_with = [](std::int32_t allow) {
    quillfern_opts_t opts;
    quillfern_default_opts(&opts);
    opts.max_depth = 1;
    opts.allow_max_depth_leaves = allow;
    return opts;
  };
  // A tolerance the depth limit cannot reach.
  const double tol = 1e-13;
  const quillfern_opts_t strict = opts_with(0);
  EXPECT_FALSE(fit_and_probe<T>(SmoothFn{1, 1}, &strict, tol));
  // rfind with position 0 only matches at the start, so this checks that the text begins with the
  // depth message.
  EXPECT_EQ(last_error().rfind("Quillfern fit error: tree depth exceeded", 0), 0u) << last_error();

  const quillfern_opts_t one = opts_with(1);
  const auto reference = fit_and_probe<T>(SmoothFn{1, 1}, &one, tol);
  ASSERT_TRUE(reference) << last_error();
  // Values 2 and -1 must give bits equal to those for 1, which shows any nonzero value acts as the
  // same flag.
  for (std::int32_t allow : {2, -1}) {
    const quillfern_opts_t opts = opts_with(allow);
    const auto bits = fit_and_probe<T>(SmoothFn{1, 1}, &opts, tol);
    ASSERT_TRUE(bits) << allow << ": " << last_error();
    EXPECT_EQ(*bits, *reference) << allow;
  }
}

// The variable is read at every fit; no value changes the result or prints anything.
TEST(FitEntryForceArch, NoValueChangesTheFit) {
  // The variable's previous state is saved and restored at the end, so later tests see the
  // environment as it was.
  const char* saved = std::getenv("QUILLFERN_FORCE_ARCH");
  const std::string saved_value = saved ? saved : "";
  struct Result {
    std::vector<std::uint64_t> d, f;
    long calls_d = 0, calls_f = 0;
  };
  // The output of both fits is captured, and stdout and stderr must both stay empty whatever the
  // variable holds.
  auto fit_both = [] {
    Result r;
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    auto d = fit_and_probe<double>(SmoothFn{2, 2}, nullptr, 1e-6, &r.calls_d);
    auto f = fit_and_probe<float>(SmoothFn{3, 1}, nullptr, 1e-4, &r.calls_f);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(d && f) << last_error();
    if (d) r.d = *d;
    if (f) r.f = *f;
    return r;
  };
  unsetenv("QUILLFERN_FORCE_ARCH");
  const Result reference = fit_both();
  // Besides plausible names, these values include a malformed one and the empty string. Each must
  // match the unset reference in probe bits and in callback counts.
  for (const char* value : {"arm64+neon", "arm64+neonX", "x86", ""}) {
    setenv("QUILLFERN_FORCE_ARCH", value, 1);
    const Result r = fit_both();
    EXPECT_EQ(r.d, reference.d) << value;
    EXPECT_EQ(r.f, reference.f) << value;
    EXPECT_EQ(r.calls_d, reference.calls_d) << value;
    EXPECT_EQ(r.calls_f, reference.calls_f) << value;
  }
  if (saved)
    setenv("QUILLFERN_FORCE_ARCH", saved_value.c_str(), 1);
  else
    unsetenv("QUILLFERN_FORCE_ARCH");
}

// ---- real handles at the evaluation entries --------------------------------------------

TEST(FitEntryHandles, ValueTypeAndShapeChecksOnRealHandles) {
  SmoothFn fn_d{1, 1}, fn_f{1, 1};
  quillfern_handle_t* hd = fit_smooth<double>(fn_d);
  quillfern_handle_t* hf = fit_smooth<float>(fn_f);
  ASSERT_TRUE(hd && hf) << last_error();

  float yf[1] = {-5.0f};
  const float xf[1] = {0.25f};
  // The f32 entry on an f64 handle must leave yf at its sentinel and set the text naming
  // quillfernf_*.
  quillfernf_eval(hd, xf, yf);
  EXPECT_EQ(last_error(), "quillfern eval: dtype mismatch (called quillfernf_* on an f64 handle)");
  EXPECT_EQ(yf[0], -5.0f);
  // The f32 handle has 1 input and 1 output, so the shape check passes and the type check rejects
  // it: the result is f64 quiet-NaN bits, with the text naming quillfern_*.
  EXPECT_EQ(quillfern::bits_of(quillfern_eval_1d(hf, 0.25)), 0x7FF8000000000000ull);
  EXPECT_EQ(last_error(), "quillfern eval: dtype mismatch (called quillfern_* on an f32 handle)");

  // The convenience evaluator is the point entry; outside the box is NaN, no text.
  double y = 0;
  const double x = 0.25;
  quillfern_eval(hd, &x, &y);
  // The scalar entry must return exactly the bits that quillfern_eval wrote.
  EXPECT_EQ(quillfern::bits_of(quillfern_eval_1d(hd, 0.25)), quillfern::bits_of(y));
  // With one input and one output, SmoothFn gives (2 + sin(x)) * exp(-0.5x). At x = 0.25 that is
  // (2 + sin 0.25) * exp(-0.125).
  EXPECT_NEAR(y, (2 + std::sin(0.25)) * std::exp(-0.125), 1e-5);
  // Points outside [-1, 1] give NaN, and the check below shows the text stays empty, so they are
  // not treated as errors.
  EXPECT_TRUE(std::isnan(quillfern_eval_1d(hd, 1.5)));
  EXPECT_TRUE(std::isnan(quillfernf_eval_1d(hf, -1.5f)));
  EXPECT_EQ(last_error(), "");
  quillfern_free(hd);
  quillfern_free(hf);
}

}  // namespace
