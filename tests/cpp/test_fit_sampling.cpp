// Chebyshev nodes, line conversion and panel sampling.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>

#include "fit/chebyshev.hpp"
#include "fit/sample_panel.hpp"
#include "numeric.hpp"
#include "test_fit_support.hpp"

namespace {

using namespace quillfern;
using fit_test::Recorder;

// Expected bit patterns of the seven double nodes, where index k must match element k of both
// chebyshev_nodes<double>() and cheb::NodeTable<double>::value. Comparing bits rather than values
// makes a last-bit difference in either source fail.
constexpr std::uint64_t kNodeBitsDouble[7] = {
    0x3FEF329C0558E969, 0x3FE904C37505DE4B, 0x3FDBC4C04D71ABC2, 0x3C91A62633145C07,
    0xBFDBC4C04D71ABC0, 0xBFE904C37505DE48, 0xBFEF329C0558E96A};
// The float counterpart, checked against chebyshev_nodes<float>() and
// cheb::NodeTable<float>::value in the same way.
constexpr std::uint32_t kNodeBitsFloat[7] = {0x3F7994E0, 0x3F48261C, 0x3EDE2602, 0x248D3132,
                                             0xBEDE2602, 0xBF48261C, 0xBF7994E0};

// Both the computed route and the precomputed table are held to one set of bits, so changing
// either one alone breaks the test.
TEST(ChebyshevNodes, CosineRoutineAndTableHaveTheNodeBits) {
  const auto computed_d = chebyshev_nodes<double>();
  const auto computed_f = chebyshev_nodes<float>();
  for (int k = 0; k < 7; ++k) {
    // Each index runs four checks, so the trace labels every failure with its node index.
    SCOPED_TRACE(k);
    EXPECT_EQ(bits_of(computed_d[k]), kNodeBitsDouble[k]);
    EXPECT_EQ(bits_of(cheb::NodeTable<double>::value[k]), kNodeBitsDouble[k]);
    EXPECT_EQ(bits_of(computed_f[k]), kNodeBitsFloat[k]);
    EXPECT_EQ(bits_of(cheb::NodeTable<float>::value[k]), kNodeBitsFloat[k]);
  }
  // The middle node is not zero and the table is not symmetric in the last bit.
  EXPECT_EQ(computed_d[3], 6.123233995736766e-17);
  // Node 4 is compared with the negation of node 2. A routine that built the lower nodes by
  // negating the upper ones would therefore fail here.
  EXPECT_NE(computed_d[4], -computed_d[2]);
}

// Checks exact results at 0 and pi, and agreement with std::cos for a negative argument and for
// arguments beyond pi (1.5 pi and 5.0).
TEST(ChebyshevCos, QuadrantsOfTheRoutine) {
  EXPECT_EQ(chebyshev_cos(0.0), 1.0);
  EXPECT_EQ(chebyshev_cos(cheb::kPi), -1.0);
  EXPECT_NEAR(chebyshev_cos(cheb::kPi * 1.5), 0.0, 1e-15);
  EXPECT_NEAR(chebyshev_cos(-1.0), std::cos(-1.0), 1e-16);
  EXPECT_NEAR(chebyshev_cos(5.0), std::cos(5.0), 1e-15);
}

// Bits of convert_line and refine_line for one fixed line, worked out independently
// with exact rational arithmetic for every fused step; they hold on every target.
TEST(ConvertLine, FixedLineHasFixedBits) {
  // convert_line and refine_line both take this shared node table as their node argument.
  const double* t = cheb::NodeTable<double>::value;
  double v[7];
  // v[k] = 2^k / 3 + k^2; for example, k = 2 gives 4/3 + 4. Only k = 0 yields a pure third, so
  // each input except the first already carries a rounding that the expected bits include.
  for (int k = 0; k < 7; ++k) v[k] = std::ldexp(1.0, k) / 3.0 + static_cast<double>(k * k);
  double samples[7];
  // convert_line overwrites v in place, and refine_line later needs the unconverted values, so
  // they are copied here first.
  for (int k = 0; k < 7; ++k) samples[k] = v[k];
  convert_line(v, t);
  constexpr std::uint64_t kConverted[7] = {
      0x40318074FB1787FD, 0xC032B621083EA4F1, 0xC01F665FAFF0D2AC, 0x401C94C9CAE8B8CF,
      0x40236BEA09A2FD64, 0xC0331EC085D03463, 0x4027555555555555};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(bits_of(v[i]), kConverted[i]) << i;
  // refine_line adjusts the converted line in place using the original samples. Several entries of
  // kRefined differ from kConverted only in their lowest hex digits, so this check shows whether
  // the refinement actually ran.
  refine_line(v, samples, t);
  constexpr std::uint64_t kRefined[7] = {0x40318074FB1787FA, 0xC032B621083EA4F1, 0xC01F665FAFF0D297,
                                         0x401C94C9CAE8B8CE, 0x40236BEA09A2FD60, 0xC0331EC085D03462,
                                         0x4027555555555556};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(bits_of(v[i]), kRefined[i]) << i;
}

// A typed fixture that runs each test below once for every shape in fit_test::AllShapes.
template <class S>
class SampleAllShapes : public ::testing::Test {};
TYPED_TEST_SUITE(SampleAllShapes, fit_test::AllShapes);

// Flat coefficient index -> whether every axis index is 6 (the constant term).
template <std::size_t In, std::size_t Out>
bool is_constant_term(std::size_t flat) {
  // In the coefficient layout assumed here, the output index varies fastest, followed by one
  // base-7 digit per input axis, with axis 0 lowest. For example, with In = 2 and Out = 3, flat
  // 144 gives 48, and 48 has digits 6 and 6, so it is the constant term.
  std::size_t rest = flat / Out;
  for (std::size_t d = 0; d < In; ++d, rest /= 7)
    if (rest % 7 != 6) return false;
  return true;
}

// A constant callback must leave every other coefficient exactly +0 and put the exact sample value
// 1.375 + o into the constant term.
TYPED_TEST(SampleAllShapes, ConstantSamplesGiveOnlyTheConstantTerm) {
  using S = TypeParam;
  using T = typename S::T;
  Recorder<T> r;
  r.in_dim = S::In;
  r.value = [](const T*, T* y) {
    for (std::size_t o = 0; o < S::Out; ++o) y[o] = T(1.375) + T(o);
  };
  T lo[S::In], hi[S::In];
  for (std::size_t d = 0; d < S::In; ++d) {
    // Each axis gets distinct bounds, e.g. d = 0 gives [0.1, 3.7] and d = 1 gives [0.2, 4.7], so
    // no axis maps by the identity.
    lo[d] = T(0.1) * T(d + 1);
    hi[d] = T(3.7) + T(d);
  }
  typename S::LeafT leaf;
  fit_test::sample_box(leaf, r.ref(), lo, hi);
  // There is one callback per tensor node, i.e. 7^In calls.
  EXPECT_EQ(r.points.size(), ipow(7, S::In));
  const T* c = leaf.coeff_data();
  for (std::size_t i = 0; i < S::LeafT::kCoeffs; ++i) {
    if (is_constant_term<S::In, S::Out>(i))
      EXPECT_EQ(c[i], T(1.375) + T(i % S::Out)) << i;
    else
      EXPECT_EQ(bits_of(c[i]), 0u) << i;
  }
}

// A NaN from one call on output 0 must reach every coefficient of that output (those with i % Out
// == 0), while the other outputs must match the clean run bit for bit.
TYPED_TEST(SampleAllShapes, OneNanSampleSpoilsOnlyItsOutput) {
  using S = TypeParam;
  using T = typename S::T;
  // Computes y[o] = o + 1 + sum of sin((d + 1) x[d]), so every output depends on every axis.
  auto smooth = [](const T* x, T* y) {
    for (std::size_t o = 0; o < S::Out; ++o) {
      T s = T(o + 1);
      for (std::size_t d = 0; d < S::In; ++d) s += std::sin(T(d + 1) * x[d]);
      y[o] = s;
    }
  };
  T lo[S::In], hi[S::In];
  for (std::size_t d = 0; d < S::In; ++d) {
    lo[d] = T(-0.5);
    hi[d] = T(1.25);
  }
  Recorder<T> clean;
  clean.in_dim = S::In;
  clean.value = smooth;
  typename S::LeafT reference;
  fit_test::sample_box(reference, clean.ref(), lo, hi);

  Recorder<T> spoiled;
  spoiled.in_dim = S::In;
  spoiled.value = [&](const T* x, T* y) {
    smooth(x, y);
    // Recorder::call appends the point before value runs, so a size of 4 means this is the fourth
    // call.
    if (spoiled.points.size() == 4) y[0] = quiet_nan<T>();
  };
  typename S::LeafT leaf;
  fit_test::sample_box(leaf, spoiled.ref(), lo, hi);
  for (std::size_t i = 0; i < S::LeafT::kCoeffs; ++i) {
    if (i % S::Out == 0)
      EXPECT_TRUE(std::isnan(leaf.coeff_data()[i])) << i;
    else
      EXPECT_EQ(bits_of(leaf.coeff_data()[i]), bits_of(reference.coeff_data()[i])) << i;
  }
}

// The callback writes only on its first call. Equality with a callback that explicitly writes
// zeros requires the output buffer to be +0 on every later call, not left holding 5.
TYPED_TEST(SampleAllShapes, UnwrittenOutputSamplesPositiveZero) {
  using S = TypeParam;
  using T = typename S::T;
  Recorder<T> r;
  r.in_dim = S::In;
  // Writes a value on the first call only; every later call must see +0 again.
  r.value = [&](const T*, T* y) {
    if (r.points.size() == 1)
      for (std::size_t o = 0; o < S::Out; ++o) y[o] = T(5);
  };
  T lo[S::In], hi[S::In];
  for (std::size_t d = 0; d < S::In; ++d) {
    lo[d] = T(0);
    hi[d] = T(1);
  }
  Recorder<T> single;
  single.in_dim = S::In;
  // Writing T(0) explicitly gives +0, so matching bits rule out both a stale 5 and a -0.
  single.value = [&](const T*, T* y) {
    for (std::size_t o = 0; o < S::Out; ++o) y[o] = single.points.size() == 1 ? T(5) : T(0);
  };
  typename S::LeafT leaf, expected;
  fit_test::sample_box(leaf, r.ref(), lo, hi);
  fit_test::sample_box(expected, single.ref(), lo, hi);
  for (std::size_t i = 0; i < S::LeafT::kCoeffs; ++i)
    EXPECT_EQ(bits_of(leaf.coeff_data()[i]), bits_of(expected.coeff_data()[i])) << i;
}

// On [-1, 1] the local coordinate itself: power 1 of x is exactly 1 in double.
TYPED_TEST(SampleAllShapes, LineOnUnitBoxGivesUnitSlope) {
  using S = TypeParam;
  using T = typename S::T;
  Recorder<T> r;
  r.in_dim = S::In;
  r.value = [](const T* x, T* y) {
    // Every output equals x[0], so only axis 0 varies.
    for (std::size_t o = 0; o < S::Out; ++o) y[o] = x[0];
  };
  T lo[S::In], hi[S::In];
  for (std::size_t d = 0; d < S::In; ++d) {
    lo[d] = T(-1);
    hi[d] = T(1);
  }
  typename S::LeafT leaf;
  fit_test::sample_box(leaf, r.ref(), lo, hi);
  const T* c = leaf.coeff_data();
  for (std::size_t i = 0; i < S::LeafT::kCoeffs; ++i) {
    std::size_t rest = i / S::Out;
    std::size_t axis_index[3] = {0, 0, 0};
    // Here axis In-1 takes the lowest base-7 digit and axis 0 the highest; for example, with In =
    // 2 and Out = 1, index 41 gives axis digits 5 and 6.
    for (std::size_t d = S::In; d-- > 0; rest /= 7) axis_index[d] = rest % 7;
    // The slope term has digit 5 on axis 0 and digit 6, the constant term, on every other axis.
    bool slope = axis_index[0] == 5;
    for (std::size_t d = 1; d < S::In; ++d) slope = slope && axis_index[d] == 6;
    if (slope) {
      // The slope must be exactly 1 in double but only within 1e-6 in float.
      if constexpr (sizeof(T) == 8)
        EXPECT_EQ(c[i], T(1)) << i;
      else
        EXPECT_NEAR(c[i], 1.0f, 1e-6f) << i;
    } else {
      EXPECT_LT(std::fabs(c[i]), sizeof(T) == 8 ? T(1e-16) : T(1e-7)) << i;
    }
  }
}

TEST(SamplePanel, IdentityBoxHandsOutTheNodesThemselves) {
  Recorder<double> r;
  double lo = -1.0, hi = 1.0;
  Leaf<double, 1, 1> leaf;
  sample_panel(leaf, &Recorder<double>::call, &r, lo, hi);
  // ASSERT stops the test here, so the indexing of r.points below stays in range.
  ASSERT_EQ(r.points.size(), 7u);
  for (int k = 0; k < 7; ++k) EXPECT_EQ(bits_of(r.points[k][0]), kNodeBitsDouble[k]) << k;
  EXPECT_EQ(leaf.identity, 1);
  EXPECT_EQ(leaf.scale[0], 0.5);
  EXPECT_EQ(leaf.offset[0], 0.0);

  Recorder<float> rf;
  rf.in_dim = 2;
  Leaf<float, 2, 1> leaf_f;
  const float lo_f[2] = {-1, -1}, hi_f[2] = {1, 1};
  // map_box on the unit square also reports identity; this part then goes through the mapping
  // overload.
  const auto mapping = map_box<float, 2>(lo_f, hi_f);
  EXPECT_EQ(mapping.identity, 1);
  sample_panel(leaf_f, &Recorder<float>::call, &rf, mapping);
  EXPECT_EQ(rf.points[3][0], 6.12323426e-17f);
  EXPECT_EQ(bits_of(rf.points[3][0]), kNodeBitsFloat[3]);
}

// Each point is computed as (t / scale + offset) * 0.5. On [0, 1], where scale = 1 and offset = 1,
// node t3 gives (1 + t3) * 0.5, which rounds to 0.5.
TEST(SamplePanel, MapOfUnitIntervalAndCallOrder) {
  Recorder<double> r;
  Leaf<double, 1, 1> leaf;
  sample_panel(leaf, &Recorder<double>::call, &r, 0.0, 1.0);
  ASSERT_EQ(r.points.size(), 7u);
  EXPECT_EQ(r.points[3][0], 0.5);                                             // 1 + t_3 rounds to 1
  for (int k = 1; k < 7; ++k) EXPECT_LT(r.points[k][0], r.points[k - 1][0]);  // from hi to lo
  EXPECT_EQ(leaf.scale[0], 1.0);
  EXPECT_EQ(leaf.offset[0], 1.0);
  EXPECT_EQ(leaf.identity, 0);

  // Two inputs: seven calls along x share the y of t_0, the eighth moves to t_1.
  Recorder<double> r2;
  r2.in_dim = 2;
  Leaf<double, 2, 2> leaf2;
  const double lo2[2] = {0, 2}, hi2[2] = {1, 4};
  // Axis 0 has the same box [0, 1] as the one-input run above, so its first seven x values must
  // repeat that run's points.
  sample_panel(leaf2, &Recorder<double>::call, &r2, map_box<double, 2>(lo2, hi2));
  ASSERT_EQ(r2.points.size(), 49u);
  for (int k = 0; k < 7; ++k) {
    EXPECT_EQ(r2.points[k][0], r.points[k][0]);
    EXPECT_EQ(r2.points[k][1], r2.points[0][1]);
  }
  EXPECT_EQ(r2.points[7][0], r.points[0][0]);
  EXPECT_LT(r2.points[7][1], r2.points[0][1]);
  // Axis 1 on [2, 4] has scale 0.5 and offset 6. The expected value uses the same operation order
  // as the map, so the bits agree.
  EXPECT_EQ(r2.points[0][1], ((cheb::NodeTable<double>::value[0] / 0.5) + 6.0) * 0.5);
}

// The leaf is prefilled with nonzero map fields to show that a failed call still resets them to
// zero.
TEST(SamplePanel, OneInputEqualBoundsFailsBeforeAnyCall) {
  Recorder<float> r;
  Leaf<float, 1, 1> leaf;
  leaf.scale[0] = 3;
  leaf.offset[0] = 3;
  leaf.identity = 1;
  EXPECT_THROW(
      {
        try {
          sample_panel(leaf, &Recorder<float>::call, &r, 2.5f, 2.5f);
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), "Domain endpoints must differ");
          // Rethrowing after checking the message lets EXPECT_THROW still see the exception type.
          throw;
        }
      },
      std::invalid_argument);
  EXPECT_TRUE(r.points.empty());
  EXPECT_EQ(leaf.scale[0], 0.0f);
  EXPECT_EQ(leaf.offset[0], 0.0f);
  EXPECT_EQ(leaf.identity, 0);
}

TEST(SamplePanel, ReversedBoxStartsNearTheLowerCorner) {
  Recorder<double> r;
  Leaf<double, 1, 1> leaf;
  // With reversed bounds, scale = 1/(0 - 1) = -1 and offset = 1, so the first and largest node t0
  // maps to (1 - t0) / 2, close to the lower bound.
  sample_panel(leaf, &Recorder<double>::call, &r, 1.0, 0.0);
  EXPECT_LT(leaf.scale[0], 0.0);
  EXPECT_LT(r.points[0][0], 0.05);
}

}  // namespace
