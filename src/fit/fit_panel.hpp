// One panel of the refinement: a candidate leaf for the panel's box, sampled from the
// callback and kept only when it meets the fit's tolerance.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "eval/leaf_eval.hpp"
#include "fit/fit_records.hpp"
#include "fit/leaf_store.hpp"
#include "fit/sample_panel.hpp"
#include "fit/tree.hpp"
#include "numeric.hpp"

namespace quillfern {

inline constexpr const char* kTailKindMessage =
    "Quillfern fit error: TolKind::RelativeTail / AbsoluteTail is only supported for 1D "
    "scalar\xE2\x86\x92scalar fits; use a sample-based TolKind for array-valued or ND fits";
inline constexpr const char* kUnknownKindMessage =
    "Quillfern fit error: unknown tolerance type for sampling";

// Appends a leaf for the box [lo, hi] and fills it from the callback. One path for every
// shape: the record is appended zeroed, sampled, and removed again if anything fails, so
// on an exception the store holds exactly what it held before.
template <class T, std::size_t InDim, std::size_t OutDim>
inline void append_sampled_leaf(std::vector<Leaf<T, InDim, OutDim>>& leaves,
                                const CallbackRef<T>& callback, const T* lo, const T* hi) {
  Leaf<T, InDim, OutDim>& leaf = append_leaf(leaves);
  try {
    if constexpr (InDim == 1 && OutDim == 1) {
      sample_panel(leaf, callback.callback, callback.user_data, lo[0], hi[0]);
    } else {
      for (std::size_t d = 0; d < InDim; ++d)
        if (hi[d] == lo[d])
          throw std::invalid_argument("Domain endpoints must differ in every dimension");
      const LeafMapping<T, InDim> mapping = map_box<T, InDim>(lo, hi);
      sample_panel(leaf, callback.callback, callback.user_data, mapping);
      for (std::size_t d = 0; d < InDim; ++d) {
        leaf.scale[d] = mapping.scale[d];
        leaf.offset[d] = mapping.offset[d];
      }
      leaf.identity = mapping.identity;
    }
  } catch (...) {
    leaves.pop_back();
    throw;
  }
}

namespace fit_detail {

// Compares the leaf with the callback at the midpoints of 8 equal parts per axis and
// returns the measure of the kind; kinds above 5 fail after all the check calls.
template <class T, std::size_t InDim, std::size_t OutDim>
inline double sample_test(const Leaf<T, InDim, OutDim>& leaf, const FitConfig& config,
                          const CallbackRef<T>& callback, const T* lo, const T* half) {
  constexpr std::size_t kChecksPerAxis = 8;
  constexpr std::size_t kPoints = ipow(kChecksPerAxis, InDim);
  T width[InDim], first[InDim];
  for (std::size_t d = 0; d < InDim; ++d) {
    width[d] = (half[d] + half[d]) * T(0.125);
    first[d] = fused(T(0.5), width[d], lo[d]);
  }

  double maxabs = 0.0, maxrel = 0.0, sse = 0.0, ssy = 0.0;
  for (std::size_t i = 0; i < kPoints; ++i) {
    T point[InDim];
    std::size_t rest = i;
    for (std::size_t d = 0; d < InDim; ++d) {
      point[d] = fused(static_cast<T>(rest % kChecksPerAxis), width[d], first[d]);
      rest /= kChecksPerAxis;
    }
    // The callback gets its own copy of the point and a cleared output buffer (also in
    // 1-in/1-out), so an unwritten output reads +0 and never a stale or unset value.
    T arg[InDim];
    for (std::size_t d = 0; d < InDim; ++d) arg[d] = point[d];
    T y[OutDim] = {};
    callback.callback(arg, y, callback.user_data);
    const auto v = leaf.eval(point);
    for (std::size_t o = 0; o < OutDim; ++o) {
      const double yo = static_cast<double>(y[o]);
      const double e = static_cast<double>(v[o]) - yo;
      const double abs_e = std::fabs(e);
      if (abs_e > maxabs) maxabs = abs_e;
      if (y[o] != T(0)) {
        const double r = std::fabs(e / yo);
        if (r > maxrel) maxrel = r;
      }
      sse = fused(e, e, sse);
      ssy = fused(yo, yo, ssy);
    }
  }

  switch (config.tol_kind) {
    case 2:
      return maxrel;
    case 3:
      return maxabs;
    case 4:
      return std::sqrt(sse / ssy);
    case 5:
      return std::sqrt(sse) / static_cast<double>(kPoints * OutDim);
    default:
      throw std::runtime_error(kUnknownKindMessage);
  }
}

}  // namespace fit_detail

// Fits one panel. True: the candidate is the store's last leaf and node.leaf_index its
// index. False: the store is as before and the node untouched. Errors are exceptions.
template <class T, std::size_t InDim, std::size_t OutDim>
inline bool fit_panel(Node& node, const FitConfig& config, const CallbackRef<T>& callback,
                      const T* center, const T* half, std::vector<Leaf<T, InDim, OutDim>>& leaves) {
  const std::size_t k = leaves.size();
  T lo[InDim], hi[InDim];
  panel_bounds<T, InDim>(center, half, lo, hi);
  append_sampled_leaf(leaves, callback, lo, hi);
  const Leaf<T, InDim, OutDim>& leaf = leaves.back();

  double measure;
  if (config.tol_kind <= 1) {
    if constexpr (InDim == 1 && OutDim == 1) {
      // Size of the two highest-power coefficients; a NaN c5 yields NaN (accepted).
      const T c6 = std::fabs(leaf.coeffs[0]);
      const T c5 = std::fabs(leaf.coeffs[1]);
      measure = static_cast<double>(c5 < c6 ? c6 : c5);
    } else {
      throw std::runtime_error(kTailKindMessage);
    }
  } else {
    measure = fit_detail::sample_test(leaf, config, callback, lo, half);
  }

  if (measure > config.tol) {
    leaves.pop_back();
    return false;
  }
  node.leaf_index = static_cast<std::uint32_t>(k);
  return true;
}

}  // namespace quillfern
