// build_tree for the fit tables: a new evaluator whose Tree the driver fills. Included
// by one source file per value type and input dimension so the shapes compile in parallel.
#pragma once

#include <cstddef>
#include <memory>

#include "capi/fit_args.hpp"
#include "eval/eval_impl.hpp"
#include "fit/build_tree.hpp"

namespace quillfern {

template <class T, std::size_t InDim, std::size_t OutDim>
capi::IEval<T>* build_tree(const FitArgs<T>* args) {
  // Allocated first; released on every failure.
  auto impl = std::make_unique<capi::EvalFor<T, InDim, OutDim>>();
  fill_tree(impl->tree, *args);
  return impl.release();
}

}  // namespace quillfern

#define QUILLFERN_INSTANTIATE_BUILD_TREE(T, I)                     \
  namespace quillfern {                                            \
  template capi::IEval<T>* build_tree<T, I, 1>(const FitArgs<T>*); \
  template capi::IEval<T>* build_tree<T, I, 2>(const FitArgs<T>*); \
  template capi::IEval<T>* build_tree<T, I, 3>(const FitArgs<T>*); \
  }
