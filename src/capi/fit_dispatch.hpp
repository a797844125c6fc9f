// Dispatch of a fit by input dimension (with the processor probe) and output
// dimension to the matching tree builder.
#pragma once

#include <cstddef>

#include "fit_args.hpp"

namespace quillfern {

// Whether the processor offers the Neon tier with 64-bit lanes; probed once.
bool neon64_available() noexcept;

// Returns the new evaluator, or null for an output_dim other than 1, 2 or 3.
template <class T, std::size_t InDim>
capi::IEval<T>* fit_dispatch(int output_dim, Callback<T> callback, void* user_data, const T* lo,
                             const T* hi, const FitOptions* options, double tol);

}  // namespace quillfern
