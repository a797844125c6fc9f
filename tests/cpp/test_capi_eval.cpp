// Evaluation entries: handle and value-type checks, forwarding to the evaluator,
// the scalar convenience evaluators, and allocation failures passing through.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <ostream>

#include "capi_test_util.hpp"

namespace {

using qf_test::Calls;
using qf_test::last_error;
using qf_test::leave_error_text;

// The tests compare these texts verbatim with last_error(). The null-handle text is the same for
// all eight forwarding entries and also appears from the six scalar entries.
constexpr const char* kNullHandle = "quillfern eval: null handle";
// The mismatch text names the family that was called, not the handle's type. For example,
// quillfern_batch on an f32 handle gives kCalledF64OnF32.
constexpr const char* kCalledF64OnF32 =
    "quillfern eval: dtype mismatch (called quillfern_* on an f32 handle)";
constexpr const char* kCalledF32OnF64 =
    "quillfern eval: dtype mismatch (called quillfernf_* on an f64 handle)";

// Arrays for one call of any entry; outputs start as a sentinel.
struct Arrays {
  // Three points with at most three coordinates each need 9 values. The same sizes serve the
  // outputs, since a case has at most 3 outputs per point.
  static constexpr std::size_t n = 3;
  double xd[9] = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9};
  float xf[9] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f};
  double yd[9];
  float yf[9];
  // Row pointers at offsets 0, 3 and 6 into yd and yf stand in for the per-output arrays that the
  // transposed entries take.
  double* ysd[3] = {yd, yd + 3, yd + 6};
  float* ysf[3] = {yf, yf + 3, yf + 6};
  // The sentinel -5 lets untouched() detect any write, because FakeEval writes 42 or a coordinate
  // sum rather than -5.
  Arrays() {
    for (double& v : yd) v = -5.0;
    for (float& v : yf) v = -5.0f;
  }
  // Both the double and float outputs are checked, so an entry that wrote through the wrong-typed
  // array would still be caught.
  bool untouched() const {
    for (double v : yd)
      if (v != -5.0) return false;
    for (float v : yf)
      if (v != -5.0f) return false;
    return true;
  }
};

// What an entry passed on: the evaluator must see exactly these.
struct Passed {
  const void* x;
  const void* y;
  std::size_t n;
};

// counter is a pointer to the Calls field that should rise by one. call runs one entry on the
// given handle and returns the pointers and count it handed over, so the test can compare them
// with what FakeEval recorded.
struct EntryCase {
  const char* name;
  quillfern_dtype_t dtype;
  const char* mismatch_text;
  int Calls::*counter;
  Passed (*call)(const quillfern_handle_t*, Arrays&);
};

// There are four operations for each of the two value types. The transposed cases report the
// row-pointer array itself, because FakeEval::transposed records ys rather than a row.
const EntryCase kEntries[] = {
    {"quillfern_eval", QUILLFERN_DTYPE_F64, kCalledF64OnF32, &Calls::eval,
     [](const quillfern_handle_t* h, Arrays& a) {
       quillfern_eval(h, a.xd, a.yd);
       // The point entry reports n = 1, because FakeEval::eval records its call with n = 1.
       return Passed{a.xd, a.yd, 1};
     }},
    {"quillfern_batch", QUILLFERN_DTYPE_F64, kCalledF64OnF32, &Calls::batch,
     [](const quillfern_handle_t* h, Arrays& a) {
       quillfern_batch(h, a.xd, a.yd, a.n);
       return Passed{a.xd, a.yd, a.n};
     }},
    {"quillfern_sorted", QUILLFERN_DTYPE_F64, kCalledF64OnF32, &Calls::sorted,
     [](const quillfern_handle_t* h, Arrays& a) {
       quillfern_sorted(h, a.xd, a.yd, a.n);
       return Passed{a.xd, a.yd, a.n};
     }},
    {"quillfern_transposed", QUILLFERN_DTYPE_F64, kCalledF64OnF32, &Calls::transposed,
     [](const quillfern_handle_t* h, Arrays& a) {
       quillfern_transposed(h, a.xd, a.ysd, a.n);
       return Passed{a.xd, a.ysd, a.n};
     }},
    {"quillfernf_eval", QUILLFERN_DTYPE_F32, kCalledF32OnF64, &Calls::eval,
     [](const quillfern_handle_t* h, Arrays& a) {
       quillfernf_eval(h, a.xf, a.yf);
       return Passed{a.xf, a.yf, 1};
     }},
    {"quillfernf_batch", QUILLFERN_DTYPE_F32, kCalledF32OnF64, &Calls::batch,
     [](const quillfern_handle_t* h, Arrays& a) {
       quillfernf_batch(h, a.xf, a.yf, a.n);
       return Passed{a.xf, a.yf, a.n};
     }},
    {"quillfernf_sorted", QUILLFERN_DTYPE_F32, kCalledF32OnF64, &Calls::sorted,
     [](const quillfern_handle_t* h, Arrays& a) {
       quillfernf_sorted(h, a.xf, a.yf, a.n);
       return Passed{a.xf, a.yf, a.n};
     }},
    {"quillfernf_transposed", QUILLFERN_DTYPE_F32, kCalledF32OnF64, &Calls::transposed,
     [](const quillfern_handle_t* h, Arrays& a) {
       quillfernf_transposed(h, a.xf, a.ysf, a.n);
       return Passed{a.xf, a.ysf, a.n};
     }},
};

// Lets gtest print a case by its entry name instead of dumping the struct's bytes.
void PrintTo(const EntryCase& c, std::ostream* os) {
  *os << c.name;
}

// The FakeEval type follows the dtype tag, so the tag stored in the handle always matches the
// evaluator behind it.
quillfern_handle_t* fake_handle(quillfern_dtype_t dtype, Calls* calls, int in, int out) {
  return dtype == QUILLFERN_DTYPE_F64 ? qf_test::make_fake_handle<double>(calls, in, out)
                                      : qf_test::make_fake_handle<float>(calls, in, out);
}

// Any value other than F64 maps to F64.
quillfern_dtype_t other(quillfern_dtype_t dtype) {
  return dtype == QUILLFERN_DTYPE_F64 ? QUILLFERN_DTYPE_F32 : QUILLFERN_DTYPE_F64;
}

class ForwardingEntry : public ::testing::TestWithParam<EntryCase> {};

TEST_P(ForwardingEntry, NullHandleSetsTextAndWritesNothing) {
  const EntryCase& c = GetParam();
  Arrays a;
  leave_error_text();
  c.call(nullptr, a);
  EXPECT_EQ(last_error(), kNullHandle);
  EXPECT_TRUE(a.untouched());
}

// The handle is of the opposite type, with 1 input and 2 outputs. The entry must reject it before
// any evaluator method runs, so the four counters together stay 0.
TEST_P(ForwardingEntry, OtherValueTypeSetsMismatchTextAndCallsNothing) {
  const EntryCase& c = GetParam();
  Calls calls;
  quillfern_handle_t* h = fake_handle(other(c.dtype), &calls, 1, 2);
  Arrays a;
  c.call(h, a);
  EXPECT_EQ(last_error(), c.mismatch_text);
  EXPECT_TRUE(a.untouched());
  EXPECT_EQ(calls.eval + calls.batch + calls.sorted + calls.transposed, 0);
  quillfern_free(h);
}

// A handle with a null evaluator is not an error: the entry returns quietly and clears the text
// that leave_error_text() set.
TEST_P(ForwardingEntry, HandleWithoutEvaluatorClearsTextAndReturns) {
  const EntryCase& c = GetParam();
  quillfern_handle_t* h = qf_test::make_handle(nullptr, c.dtype, 1, 2);
  Arrays a;
  leave_error_text();
  c.call(h, a);
  EXPECT_EQ(last_error(), "");
  EXPECT_TRUE(a.untouched());
  quillfern_free(h);
}

// The pointers are compared by address, so the check fails if the entry hands the evaluator copies
// instead of the caller's arrays.
TEST_P(ForwardingEntry, ClearsTextAndPassesArgumentsUnchanged) {
  const EntryCase& c = GetParam();
  Calls calls;
  quillfern_handle_t* h = fake_handle(c.dtype, &calls, 1, 2);
  Arrays a;
  leave_error_text();
  const Passed passed = c.call(h, a);
  EXPECT_EQ(last_error(), "");
  EXPECT_EQ(calls.*c.counter, 1);
  EXPECT_EQ(calls.eval + calls.batch + calls.sorted + calls.transposed, 1);
  EXPECT_EQ(calls.x, passed.x);
  EXPECT_EQ(calls.y, passed.y);
  EXPECT_EQ(calls.n, passed.n);
  quillfern_free(h);
}

// Each instance is named after its entry, for example
// AllEight/ForwardingEntry.ClearsTextAndPassesArgumentsUnchanged/quillfern_batch.
INSTANTIATE_TEST_SUITE_P(AllEight, ForwardingEntry, ::testing::ValuesIn(kEntries),
                         [](const auto& info) { return std::string(info.param.name); });

// A count of 0 is not a shortcut. The call is still forwarded (batch rises to 1 with n = 0), and a
// null handle still sets the null-handle text.
TEST(ForwardingEntries, ZeroPointsStillCheckTheHandleAndForward) {
  Calls calls;
  quillfern_handle_t* h = qf_test::make_fake_handle<double>(&calls, 1, 1);
  double x = 0, y = -5;
  leave_error_text();
  quillfern_batch(h, &x, &y, 0);
  EXPECT_EQ(last_error(), "");
  EXPECT_EQ(calls.batch, 1);
  EXPECT_EQ(calls.n, 0u);
  quillfern_batch(nullptr, &x, &y, 0);
  EXPECT_EQ(last_error(), kNullHandle);
  quillfern_free(h);
}

// The entries catch nothing: a scratch allocation failure reaches a C++ caller.
TEST(ForwardingEntries, AllocationFailureOfTheEvaluatorPassesThrough) {
  // FakeEval throws before recording or writing anything, so asking for 64 points over 9-value
  // arrays reads nothing, and the arrays keep their sentinel.
  Calls d_calls, f_calls;
  d_calls.throw_bad_alloc = f_calls.throw_bad_alloc = true;
  quillfern_handle_t* hd = qf_test::make_fake_handle<double>(&d_calls, 1, 2);
  quillfern_handle_t* hf = qf_test::make_fake_handle<float>(&f_calls, 1, 2);
  Arrays a;
  EXPECT_THROW(quillfern_batch(hd, a.xd, a.yd, 64), std::bad_alloc);
  EXPECT_THROW(quillfern_transposed(hd, a.xd, a.ysd, 64), std::bad_alloc);
  EXPECT_THROW(quillfernf_batch(hf, a.xf, a.yf, 64), std::bad_alloc);
  EXPECT_THROW(quillfernf_transposed(hf, a.xf, a.ysf, 64), std::bad_alloc);
  EXPECT_TRUE(a.untouched());
  quillfern_free(hd);
  quillfern_free(hf);
}

// ---- scalar convenience evaluators ---------------------------------------------------

struct ScalarCase {
  // dims is the input dimension the entry requires, and nan_bits is the bit pattern of
  // quiet_nan<T>() that the entry returns on rejection. The result is compared by bits because NaN
  // never equals itself.
  const char* name;
  quillfern_dtype_t dtype;
  int dims;
  const char* shape_text;
  const char* mismatch_text;
  std::uint64_t nan_bits;
  std::uint64_t (*call)(const quillfern_handle_t*);  // at (1, 2, 3); bits of the result
};

// A float's 32-bit pattern is widened into a uint64, so one field can hold the expected result for
// both value types.
template <class T>
std::uint64_t bits(T v) {
  return quillfern::bits_of(v);
}

const ScalarCase kScalars[] = {
    {"quillfern_eval_1d", QUILLFERN_DTYPE_F64, 1,
     "quillfern_eval_1d: requires a 1-D, scalar-output handle", kCalledF64OnF32,
     0x7FF8000000000000ull,
     [](const quillfern_handle_t* h) { return bits(quillfern_eval_1d(h, 1)); }},
    {"quillfern_eval_2d", QUILLFERN_DTYPE_F64, 2,
     "quillfern_eval_2d: requires a 2-D, scalar-output handle", kCalledF64OnF32,
     0x7FF8000000000000ull,
     [](const quillfern_handle_t* h) { return bits(quillfern_eval_2d(h, 1, 2)); }},
    {"quillfern_eval_3d", QUILLFERN_DTYPE_F64, 3,
     "quillfern_eval_3d: requires a 3-D, scalar-output handle", kCalledF64OnF32,
     0x7FF8000000000000ull,
     [](const quillfern_handle_t* h) { return bits(quillfern_eval_3d(h, 1, 2, 3)); }},
    {"quillfernf_eval_1d", QUILLFERN_DTYPE_F32, 1,
     "quillfernf_eval_1d: requires a 1-D, scalar-output handle", kCalledF32OnF64, 0x7FC00000u,
     [](const quillfern_handle_t* h) { return bits(quillfernf_eval_1d(h, 1)); }},
    {"quillfernf_eval_2d", QUILLFERN_DTYPE_F32, 2,
     "quillfernf_eval_2d: requires a 2-D, scalar-output handle", kCalledF32OnF64, 0x7FC00000u,
     [](const quillfern_handle_t* h) { return bits(quillfernf_eval_2d(h, 1, 2)); }},
    {"quillfernf_eval_3d", QUILLFERN_DTYPE_F32, 3,
     "quillfernf_eval_3d: requires a 3-D, scalar-output handle", kCalledF32OnF64, 0x7FC00000u,
     [](const quillfern_handle_t* h) { return bits(quillfernf_eval_3d(h, 1, 2, 3)); }},
};

void PrintTo(const ScalarCase& c, std::ostream* os) {
  *os << c.name;
}

class ScalarEntry : public ::testing::TestWithParam<ScalarCase> {};

TEST_P(ScalarEntry, WrongShapeReplacesTextAndGivesNaN) {
  const ScalarCase& c = GetParam();
  // The expression maps 1 to 2, 2 to 3 and 3 to 1, so the wrong input dimension is always a
  // different supported one. The loop then tries it with 1 output, and the right input dimension
  // with 2 or 3 outputs.
  const int wrong_in = c.dims % 3 + 1;
  // The shape is checked before the value type.
  for (quillfern_dtype_t dtype : {c.dtype, other(c.dtype)}) {
    for (auto [in, out] : {std::pair{wrong_in, 1}, std::pair{c.dims, 2}, std::pair{c.dims, 3}}) {
      Calls calls;
      quillfern_handle_t* h = fake_handle(dtype, &calls, in, out);
      leave_error_text();
      EXPECT_EQ(c.call(h), c.nan_bits) << in << " -> " << out;
      EXPECT_EQ(last_error(), c.shape_text);
      EXPECT_EQ(calls.eval, 0);
      quillfern_free(h);
    }
  }
}

// A null handle has no shape to check, so the entry gives the point entry's null-handle text
// rather than its own shape text.
TEST_P(ScalarEntry, NullHandleReachesThePointEntry) {
  const ScalarCase& c = GetParam();
  leave_error_text();
  EXPECT_EQ(c.call(nullptr), c.nan_bits);
  EXPECT_EQ(last_error(), kNullHandle);
}

TEST_P(ScalarEntry, OtherValueTypeGivesMismatchTextAndNaN) {
  const ScalarCase& c = GetParam();
  Calls calls;
  quillfern_handle_t* h = fake_handle(other(c.dtype), &calls, c.dims, 1);
  EXPECT_EQ(c.call(h), c.nan_bits);
  EXPECT_EQ(last_error(), c.mismatch_text);
  EXPECT_EQ(calls.eval, 0);
  quillfern_free(h);
}

// The handle's shape is right but it has no evaluator, so the result is NaN and the text is
// cleared, matching the forwarding entries.
TEST_P(ScalarEntry, HandleWithoutEvaluatorGivesNaNAndNoText) {
  const ScalarCase& c = GetParam();
  quillfern_handle_t* h = qf_test::make_handle(nullptr, c.dtype, c.dims, 1);
  leave_error_text();
  EXPECT_EQ(c.call(h), c.nan_bits);
  EXPECT_EQ(last_error(), "");
  quillfern_free(h);
}

TEST_P(ScalarEntry, PassesCoordinatesInOrderAndReturnsTheOutput) {
  const ScalarCase& c = GetParam();
  Calls calls;
  quillfern_handle_t* h = fake_handle(c.dtype, &calls, c.dims, 1);
  leave_error_text();
  const double expected[] = {1, 21, 321};  // x + 10 y + 100 z at (1, 2, 3)
  // FakeEval sums x + 10y + 100z over the first dims coordinates. For dims = 2 that gives 1 + 20 =
  // 21. For f32 the expected value is rounded to float before its bits are taken.
  const std::uint64_t want = c.dtype == QUILLFERN_DTYPE_F64
                                 ? bits(expected[c.dims - 1])
                                 : bits(static_cast<float>(expected[c.dims - 1]));
  EXPECT_EQ(c.call(h), want);
  EXPECT_EQ(calls.eval, 1);
  EXPECT_EQ(last_error(), "");
  quillfern_free(h);
}

INSTANTIATE_TEST_SUITE_P(AllSix, ScalarEntry, ::testing::ValuesIn(kScalars),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
