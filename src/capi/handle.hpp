// The record behind every quillfern_handle_t.
#pragma once

#include <cstdint>

#include "ieval.hpp"
#include "quillfern.h"

struct quillfern_handle_t {
  void* impl;  // quillfern::capi::IEval<double> or <float>, by dtype
  quillfern_dtype_t dtype;
  std::int32_t input_dim;
  std::int32_t output_dim;
};

namespace quillfern::capi {

template <class T>
inline IEval<T>* impl_of(const quillfern_handle_t* h) noexcept {
  return static_cast<IEval<T>*>(h->impl);
}

}  // namespace quillfern::capi
