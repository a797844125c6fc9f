// Memory of the evaluation paths: nothing allocated up to 31 points (or ever, for
// point and sorted evaluation); the batch kernels allocate their scratch once per
// call, release it, and on an allocation failure throw std::bad_alloc having written
// nothing.
#include <gtest/gtest.h>

#include <new>
#include <random>
#include <vector>

#include "alloc_injection.hpp"
#include "test_eval_trees.hpp"

namespace {

using namespace qf_test;

template <class S>
class EvalMemory : public ::testing::Test {};

using AllShapes = qf_shapes::AllShapes;
TYPED_TEST_SUITE(EvalMemory, AllShapes);

template <class T, std::size_t I, std::size_t O>
struct Case {
  Built<T, I, O> built;
  std::vector<T> x;
  std::size_t scratch_arrays;  // 4 on the single-table path, 5 on the general path
};

template <class T, std::size_t I, std::size_t O>
std::vector<Case<T, I, O>> cases() {
  std::vector<Case<T, I, O>> out;
  for (std::uint64_t grid : {1, 2}) {
    auto spec = unit_spec<T, I>(grid);
    spec.max_depth = 1;
    auto built = build<T, I, O>(spec);
    std::vector<T> x(40 * I);
    std::mt19937 rng(4);
    std::uniform_real_distribution<double> u(-1.2, 1.2);
    for (auto& v : x) v = T(u(rng));
    out.push_back({std::move(built), std::move(x), grid == 1 ? 4u : 5u});
  }
  return out;
}

// Runs every path of impl on n points and returns the allocations it made.
template <class T, std::size_t I, std::size_t O>
long allocations_of_all_paths(const Impl<T, I, O>& impl, const T* x, std::size_t n) {
  std::vector<T> y(40 * O), blocks(40 * O);
  T* ys[O];
  for (std::size_t o = 0; o < O; ++o) ys[o] = blocks.data() + o * 40;
  const long before = thread_allocations();
  for (std::size_t k = 0; k < n; ++k) impl.eval(x + k * I, y.data() + k * O);
  impl.batch(x, y.data(), n);
  if constexpr (O > 1) impl.transposed(x, ys, n);
  if constexpr (I == 1) impl.sorted(x, y.data(), n);
  return thread_allocations() - before;
}

TYPED_TEST(EvalMemory, NothingAllocatedUpTo31Points) {
  using T = typename TypeParam::Value;
  constexpr std::size_t I = TypeParam::in, O = TypeParam::out;
  for (const auto& c : cases<T, I, O>()) {
    EXPECT_EQ(allocations_of_all_paths(*c.built.impl, static_cast<const T*>(nullptr), 0), 0);
    for (std::size_t n : {1, 2, 31})
      EXPECT_EQ(allocations_of_all_paths(*c.built.impl, c.x.data(), n), 0);
  }
}

// From 32 points on: the scratch arrays once per call, all released again.
TYPED_TEST(EvalMemory, ScratchAllocatedOncePerCallAndReleased) {
  using T = typename TypeParam::Value;
  constexpr std::size_t I = TypeParam::in, O = TypeParam::out;
  for (const auto& c : cases<T, I, O>()) {
    std::vector<T> y(40 * O);
    const long live = thread_live_blocks();
    const long before = thread_allocations();
    c.built.impl->batch(c.x.data(), y.data(), 40);
    EXPECT_EQ(thread_allocations() - before, long(c.scratch_arrays));
    EXPECT_EQ(thread_live_blocks(), live);
  }
}

// The k-th scratch allocation fails: std::bad_alloc reaches the caller, the arrays
// already obtained are released, and no output is written.
TYPED_TEST(EvalMemory, AllocationFailureWritesNothing) {
  using T = typename TypeParam::Value;
  constexpr std::size_t I = TypeParam::in, O = TypeParam::out;
  for (const auto& c : cases<T, I, O>()) {
    for (std::size_t k = 1; k <= c.scratch_arrays; ++k) {
      std::vector<T> y(40 * O, T(-3)), blocks(40 * O, T(-3));
      T* ys[O];
      for (std::size_t o = 0; o < O; ++o) ys[o] = blocks.data() + o * 40;
      const long live = thread_live_blocks();
      fail_nth_allocation(long(k));
      EXPECT_THROW(c.built.impl->batch(c.x.data(), y.data(), 40), std::bad_alloc);
      fail_nth_allocation(0);
      if constexpr (O > 1) {
        fail_nth_allocation(long(k));
        EXPECT_THROW(c.built.impl->transposed(c.x.data(), ys, 40), std::bad_alloc);
        fail_nth_allocation(0);
      }
      EXPECT_EQ(thread_live_blocks(), live);
      for (T v : y) ASSERT_EQ(v, T(-3));
      for (T v : blocks) ASSERT_EQ(v, T(-3));
    }
  }
}

// The C entries catch nothing: the failure passes through them unchanged.
TEST(EvalMemoryEntries, AllocationFailurePassesThroughTheEntries) {
  auto spec = unit_spec<float, 2>(2);
  spec.max_depth = 2;
  quillfern_handle_t* h = to_handle(build<float, 2, 2>(spec).impl);
  std::vector<float> x(64 * 2, 0.25f), y(64 * 2, -3.0f);
  float* ys[2] = {y.data(), y.data() + 64};
  fail_nth_allocation(1);
  EXPECT_THROW(quillfernf_batch(h, x.data(), y.data(), 64), std::bad_alloc);
  fail_nth_allocation(3);
  EXPECT_THROW(quillfernf_transposed(h, x.data(), ys, 64), std::bad_alloc);
  fail_nth_allocation(0);
  for (float v : y) ASSERT_EQ(v, -3.0f);
  quillfern_free(h);
}

}  // namespace
