// PLACEHOLDER (to be replaced by the chunked SIMD kernels): batch, transposed and
// sorted evaluated point by point.
#pragma once

#include <array>
#include <cstddef>

#include "eval/find_leaf.hpp"

namespace quillfern {

template <class T, std::size_t InDim, std::size_t OutDim>
inline void Tree<T, InDim, OutDim>::batch(const T* x, T* y, std::size_t n) const {
  for (std::size_t k = 0; k < n; ++k) eval(x + k * InDim, y + k * OutDim);
}

template <class T, std::size_t InDim, std::size_t OutDim>
inline void Tree<T, InDim, OutDim>::transposed(const T* x, std::array<T*, OutDim> ys,
                                               std::size_t n) const {
  for (std::size_t k = 0; k < n; ++k) {
    T values[OutDim];
    eval(x + k * InDim, values);
    for (std::size_t o = 0; o < OutDim; ++o) ys[o][k] = values[o];
  }
}

template <class T, std::size_t InDim, std::size_t OutDim>
inline void Tree<T, InDim, OutDim>::sorted(const T* x, T* y, std::size_t n) const noexcept {
  for (std::size_t k = 0; k < n; ++k) eval(x + k * InDim, y + k * OutDim);
}

}  // namespace quillfern
