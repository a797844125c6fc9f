// What the fit entry hands to the tree builders.
#pragma once

#include <cstdint>

#include "ieval.hpp"

namespace quillfern {

template <class T>
using Callback = void (*)(const T* x, T* y, void* user_data);

struct FitOptions {
  std::uint8_t tol_kind = 2;
  std::int32_t max_depth = 50;
  std::int32_t max_memory_mib = -1;
  bool allow_max_depth_leaves = false;
  std::int32_t min_uniform_depth = 0;
};

template <class T>
struct FitArgs {
  Callback<T> callback;
  void* user_data;
  const T* lo;
  const T* hi;
  double tol;
  const FitOptions* options;
};

// A tree builder: returns a new evaluator the caller owns; throws on failure.
template <class T>
using TreeBuilder = capi::IEval<T>* (*)(const FitArgs<T>* args);

template <class T, std::size_t InDim, std::size_t OutDim>
capi::IEval<T>* build_tree(const FitArgs<T>* args);

}  // namespace quillfern
