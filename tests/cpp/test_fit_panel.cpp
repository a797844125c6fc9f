// The panel fit: candidate leaf, tolerance tests, the store contract, and the leaf store.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "fit/fit_panel.hpp"
#include "fit/leaf_store.hpp"
#include "numeric.hpp"
#include "test_fit_support.hpp"

namespace {

using namespace quillfern;
using fit_test::Recorder;

// Keeps the leaf store and the box across repeated fit_panel calls, so tests can see what a run
// leaves behind. The default box is [0, 1] on every axis (centre 0.5, half 0.5).
template <class S>
struct PanelRun {
  using T = typename S::T;
  std::vector<typename S::LeafT> store;
  Node node;
  Recorder<T> recorder;
  T center[S::In], half[S::In];

  PanelRun() {
    recorder.in_dim = S::In;
    for (std::size_t d = 0; d < S::In; ++d) {
      center[d] = T(0.5);
      half[d] = T(0.5);
    }
  }
  bool run(std::uint8_t kind, double tol) {
    FitConfig config;
    config.tol = tol;
    config.tol_kind = kind;
    // Each run starts from a fresh node and an empty point list, but the store carries over from
    // earlier runs.
    node = Node{};
    recorder.points.clear();
    return fit_panel<T, S::In, S::Out>(node, config, recorder.ref(), center, half, store);
  }
};

template <class S>
class PanelAllShapes : public ::testing::Test {};
TYPED_TEST_SUITE(PanelAllShapes, fit_test::AllShapes);

// A candidate leaf takes 7 samples per axis, 7^In calls in all, and its checks take 8 per axis,
// 8^In calls.
constexpr std::size_t samples_of(std::size_t in) {
  return ipow(7, in);
}
constexpr std::size_t checks_of(std::size_t in) {
  return ipow(8, in);
}

// The samples are all 1, so the leaf is exactly the constant 1; one check value of output
// 0 is 1 + 2^-10. Every measure is then known exactly: a tolerance equal to it accepts,
// the next smaller double rejects.
TYPED_TEST(PanelAllShapes, ToleranceBoundaryOfEverySampleKind) {
  using S = TypeParam;
  using T = typename S::T;
  constexpr std::size_t kSamples = samples_of(S::In), kChecks = checks_of(S::In);
  const double delta = std::ldexp(1.0, -10);
  PanelRun<S> p;
  p.recorder.value = [&](const T*, T* y) {
    for (std::size_t o = 0; o < S::Out; ++o) y[o] = T(1);
    // The point count picks out exactly one check call, which gets 1 + 2^-10 on output 0 while
    // every other value is 1.
    if (p.recorder.points.size() == kSamples + 6) y[0] = static_cast<T>(1.0 + delta);
  };
  // For kinds 2 to 5 in order: relative max = delta / (1 + delta); absolute max = delta. Relative
  // L2 is sqrt(delta^2 / ssy), where ssy sums the squared check values: (n - 1) + (1 + delta)^2 =
  // n + 2^-9 + 2^-20. Absolute L2 is sqrt(delta^2) / n.
  const double n_errors = static_cast<double>(kChecks * S::Out);
  const double ssy = n_errors + std::ldexp(1.0, -9) + std::ldexp(1.0, -20);
  const double measures[4] = {
      std::fabs(-delta / (1.0 + delta)),
      delta,
      std::sqrt(std::ldexp(1.0, -20) / ssy),
      std::sqrt(std::ldexp(1.0, -20)) / n_errors,
  };
  for (std::uint8_t kind = 2; kind <= 5; ++kind) {
    SCOPED_TRACE(int(kind));
    const double m = measures[kind - 2];
    // An accepted run appends one leaf, points the node at the last stored leaf, and makes no
    // children.
    ASSERT_TRUE(p.run(kind, m));
    EXPECT_EQ(p.recorder.points.size(), kSamples + kChecks);
    EXPECT_EQ(p.node.leaf_index, p.store.size() - 1);
    EXPECT_EQ(p.node.first_child, kNone);
    const std::size_t kept = p.store.size();
    // A rejected candidate leaves the store size unchanged and the node without a leaf.
    EXPECT_FALSE(p.run(kind, std::nextafter(m, 0.0)));
    EXPECT_EQ(p.store.size(), kept);
    EXPECT_GE(p.store.capacity(), kept + 1);  // the candidate's room is kept
    EXPECT_EQ(p.node.leaf_index, kNone);
    EXPECT_EQ(p.node.first_child, kNone);
  }
  // Each of the four kinds kept one leaf, so the store holds four.
  EXPECT_EQ(p.store.size(), 4u);
}

TYPED_TEST(PanelAllShapes, UnwrittenCheckOutputsCountAsZero) {
  using S = TypeParam;
  using T = typename S::T;
  PanelRun<S> p;
  p.recorder.value = [&](const T*, T* y) {
    // Values are written only while the point count is within the sample calls, so the check
    // outputs keep whatever the recorder leaves, and the kind 3 and kind 2 results below treat
    // them as zero.
    if (p.recorder.points.size() <= samples_of(S::In))
      for (std::size_t o = 0; o < S::Out; ++o) y[o] = T(5);
  };
  // The leaf is the constant 5, so each check error is |5 - 0| = 5: a tolerance of 4.999 rejects
  // and 5.0 accepts.
  EXPECT_FALSE(p.run(3, 4.999));  // every check error is 5 - 0
  EXPECT_TRUE(p.run(3, 5.0));
  EXPECT_TRUE(p.run(2, 1e-300));  // zero values take no part in the relative measure
}

TYPED_TEST(PanelAllShapes, KindsAboveFiveFailAfterAllCheckCalls) {
  using S = TypeParam;
  using T = typename S::T;
  PanelRun<S> p;
  p.recorder.value = [](const T*, T* y) { y[0] = T(2); };
  for (int kind : {6, 255}) {
    p.store.clear();
    try {
      // Kinds 6 and 255 run every sample and check call before throwing, and the candidate leaf
      // stays appended.
      p.run(static_cast<std::uint8_t>(kind), 1.0);
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Quillfern fit error: unknown tolerance type for sampling");
    }
    EXPECT_EQ(p.recorder.points.size(), samples_of(S::In) + checks_of(S::In));
    EXPECT_EQ(p.store.size(), 1u);  // the candidate stays; the fit ends with the store
  }
}

TYPED_TEST(PanelAllShapes, TailKinds) {
  using S = TypeParam;
  using T = typename S::T;
  PanelRun<S> p;
  p.recorder.value = [](const T* x, T* y) {
    for (std::size_t o = 0; o < S::Out; ++o) y[o] = std::sin(T(3) * x[0]) + T(o);
  };
  if constexpr (S::In == 1 && S::Out == 1) {
    // An infinite tolerance accepts, so the test gets a leaf to read. The tail kinds make only the
    // 7 sample calls and no check calls.
    ASSERT_TRUE(p.run(0, std::numeric_limits<double>::infinity()));
    EXPECT_EQ(p.recorder.points.size(), 7u);  // no check calls
    const auto& leaf = p.store.back();
    // For this function, kinds 0 and 1 both measure max(|coeffs[0]|, |coeffs[1]|): that value
    // accepts and the next smaller double rejects.
    const double m = std::max(std::fabs(double(leaf.coeffs[0])), std::fabs(double(leaf.coeffs[1])));
    for (std::uint8_t kind : {0, 1}) {
      EXPECT_TRUE(p.run(kind, m));
      EXPECT_FALSE(p.run(kind, std::nextafter(m, 0.0)));
      EXPECT_EQ(p.recorder.points.size(), 7u);
    }
    // A NaN coefficient of t^5 makes the measure NaN, which is accepted.
    p.recorder.value = [](const T*, T* y) { y[0] = quiet_nan<T>(); };
    EXPECT_TRUE(p.run(0, 1e-300));
  } else {
    // Any shape other than 1-in/1-out throws after sampling (7^In calls), with the candidate still
    // appended to the store.
    for (std::uint8_t kind : {0, 1}) {
      p.store.clear();
      try {
        p.run(kind, 1.0);
        FAIL() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "Quillfern fit error: TolKind::RelativeTail / AbsoluteTail is only supported "
                     "for 1D scalar\xE2\x86\x92scalar fits; use a sample-based TolKind for "
                     "array-valued or ND fits");
      }
      EXPECT_EQ(p.recorder.points.size(), samples_of(S::In));
      EXPECT_EQ(p.store.size(), 1u);
    }
  }
}

TYPED_TEST(PanelAllShapes, FailuresWhileSamplingLeaveTheStoreAsItWas) {
  using S = TypeParam;
  using T = typename S::T;
  PanelRun<S> p;
  p.recorder.value = [](const T*, T* y) { y[0] = T(1); };
  ASSERT_TRUE(p.run(3, 1.0));
  // Records the last coefficient of the kept leaf, to show a later failed run does not overwrite
  // it.
  const auto first_coeffs = p.store[0].coeff_data()[S::LeafT::kCoeffs - 1];

  p.recorder.value = [&](const T*, T*) {
    // A throw on an early sample call propagates out of fit_panel. The store keeps its one leaf
    // with unchanged data, and the node gets no leaf.
    if (p.recorder.points.size() == 3) throw std::runtime_error("callback failed");
  };
  EXPECT_THROW(p.run(3, 1.0), std::runtime_error);
  EXPECT_EQ(p.store.size(), 1u);
  EXPECT_EQ(p.node.leaf_index, kNone);
  EXPECT_EQ(p.store[0].coeff_data()[S::LeafT::kCoeffs - 1], first_coeffs);

  // A box of zero width on the last axis fails before any call.
  p.half[S::In - 1] = T(0);
  try {
    p.run(3, 1.0);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), S::In == 1 && S::Out == 1
                               ? "Domain endpoints must differ"
                               : "Domain endpoints must differ in every dimension");
  }
  EXPECT_TRUE(p.recorder.points.empty());
  EXPECT_EQ(p.store.size(), 1u);
}

TEST(PanelCheckPoints, MidpointsOfEightPartsXFastest) {
  PanelRun<fit_test::Shape<double, 2, 1>> p;
  // For the box [0, 2] x [0, 1], the 64 checks after the 49 samples are midpoints of 8 equal parts
  // with x varying fastest. For example, i = 9 gives x = 0.125 + 0.25 = 0.375 and y = 0.0625 +
  // 0.125 = 0.1875.
  p.center[0] = 1.0;  // box [0, 2] x [0, 1]
  p.half[0] = 1.0;
  p.recorder.value = [](const double*, double* y) { y[0] = 1; };
  ASSERT_TRUE(p.run(2, 1.0));
  ASSERT_EQ(p.recorder.points.size(), 49u + 64u);
  for (std::size_t i = 0; i < 64; ++i) {
    const auto& pt = p.recorder.points[49 + i];
    EXPECT_EQ(pt[0], 0.125 + 0.25 * double(i % 8)) << i;
    EXPECT_EQ(pt[1], 0.0625 + 0.125 * double(i / 8)) << i;
  }
}

TEST(PanelMeasures, NanAndZeroValuesAtCheckPoints) {
  using S = fit_test::Shape<double, 1, 2>;
  PanelRun<S> p;
  // Samples 1; check values NaN on output 1 at one point, 3 elsewhere on output 1.
  p.recorder.value = [&](const double*, double* y) {
    // A point count above 7 marks a check call, since one output axis has 7 samples. Count 9 picks
    // one check that gets NaN.
    const bool check = p.recorder.points.size() > 7;
    y[0] = 1;
    y[1] = check ? (p.recorder.points.size() == 9 ? quiet_nan<double>() : 3.0) : 1.0;
  };
  // Absolute max skips the NaN, and the remaining errors are |3 - 1| = 2, so 1.99 rejects and 2.0
  // accepts. Kinds 4 and 5 give a NaN measure, which accepts even 1e-300.
  EXPECT_FALSE(p.run(3, 1.99));  // NaN ignored, the others differ by 2
  EXPECT_TRUE(p.run(3, 2.0));
  EXPECT_TRUE(p.run(4, 1e-300));  // NaN measure accepted
  EXPECT_TRUE(p.run(5, 1e-300));

  // Zero at every check point: relative max accepts, relative L2 divides by zero.
  p.recorder.value = [&](const double*, double* y) {
    const bool check = p.recorder.points.size() > 7;
    y[0] = check ? 0.0 : 1.0;
    y[1] = check ? 0.0 : 1.0;
  };
  EXPECT_TRUE(p.run(2, 1e-300));
  // With every check value 0, relative L2 divides a nonzero error by a zero norm, which rejects
  // even 1e300. When samples are also 0, the result is 0 / 0 = NaN, which accepts.
  EXPECT_FALSE(p.run(4, 1e300));
  p.recorder.value = [](const double*, double* y) { y[0] = y[1] = 0.0; };
  EXPECT_TRUE(p.run(4, 1e-300));  // 0 / 0
}

TEST(PanelMapping, IdentityOnlyForTheExactUnitBox) {
  PanelRun<fit_test::Shape<float, 2, 2>> p;
  // Only the box with centre 0 and half 1 on every axis is marked identity. Its first sample
  // equals the first Chebyshev node unmapped, scale is 0.5 and offset is 0. Widening one half by a
  // single ulp clears the flag.
  p.center[0] = p.center[1] = 0.0f;
  p.half[0] = p.half[1] = 1.0f;
  p.recorder.value = [](const float*, float* y) { y[0] = y[1] = 1; };
  ASSERT_TRUE(p.run(2, 1.0));
  EXPECT_EQ(p.store.back().identity, 1);
  EXPECT_EQ(p.store.back().scale[1], 0.5f);
  EXPECT_EQ(p.store.back().offset[0], 0.0f);
  EXPECT_EQ(p.recorder.points[0][0], cheb::NodeTable<float>::value[0]);
  p.half[1] = std::nextafter(1.0f, 2.0f);
  ASSERT_TRUE(p.run(2, 1.0));
  EXPECT_EQ(p.store.back().identity, 0);
}

// Growth doubles the capacity (1 when empty) and every moved leaf points at its own
// coefficients afterwards.
TEST(LeafStore, GrowthPolicyKeepsCoefficientPointersOwn) {
  // Each append yields a zeroed leaf with identity 0 whose coeff_ptr points at its own coeffs.
  // Capacity doubles from 1, and after every reallocation each moved leaf still points at its own
  // coefficients, 16-byte aligned.
  std::vector<Leaf<double, 2, 3>> store;
  std::vector<std::size_t> capacities;
  for (int i = 0; i < 1000; ++i) {
    auto& leaf = append_leaf(store);
    EXPECT_EQ(leaf.coeff_ptr, leaf.coeffs);
    EXPECT_EQ(leaf.identity, 0);
    EXPECT_EQ(leaf.coeffs[5], 0.0);
    leaf.coeffs[0] = double(i);
    if (capacities.empty() || capacities.back() != store.capacity())
      capacities.push_back(store.capacity());
  }
  EXPECT_EQ(capacities, (std::vector<std::size_t>{1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024}));
  for (std::size_t i = 0; i < store.size(); ++i) {
    EXPECT_EQ(store[i].coeff_ptr, store[i].coeffs) << i;
    EXPECT_EQ(store[i].coeff_ptr[0], double(i));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(store[i].coeff_ptr) % 16, 0u);
  }
  // Removing and re-adding the last record reuses its room.
  store.pop_back();
  const auto* before = store.data();
  append_leaf(store);
  EXPECT_EQ(store.data(), before);
}

TEST(LeafStore, IndexLimitIsAClearError) {
  std::vector<Leaf<float, 1, 1>> store;
  // A limit of 2 lets two appends through. The third throws length_error and leaves the store at
  // size 2.
  append_leaf(store, 2);
  append_leaf(store, 2);
  try {
    append_leaf(store, 2);
    FAIL() << "no exception";
  } catch (const std::length_error& e) {
    EXPECT_STREQ(e.what(), "quillfern fit: more than 2 leaves");
  }
  EXPECT_EQ(store.size(), 2u);
  EXPECT_EQ(kMaxLeaves, 0xFFFFFFFEu);
}

}  // namespace
