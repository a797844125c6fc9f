// Records that live only while a fit runs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "capi/fit_args.hpp"

namespace quillfern {

// Settings of one fit, the same record for both value types.
struct FitConfig {
  std::uint32_t input_dim = 0;
  std::uint32_t output_dim = 1;
  std::uint64_t points_per_axis = 7;
  double tol = 0.0;
  std::int32_t max_depth = 50;      // negative: no depth limit
  std::int32_t max_memory_mib = 4;  // effective budget; 0 or less: none
  bool allow_max_depth_leaves = false;
  std::int32_t min_uniform_depth = 0;
  std::uint8_t tol_kind = 2;
};

// A box as centre and half-width per axis.
template <class T, std::size_t InDim>
struct Panel {
  T center[InDim];
  T half[InDim];
};

// The box [center - half, center + half] of a panel, per axis in T.
template <class T, std::size_t InDim>
inline void panel_bounds(const T* center, const T* half, T* lo, T* hi) noexcept {
  for (std::size_t d = 0; d < InDim; ++d) {
    lo[d] = center[d] - half[d];
    hi[d] = center[d] + half[d];
  }
}

template <class T>
struct CallbackRef {
  Callback<T> callback;
  void* user_data;
};

// The map of a leaf box onto [-1, 1] per axis.
template <class T, std::size_t InDim>
struct LeafMapping {
  T scale[InDim];
  T offset[InDim];
  std::uint8_t identity;
};

}  // namespace quillfern
