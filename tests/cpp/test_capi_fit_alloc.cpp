// A fit whose last allocation - the handle - fails must release the evaluator it
// built and report the failure as text with a null result.
#include <gtest/gtest.h>

#include "alloc_injection.hpp"
#include "capi_test_util.hpp"

namespace {

using qf_test::SmoothFn;

template <class T>
class FitHandleAllocation : public ::testing::Test {};
using ValueTypes = ::testing::Types<double, float>;
TYPED_TEST_SUITE(FitHandleAllocation, ValueTypes);

TYPED_TEST(FitHandleAllocation, FailureReleasesEvaluatorAndBecomesText) {
  using T = TypeParam;
  // Warm up once (processor probe, thread's text storage), then count a clean fit.
  SmoothFn warm{2, 1};
  quillfern_free(qf_test::fit_smooth<T>(warm));
  qf_test::leave_error_text();

  SmoothFn counted{2, 1};
  const long before = qf_test::thread_allocations();
  quillfern_handle_t* h = qf_test::fit_smooth<T>(counted);
  const long allocations = qf_test::thread_allocations() - before;
  ASSERT_NE(h, nullptr) << quillfern_last_error();
  // The handle is the fit's last allocation.
  ASSERT_EQ(qf_test::last_allocation_size(), sizeof(quillfern_handle_t));
  quillfern_free(h);

  qf_test::leave_error_text();  // long enough that the failure text needs no allocation
  SmoothFn failing{2, 1};
  const long live_before = qf_test::thread_live_blocks();
  qf_test::fail_nth_allocation(allocations);
  h = qf_test::fit_smooth<T>(failing);
  const long live_after = qf_test::thread_live_blocks();
  qf_test::fail_nth_allocation(0);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(qf_test::last_error(), std::bad_alloc().what());
  EXPECT_EQ(failing.calls, counted.calls);
  EXPECT_EQ(live_after, live_before) << "the evaluator was not released";
}

}  // namespace
