/*
 * Picks the tree builder for a fit whose value type and input dimension are already fixed.
 * fit_dispatch reads the QUILLFERN_FORCE_ARCH variable and the cached processor probe, and then
 * either branch calls select_fit_by_output_dim. That function maps output_dim to an entry of a
 * table of build_tree instantiations, one table per (T, InDim), and hands the builder a FitArgs
 * that lives on its own stack frame.
 */
#include "fit_dispatch.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <xsimd/xsimd.hpp>

namespace quillfern {

// The function-local static runs the probe once, on the first call, with thread-safe
// initialisation; every later call reads the cached result.
bool neon64_available() noexcept {
  static const auto probe = xsimd::available_architectures();
  return probe.neon64;
}

namespace {

// Index i holds the builder for output_dim i + 1.
template <class T, std::size_t InDim>
constexpr TreeBuilder<T> fit_table[3] = {
    &build_tree<T, InDim, 1>,
    &build_tree<T, InDim, 2>,
    &build_tree<T, InDim, 3>,
};

template <class T, std::size_t InDim>
capi::IEval<T>* select_fit_by_output_dim(int output_dim, Callback<T> callback, void* user_data,
                                         const T* lo, const T* hi, const FitOptions* options,
                                         double tol) {
  // The unsigned subtraction makes one test reject both ends: output_dim 0 wraps to 4294967295 and
  // output_dim 4 gives 3, and both are above 2.
  const std::uint32_t index = static_cast<std::uint32_t>(output_dim) - 1u;
  if (index > 2) return nullptr;
  // args is local, so the address the builder receives is valid only for the duration of that
  // call.
  const FitArgs<T> args{callback, user_data, lo, hi, tol, options};
  return fit_table<T, InDim>[index](&args);
}

}  // namespace

template <class T, std::size_t InDim>
capi::IEval<T>* fit_dispatch(int output_dim, Callback<T> callback, void* user_data, const T* lo,
                             const T* hi, const FitOptions* options, double tol) {
  // Read again on each fit, so a change to the environment between fits takes effect.
  const char* forced = std::getenv("QUILLFERN_FORCE_ARCH");
  const bool neon = neon64_available();
  // Builders exist for one SIMD tier only, so a recognised request and every
  // other case continue on the same path.
  if (forced && std::strcmp(forced, "arm64+neon") == 0 && neon)
    return select_fit_by_output_dim<T, InDim>(output_dim, callback, user_data, lo, hi, options,
                                              tol);
  return select_fit_by_output_dim<T, InDim>(output_dim, callback, user_data, lo, hi, options, tol);
}

// The template body exists only in this file, so these six instantiations supply the functions
// whose addresses fit_entry takes.
template capi::IEval<double>* fit_dispatch<double, 1>(int, Callback<double>, void*, const double*,
                                                      const double*, const FitOptions*, double);
template capi::IEval<double>* fit_dispatch<double, 2>(int, Callback<double>, void*, const double*,
                                                      const double*, const FitOptions*, double);
template capi::IEval<double>* fit_dispatch<double, 3>(int, Callback<double>, void*, const double*,
                                                      const double*, const FitOptions*, double);
template capi::IEval<float>* fit_dispatch<float, 1>(int, Callback<float>, void*, const float*,
                                                    const float*, const FitOptions*, double);
template capi::IEval<float>* fit_dispatch<float, 2>(int, Callback<float>, void*, const float*,
                                                    const float*, const FitOptions*, double);
template capi::IEval<float>* fit_dispatch<float, 3>(int, Callback<float>, void*, const float*,
                                                    const float*, const FitOptions*, double);

}  // namespace quillfern
