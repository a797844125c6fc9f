// Options, version, accessors, release and the per-thread error text.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <string>
#include <thread>

#include "capi/last_error.hpp"
#include "capi_test_util.hpp"

namespace {

using qf_test::Calls;
using qf_test::last_error;
using qf_test::leave_error_text;

// leave_error_text plants the input_dim null-handle text, so finding it unchanged at the end shows
// that the version calls leave the per-thread error text alone; the string is also checked to be
// the same pointer on each call.
TEST(CapiVersion, NumberAndStaticStringKeepTheText) {
  leave_error_text();
  EXPECT_EQ(quillfern_version(), 4);
  EXPECT_STREQ(quillfern_version_string(), "0.0.4");
  EXPECT_EQ(quillfern_version_string(), quillfern_version_string());
  EXPECT_EQ(last_error(), "quillfern_input_dim: null handle");
}

// These static asserts pin the C layout of the options record: five 4-byte fields packed in
// declaration order, with no padding, 20 bytes in all.
TEST(CapiOptions, FiveInt32FieldsInOrder) {
  static_assert(sizeof(quillfern_opts_t) == 20);
  static_assert(sizeof(quillfern_tol_kind_t) == 4 && sizeof(quillfern_dtype_t) == 4);
  static_assert(offsetof(quillfern_opts_t, tol_kind) == 0);
  static_assert(offsetof(quillfern_opts_t, max_depth) == 4);
  static_assert(offsetof(quillfern_opts_t, max_memory_mib) == 8);
  static_assert(offsetof(quillfern_opts_t, allow_max_depth_leaves) == 12);
  static_assert(offsetof(quillfern_opts_t, min_uniform_depth) == 16);
}

TEST(CapiOptions, DefaultsOverwriteEveryFieldAndReturnTheRecord) {
  // Every field starts at a non-default value, the tolerance kind at -7, so each check below
  // proves that field was overwritten.
  quillfern_opts_t opts{static_cast<quillfern_tol_kind_t>(-7), 1, 2, 3, 4};
  leave_error_text();
  EXPECT_EQ(quillfern_default_opts(&opts), &opts);
  EXPECT_EQ(opts.tol_kind, QUILLFERN_TOL_RELATIVE_MAX);
  EXPECT_EQ(opts.max_depth, 50);
  EXPECT_EQ(opts.max_memory_mib, -1);
  EXPECT_EQ(opts.allow_max_depth_leaves, 0);
  EXPECT_EQ(opts.min_uniform_depth, 0);
  // A null record pointer is returned as null, and the planted text survives, so it sets no error
  // text.
  EXPECT_EQ(quillfern_default_opts(nullptr), nullptr);
  EXPECT_EQ(last_error(), "quillfern_input_dim: null handle");
}

TEST(CapiAccessors, NullHandleSetsOwnTextAndReturnsZero) {
  struct Case {
    const char* text;
    // Captureless lambdas convert to this plain function pointer, so one table can hold accessors
    // with different return types.
    int (*call)();
  };
  const Case cases[] = {
      {"quillfern_dtype: null handle", [] { return static_cast<int>(quillfern_dtype(nullptr)); }},
      {"quillfern_input_dim: null handle", [] { return quillfern_input_dim(nullptr); }},
      {"quillfern_output_dim: null handle", [] { return quillfern_output_dim(nullptr); }},
  };
  for (const Case& c : cases) {
    // Each case starts from different text, so the check after the call proves that the accessor
    // replaced it with its own message.
    quillfern::set_last_error("previous text");
    EXPECT_EQ(c.call(), 0) << c.text;
    EXPECT_EQ(last_error(), c.text);
  }
  // Since the null-handle dtype call also returned 0 above, QUILLFERN_DTYPE_F64 must be the zero
  // enumerator.
  EXPECT_EQ(quillfern_dtype(nullptr), QUILLFERN_DTYPE_F64);
}

TEST(CapiAccessors, ValidHandleReturnsFieldsAndKeepsText) {
  Calls calls;
  quillfern_handle_t* h = qf_test::make_fake_handle<float>(&calls, 3, 2);
  leave_error_text();
  EXPECT_EQ(quillfern_dtype(h), QUILLFERN_DTYPE_F32);
  EXPECT_EQ(quillfern_input_dim(h), 3);
  EXPECT_EQ(quillfern_output_dim(h), 2);
  EXPECT_EQ(last_error(), "quillfern_input_dim: null handle");
  quillfern_free(h);
}

TEST(CapiHandle, NullHandleUsageStatsFreeAreSilent) {
  leave_error_text();
  EXPECT_EQ(quillfern_memory_usage(nullptr), 0u);
  quillfern_print_stats(nullptr);
  EXPECT_EQ(quillfern_free(nullptr), nullptr);
  EXPECT_EQ(last_error(), "quillfern_input_dim: null handle");
}

TEST(CapiHandle, UsageAndStatsReachTheEvaluatorOfEitherValueTypeAndKeepText) {
  Calls d_calls, f_calls;
  quillfern_handle_t* hd = qf_test::make_fake_handle<double>(&d_calls, 1, 1);
  quillfern_handle_t* hf = qf_test::make_fake_handle<float>(&f_calls, 1, 1);
  leave_error_text();
  // The fake evaluator reports 1000 plus the size of its value type, so 1008 for double and 1004
  // for float shows the call reached the evaluator matching the handle's type.
  EXPECT_EQ(quillfern_memory_usage(hd), 1000u + sizeof(double));
  EXPECT_EQ(quillfern_memory_usage(hf), 1000u + sizeof(float));
  quillfern_print_stats(hd);
  quillfern_print_stats(hf);
  // The float handle is printed twice, so counts of 1 and 2 show that each call went to its own
  // evaluator.
  quillfern_print_stats(hf);
  EXPECT_EQ(d_calls.print_stats, 1);
  EXPECT_EQ(f_calls.print_stats, 2);
  EXPECT_EQ(last_error(), "quillfern_input_dim: null handle");
  quillfern_free(hd);
  quillfern_free(hf);
}

TEST(CapiHandle, FreeDestroysTheEvaluatorOnceAndReturnsNull) {
  Calls d_calls, f_calls;
  leave_error_text();
  EXPECT_EQ(quillfern_free(qf_test::make_fake_handle<double>(&d_calls, 2, 1)), nullptr);
  EXPECT_EQ(quillfern_free(qf_test::make_fake_handle<float>(&f_calls, 2, 1)), nullptr);
  // A count of exactly 1 rules out both a leaked and a doubly destroyed evaluator.
  EXPECT_EQ(d_calls.destroyed, 1);
  EXPECT_EQ(f_calls.destroyed, 1);
  // A handle without an evaluator is released too (the sanitizer leg sees leaks).
  EXPECT_EQ(quillfern_free(qf_test::make_handle(nullptr, QUILLFERN_DTYPE_F64, 1, 1)), nullptr);
  EXPECT_EQ(last_error(), "quillfern_input_dim: null handle");
}

TEST(CapiLastError, SetterCopiesAndNullGivesEmpty) {
  std::string message = "first message";
  quillfern::set_last_error(message.c_str());
  // The source is changed after the set, so reading the old text back proves set_last_error copied
  // it.
  message[0] = 'X';
  EXPECT_EQ(last_error(), "first message");
  quillfern::set_last_error(nullptr);
  // Setting null still leaves a readable, non-null empty string.
  EXPECT_NE(quillfern_last_error(), nullptr);
  EXPECT_EQ(last_error(), "");
}

TEST(CapiLastError, EachThreadHasItsOwnText) {
  leave_error_text();
  std::string fresh = "unset";
  // A new thread sees empty text, not this thread's planted message.
  std::thread([&] { fresh = quillfern_last_error(); }).join();
  EXPECT_EQ(fresh, "");

  // Two threads set different texts, then both read after both have set.
  std::atomic<int> written{0};
  // The counter acts as a barrier: each thread sets its text and then waits until both have set
  // theirs. Shared storage would then show one thread the other's message.
  auto fail_then_read = [&written](auto fail, std::string* seen) {
    fail();
    ++written;
    while (written.load() < 2) std::this_thread::yield();
    *seen = quillfern_last_error();
  };
  std::string seen_a, seen_b;
  std::thread a(
      fail_then_read, [] { quillfern_output_dim(nullptr); }, &seen_a);
  std::thread b(
      fail_then_read, [] { quillfern_dtype(nullptr); }, &seen_b);
  a.join();
  b.join();
  EXPECT_EQ(seen_a, "quillfern_output_dim: null handle");
  EXPECT_EQ(seen_b, "quillfern_dtype: null handle");
  // Neither worker thread disturbed the main thread's text.
  EXPECT_EQ(last_error(), "quillfern_input_dim: null handle");
}

}  // namespace
