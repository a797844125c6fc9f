// The eighteen shapes (value type x input dimension x output dimension) for typed tests.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>

#include "fit/tree.hpp"

namespace qf_shapes {

// Carries one value type and one input and output dimension as a type, so a typed test reads them
// back from TypeParam; AllShapes lists double and float, each with 1 to 3 inputs and 1 to 3
// outputs, giving 2 x 3 x 3 = 18 instances.
template <class T_, std::size_t In_, std::size_t Out_>
struct Shape {
  using T = T_;
  using Value = T_;
  // In and in (and Out and out) hold the same number under two spellings; either can be used by a
  // test, and they never differ.
  static constexpr std::size_t In = In_;
  static constexpr std::size_t Out = Out_;
  static constexpr std::size_t in = In_;
  static constexpr std::size_t out = Out_;
  using LeafT = quillfern::Leaf<T_, In_, Out_>;
};

using AllShapes = ::testing::Types<Shape<double, 1, 1>, Shape<double, 1, 2>, Shape<double, 1, 3>,
                                   Shape<double, 2, 1>, Shape<double, 2, 2>, Shape<double, 2, 3>,
                                   Shape<double, 3, 1>, Shape<double, 3, 2>, Shape<double, 3, 3>,
                                   Shape<float, 1, 1>, Shape<float, 1, 2>, Shape<float, 1, 3>,
                                   Shape<float, 2, 1>, Shape<float, 2, 2>, Shape<float, 2, 3>,
                                   Shape<float, 3, 1>, Shape<float, 3, 2>, Shape<float, 3, 3>>;

}  // namespace qf_shapes
