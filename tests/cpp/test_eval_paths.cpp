// Every evaluation path of one evaluator returns the same bits: point evaluation,
// the chunked batch kernel, the one-array-per-output kernel and the sorted 1-D
// kernel, for every shape, batch size, chunking, bucket size and tree layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <thread>
#include <type_traits>
#include <vector>

#include "test_eval_trees.hpp"

namespace {

using namespace qf_test;

template <class S>
class CrossPath : public ::testing::Test {};

using AllShapes = qf_shapes::AllShapes;
TYPED_TEST_SUITE(CrossPath, AllShapes);

// Bucket sizes around every step size (1, 2, 4 and 8 points; 32 and 64 for the
// 16-register steps of one input and one output).
constexpr std::size_t kBucketSizes[] = {1,  2,  3,  4,  5,  7,  8,  9,  12, 15, 16, 17,
                                        31, 32, 33, 35, 63, 64, 65, 67, 70, 13, 6};

// A NaN coordinate with the sign set and a payload: a path that let it into a leaf
// polynomial would hand back these bits, not the quiet NaN of "no leaf".
template <class T>
T marked_nan() {
  using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
  const Bits bits = sizeof(T) == 8 ? Bits(0xFFF8000000000123ull) : Bits(0xFFC00123u);
  T v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// n points: buckets of the sizes above spread over the leaves, then the corners of
// the domain and of some leaves, points just outside, infinite and NaN coordinates,
// and random points of the domain; shuffled.
template <class T, std::size_t I, std::size_t O>
std::vector<T> make_points(const Built<T, I, O>& built, std::size_t n, std::mt19937& rng) {
  const auto& tree = built.tree();
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<std::array<T, I>> pts;
  auto add = [&](std::array<T, I> p) { pts.push_back(p); };
  std::array<T, I> lo, hi;
  for (std::size_t d = 0; d < I; ++d) {
    lo[d] = tree.lo[d];
    hi[d] = tree.hi[d];
  }
  // Special points.
  add(lo);
  add(hi);
  for (std::size_t d = 0; d < I; ++d) {
    for (T bad : {std::nextafter(lo[d], T(-1e30)), std::nextafter(hi[d], T(1e30)),
                  std::numeric_limits<T>::infinity(), -std::numeric_limits<T>::infinity(),
                  marked_nan<T>()}) {
      auto p = lo;
      for (std::size_t e = 0; e < I; ++e) p[e] = lo[e] + T(0.5) * (hi[e] - lo[e]);
      p[d] = bad;
      add(p);
    }
  }
  for (std::size_t b = 0; b < built.leaf_boxes.size() && b < 6; ++b) {
    add(built.leaf_boxes[b].lo);
    add(built.leaf_boxes[b].hi);
  }
  // Buckets of chosen sizes.
  std::size_t next_size = 0;
  for (std::size_t b = 0; !built.leaf_boxes.empty(); ++b) {
    const std::size_t size = kBucketSizes[next_size++ % std::size(kBucketSizes)];
    if (pts.size() + size > n * 9 / 10) break;
    const auto& box = built.leaf_boxes[b % built.leaf_boxes.size()];
    for (std::size_t k = 0; k < size; ++k) {
      std::array<T, I> p;
      for (std::size_t d = 0; d < I; ++d) p[d] = box.lo[d] + T(u(rng)) * (box.hi[d] - box.lo[d]);
      add(p);
    }
  }
  while (pts.size() < n) {
    std::array<T, I> p;
    for (std::size_t d = 0; d < I; ++d) p[d] = lo[d] + T(u(rng) * 1.1 - 0.05) * (hi[d] - lo[d]);
    add(p);
  }
  std::shuffle(pts.begin(), pts.end(), rng);
  std::vector<T> flat;
  for (std::size_t k = 0; k < n; ++k) flat.insert(flat.end(), pts[k].begin(), pts[k].end());
  return flat;
}

template <class T>
T sentinel() {
  return T(-12345.5);
}

// Compares out (n points x O) with the point evaluation ref: same bits unless the
// point has a NaN coordinate. Then point evaluation gives the quiet NaN, and so does
// the path when exact_nan is set (the fast path and the sorted kernel); the batch
// kernels' general path gives whatever NaN the polynomial computes.
template <class T, std::size_t I, std::size_t O>
void expect_matches(const std::vector<T>& x, const std::vector<T>& ref, const std::vector<T>& out,
                    std::size_t n, const char* path, bool exact_nan) {
  const T quiet = quillfern::quiet_nan<T>();
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t o = 0; o < O; ++o) {
      const T a = ref[k * O + o], b = out[k * O + o];
      if (has_nan<T, I>(&x[k * I])) {
        ASSERT_TRUE(same_bits(a, quiet)) << "point evaluation, point " << k;
        if (exact_nan)
          ASSERT_TRUE(same_bits(b, quiet)) << path << " point " << k;
        else
          ASSERT_TRUE(std::isnan(b)) << path << " point " << k;
      } else {
        ASSERT_TRUE(same_bits(a, b))
            << path << " point " << k << " output " << o << ": " << a << " vs " << b;
      }
    }
  }
}

// All paths of impl on the points x (n of them).
template <class T, std::size_t I, std::size_t O>
void check_all_paths(const Impl<T, I, O>& impl, const std::vector<T>& x, std::size_t n) {
  const bool fast = quillfern::locate::is_single_table(impl.tree.subtrees);
  std::vector<T> ref(n * O);
  for (std::size_t k = 0; k < n; ++k) impl.eval(&x[k * I], &ref[k * O]);

  // Interleaved batch; the guard past the end stays untouched.
  std::vector<T> y(n * O + 1, sentinel<T>());
  impl.batch(n ? x.data() : nullptr, n ? y.data() : nullptr, n);
  ASSERT_TRUE(same_bits(y[n * O], sentinel<T>()));
  expect_matches<T, I, O>(x, ref, y, n, "batch", fast);

  if constexpr (O > 1) {
    std::vector<std::vector<T>> blocks(O, std::vector<T>(n + 1, sentinel<T>()));
    T* ys[O];
    for (std::size_t o = 0; o < O; ++o) ys[o] = blocks[o].data();
    impl.transposed(n ? x.data() : nullptr, ys, n);
    std::vector<T> t(n * O);
    for (std::size_t o = 0; o < O; ++o) {
      EXPECT_EQ(ys[o], blocks[o].data());
      ASSERT_TRUE(same_bits(blocks[o][n], sentinel<T>()));
      for (std::size_t k = 0; k < n; ++k) t[k * O + o] = blocks[o][k];
    }
    expect_matches<T, I, O>(x, ref, t, n, "transposed", fast);
    // Same bits as the interleaved batch, NaN-coordinate points included.
    for (std::size_t i = 0; i < n * O; ++i) ASSERT_TRUE(same_bits(t[i], y[i]));
  }

  if constexpr (I == 1) {
    // Ascending, NaN points spread over the batch: each gets NaN, the rest their values.
    std::vector<T> sorted_x;
    std::size_t nan_count = 0;
    for (std::size_t k = 0; k < n; ++k) {
      if (std::isnan(x[k]))
        ++nan_count;
      else
        sorted_x.push_back(x[k]);
    }
    std::sort(sorted_x.begin(), sorted_x.end());
    for (std::size_t j = 0; j < nan_count; ++j)
      sorted_x.insert(sorted_x.begin() + (j * sorted_x.size()) / nan_count, marked_nan<T>());
    std::vector<T> sref(n * O), sy(n * O + 1, sentinel<T>());
    for (std::size_t k = 0; k < n; ++k) impl.eval(&sorted_x[k], &sref[k * O]);
    impl.sorted(n ? sorted_x.data() : nullptr, n ? sy.data() : nullptr, n);
    ASSERT_TRUE(same_bits(sy[n * O], sentinel<T>()));
    expect_matches<T, I, O>(sorted_x, sref, sy, n, "sorted", true);
  }
}

template <class T, std::size_t I>
std::vector<TreeSpec<T, I>> tree_specs() {
  std::vector<TreeSpec<T, I>> specs;
  auto single = unit_spec<T, I>();  // one subtree with a table: the fast path
  single.max_depth = I == 1 ? 6 : I == 2 ? 3 : 2;
  specs.push_back(single);
  auto grid = unit_spec<T, I>(3);  // several subtrees with tables
  grid.max_depth = I == 3 ? 1 : 3;
  grid.seed = 2;
  specs.push_back(grid);
  auto descent = unit_spec<T, I>(2);  // no tables: descent
  descent.tables = false;
  descent.max_depth = I == 3 ? 2 : 4;
  descent.seed = 3;
  specs.push_back(descent);
  auto lone = unit_spec<T, I>();  // one subtree without table (root leaf)
  lone.max_depth = 0;
  specs.push_back(lone);
  return specs;
}

TYPED_TEST(CrossPath, AllPathsGiveTheSameBits) {
  using T = typename TypeParam::Value;
  constexpr std::size_t I = TypeParam::in, O = TypeParam::out;
  std::mt19937 rng(42);
  for (const auto& spec : tree_specs<T, I>()) {
    const auto built = build<T, I, O>(spec);
    SCOPED_TRACE(::testing::Message() << "leaves " << built.tree().leaves.size() << " subtrees "
                                      << built.tree().subtrees.size());
    // 33, 34, 35: one, two and three points after the register groups of the 1-D
    // fast-path classification (four lanes for float).
    for (std::size_t n : {0, 1, 31, 32, 33, 34, 35, 1000}) {
      SCOPED_TRACE(::testing::Message() << "n = " << n);
      const auto x = make_points(built, n, rng);
      check_all_paths(*built.impl, x, n);
    }
  }
}

// A tree without subtrees: every point, NaN coordinates included, gets the quiet NaN on
// every path.
TYPED_TEST(CrossPath, TreeWithoutSubtreesGivesNan) {
  using T = typename TypeParam::Value;
  constexpr std::size_t I = TypeParam::in, O = TypeParam::out;
  const T big = std::numeric_limits<T>::max();
  const T nan = std::numeric_limits<T>::quiet_NaN();
  const std::pair<T, T> domains[] = {{T(1), T(0)}, {nan, T(1)}, {T(0), nan}, {-big, big}};
  for (const auto& [lo, hi] : domains) {
    const auto built = build_empty<T, I, O>(lo, hi);
    for (std::size_t n : {1, 5, 40}) {
      std::vector<T> x(n * I, T(0.5));
      for (std::size_t k = 0; k < n; k += 3) x[k * I] = nan;
      for (std::size_t k = 1; k < n; k += 3) x[k * I] = -T(0.25) * T(k);
      std::vector<T> y(n * O, T(7));
      const auto expect_quiet_nan = [&](const std::vector<T>& v) {
        for (T value : v) ASSERT_TRUE(same_bits(value, quillfern::quiet_nan<T>()));
      };
      built.impl->batch(x.data(), y.data(), n);
      expect_quiet_nan(y);
      for (std::size_t k = 0; k < n; ++k) built.impl->eval(&x[k * I], &y[k * O]);
      expect_quiet_nan(y);
      if constexpr (O > 1) {
        std::vector<std::vector<T>> blocks(O, std::vector<T>(n, T(7)));
        T* ys[O];
        for (std::size_t o = 0; o < O; ++o) ys[o] = blocks[o].data();
        built.impl->transposed(x.data(), ys, n);
        for (const auto& block : blocks) expect_quiet_nan(block);
      }
      if constexpr (I == 1) {
        std::fill(y.begin(), y.end(), T(7));
        built.impl->sorted(x.data(), y.data(), n);
        expect_quiet_nan(y);
      }
    }
  }
}

// n = C and C + 1 (one and two chunks, the second of one point), for a small tree
// (C = 65536) and one of 2049 leaves (C = 65568), on the fast and the general path.
template <class T, std::size_t I, std::size_t O>
void check_chunking(const TreeSpec<T, I>& spec, std::size_t chunk) {
  const auto built = build<T, I, O>(spec);
  ASSERT_EQ(quillfern::chunk_points(built.tree().leaf_count()), chunk);
  std::mt19937 rng(17);
  const auto x = make_points(built, chunk + 1, rng);
  for (std::size_t n : {chunk, chunk + 1}) check_all_paths(*built.impl, x, n);
}

TEST(Chunking, OneAndTwoChunks) {
  {
    auto spec = unit_spec<double, 1>();
    spec.max_depth = 5;
    check_chunking<double, 1, 1>(spec, 65536);
  }
  {
    auto spec = unit_spec<double, 1>(2049);  // 2049 one-leaf subtrees
    spec.max_depth = 0;
    check_chunking<double, 1, 1>(spec, 65568);
  }
  {
    auto spec = unit_spec<float, 1>();
    spec.max_depth = 4;
    check_chunking<float, 1, 2>(spec, 65536);
  }
  {
    auto spec = unit_spec<float, 2>(2);
    spec.max_depth = 1;
    check_chunking<float, 2, 1>(spec, 65536);
  }
}

TEST(Chunking, ChunkSizeStaysBelowTwoToThe32) {
  EXPECT_EQ(quillfern::chunk_points(0), 65536u);
  EXPECT_EQ(quillfern::chunk_points(10), 65536u);
  EXPECT_EQ(quillfern::chunk_points(2048), 65536u);
  EXPECT_EQ(quillfern::chunk_points(2049), 65568u);
  EXPECT_EQ(quillfern::chunk_points((1u << 27) - 1), (std::size_t(1) << 32) - 32);
  EXPECT_EQ(quillfern::chunk_points(1u << 27), 0xFFFFFFFFu);
  EXPECT_EQ(quillfern::chunk_points(0xFFFFFFFFu), 0xFFFFFFFFu);
}

// The 1-D fast path classifies four floats (two doubles) per register and the rest one
// at a time: with 33, 34 and 35 points the special points sit in those leftover lanes
// as well as in the register groups.
template <class T>
void check_leftover_lanes() {
  auto spec = unit_spec<T, 1>();  // domain [-1, 1], one subtree with a table
  spec.max_depth = 3;
  const auto built = build<T, 1, 1>(spec);
  ASSERT_TRUE(quillfern::locate::is_single_table(built.tree().subtrees));
  const T special[] = {marked_nan<T>(), std::nextafter(T(-1), T(-2)), T(1), T(-1),
                       std::nextafter(T(1), T(2))};
  for (std::size_t n : {33, 34, 35}) {
    SCOPED_TRACE(n);
    std::vector<T> x(n);
    for (std::size_t k = 0; k < n; ++k) x[k] = T(-0.9) + T(0.05) * T(k);
    for (std::size_t k = 0; k < 5; ++k) {
      x[k] = special[k];              // in the first register group
      x[n - 1 - k % 3] = special[k];  // in the leftover lanes
      std::vector<T> y(n);
      built.impl->batch(x.data(), y.data(), n);
      for (std::size_t j = 0; j < n; ++j) {
        T ref;
        built.impl->eval(&x[j], &ref);
        ASSERT_TRUE(same_bits(ref, y[j])) << "point " << j << " special " << k;
      }
    }
  }
}

TEST(FastPath, LeftoverLanesClassifyLikePointEvaluation) {
  check_leftover_lanes<float>();
  check_leftover_lanes<double>();
}

// The sorted kernel on its own rules: leading points below the domain, the first point
// above it ends the call, NaN points and points below lo later on are single NaNs.
TEST(Sorted, EndsAtTheFirstPointAboveTheDomain) {
  auto spec = unit_spec<double, 1>();  // domain [-1, 1]
  spec.max_depth = 3;
  const auto built = build<double, 1, 2>(spec);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> x = {-3, -1.5, -1, -0.2, nan, 0.1, -2, 0.3, 1, 1.5, 0.0, 0.5};
  // expected NaN: below lo, below lo, -, -, NaN, -, below lo later, -, hi exactly, above, rest
  const bool nan_expected[] = {true, true,  false, false, true, false,
                               true, false, false, true,  true, true};
  std::vector<double> y(x.size() * 2);
  built.impl->sorted(x.data(), y.data(), x.size());
  for (std::size_t k = 0; k < x.size(); ++k) {
    double ref[2];
    built.impl->eval(&x[k], ref);
    for (std::size_t o = 0; o < 2; ++o) {
      if (nan_expected[k])
        EXPECT_TRUE(same_bits(y[k * 2 + o], quillfern::quiet_nan<double>())) << k;
      else
        EXPECT_TRUE(same_bits(y[k * 2 + o], ref[o])) << k;
    }
  }
}

// Unsorted points inside the domain still get their own leaf's values; runs just end.
TEST(Sorted, UnsortedInsidePointsKeepTheirValues) {
  auto spec = unit_spec<float, 1>();
  spec.max_depth = 5;
  const auto built = build<float, 1, 1>(spec);
  std::mt19937 rng(1);
  std::uniform_real_distribution<float> u(-1, 1);
  std::vector<float> x(300), y(300);
  for (auto& v : x) v = u(rng);
  built.impl->sorted(x.data(), y.data(), x.size());
  for (std::size_t k = 0; k < x.size(); ++k) {
    float ref;
    built.impl->eval(&x[k], &ref);
    EXPECT_TRUE(same_bits(ref, y[k])) << k;
  }
}

// A table entry equal to L means "no leaf" on every path, and ends a sorted run.
TEST(NoLeafEntry, TableEntryEqualToLeafCountGivesNan) {
  auto spec = unit_spec<double, 1>();
  spec.max_depth = 1;
  auto built = build<double, 1, 1>(spec);
  auto& tree = built.impl->tree;
  ASSERT_EQ(tree.subtrees[0].leaf_table.size(), 2u);
  tree.subtrees[0].leaf_table[1] = tree.leaf_count();  // upper half: no leaf
  std::vector<double> x(64);
  for (std::size_t k = 0; k < x.size(); ++k) x[k] = -1 + 2.0 * double(k) / double(x.size() - 1);
  std::vector<double> batch_y(x.size()), sorted_y(x.size());
  built.impl->batch(x.data(), batch_y.data(), x.size());
  built.impl->sorted(x.data(), sorted_y.data(), x.size());
  for (std::size_t k = 0; k < x.size(); ++k) {
    double ref;
    built.impl->eval(&x[k], &ref);
    EXPECT_EQ(std::isnan(ref), x[k] >= 0) << k;
    EXPECT_TRUE(same_bits(ref, batch_y[k])) << k;
    EXPECT_TRUE(same_bits(ref, sorted_y[k])) << k;
  }
}

// Several threads evaluating one handle at once get the bits of a lone evaluation.
TEST(Threads, ConcurrentEvaluationsOfOneHandle) {
  auto spec = unit_spec<double, 2>(2);
  spec.max_depth = 3;
  const auto built = build<double, 2, 2>(spec);
  std::mt19937 rng(8);
  const std::size_t n = 3000;
  const auto x = make_points(built, n, rng);
  std::vector<double> expected(n * 2);
  built.impl->batch(x.data(), expected.data(), n);

  quillfern_handle_t* h = to_handle(build<double, 2, 2>(spec).impl);
  constexpr int kThreads = 4;
  std::vector<std::vector<double>> got(kThreads, std::vector<double>(n * 2));
  std::vector<std::vector<double>> soa(kThreads, std::vector<double>(n * 2));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int rep = 0; rep < 3; ++rep) {
        quillfern_batch(h, x.data(), got[t].data(), n);
        double* ys[2] = {soa[t].data(), soa[t].data() + n};
        quillfern_transposed(h, x.data(), ys, n);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    for (std::size_t i = 0; i < n * 2; ++i) ASSERT_TRUE(same_bits(got[t][i], expected[i]));
    for (std::size_t k = 0; k < n; ++k)
      for (std::size_t o = 0; o < 2; ++o)
        ASSERT_TRUE(same_bits(soa[t][o * n + k], expected[k * 2 + o]));
  }
  quillfern_free(h);
}

}  // namespace
