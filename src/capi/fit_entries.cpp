// quillfern_fit and quillfernf_fit: argument checks, options, guarded dispatch.
#include <exception>
#include <new>
#include <string>

#include "fit_dispatch.hpp"
#include "handle.hpp"
#include "last_error.hpp"
#include "quillfern.h"

namespace quillfern {
namespace {

// name prefixes the error texts, and dtype is stored in the new handle, where the evaluation
// entries check it.
template <class T>
struct FitEntryTraits;
template <>
struct FitEntryTraits<double> {
  static constexpr const char* name = "quillfern_fit";
  static constexpr quillfern_dtype_t dtype = QUILLFERN_DTYPE_F64;
};
template <>
struct FitEntryTraits<float> {
  static constexpr const char* name = "quillfernf_fit";
  static constexpr quillfern_dtype_t dtype = QUILLFERN_DTYPE_F32;
};

// Builds "entry: text". If building the string throws, the exception is swallowed, leaving the
// last-error text as it was.
void set_entry_error(const char* entry, const char* text) noexcept {
  try {
    set_last_error((std::string(entry) + ": " + text).c_str());
  } catch (...) {
  }
}

template <class T>
using DispatchFn = capi::IEval<T>* (*)(int, Callback<T>, void*, const T*, const T*,
                                       const FitOptions*, double);

template <class T>
quillfern_handle_t* fit_entry(Callback<T> callback, int input_dim, int output_dim, const T* lo,
                              const T* hi, void* user_data, const quillfern_opts_t* opts,
                              double tol) {
  using Traits = FitEntryTraits<T>;
  clear_last_error();
  // Null pointers are rejected before options or input_dim are looked at.
  if (!lo || !hi || !callback) {
    set_entry_error(Traits::name, "null callback or domain pointer");
    return nullptr;
  }
  // Without opts, the FitOptions defaults apply: tol_kind 2, max_depth 50, max_memory_mib -1, no
  // max-depth leaves, and min_uniform_depth 0.
  FitOptions options;
  if (opts) {
    // Only the low 8 bits are kept, with no range check, so a tol_kind of 258 arrives as 2.
    options.tol_kind =
        static_cast<std::uint8_t>(static_cast<std::uint32_t>(opts->tol_kind) & 0xFFu);
    options.max_depth = opts->max_depth;
    options.max_memory_mib = opts->max_memory_mib;
    // Any nonzero value counts as true.
    options.allow_max_depth_leaves = opts->allow_max_depth_leaves != 0;
    options.min_uniform_depth = opts->min_uniform_depth;
  }
  DispatchFn<T> dispatch = nullptr;
  switch (input_dim) {
    case 1:
      dispatch = &fit_dispatch<T, 1>;
      break;
    case 2:
      dispatch = &fit_dispatch<T, 2>;
      break;
    case 3:
      dispatch = &fit_dispatch<T, 3>;
      break;
    default:
      set_entry_error(Traits::name, "input_dim must be 1, 2, or 3");
      return nullptr;
  }
  // Declared outside the try so that the handlers can delete it. It is still null if dispatch
  // itself threw, and then the delete does nothing.
  capi::IEval<T>* impl = nullptr;
  try {
    impl = dispatch(output_dim, callback, user_data, lo, hi, &options, tol);
    if (!impl) {
      set_entry_error(Traits::name, "unsupported output_dim; output_dim must be 1, 2, or 3");
      return nullptr;
    }
    // The handle is allocated inside the guard so that a failure releases the
    // evaluator and reaches the caller as the error text.
    return new quillfern_handle_t{impl, Traits::dtype, input_dim, output_dim};
  } catch (const std::exception& e) {
    delete impl;
    // This text carries no entry-name prefix, unlike the others.
    set_last_error(e.what());
  } catch (...) {
    delete impl;
    set_entry_error(Traits::name, "unknown exception during fit");
  }
  return nullptr;
}

}  // namespace
}  // namespace quillfern

extern "C" {

quillfern_handle_t* quillfern_fit(quillfern_callback_t callback, int input_dim, int output_dim,
                                  const double* lo, const double* hi, void* user_data,
                                  const quillfern_opts_t* opts, double tol) {
  return quillfern::fit_entry<double>(callback, input_dim, output_dim, lo, hi, user_data, opts,
                                      tol);
}

quillfern_handle_t* quillfernf_fit(quillfernf_callback_t callback, int input_dim, int output_dim,
                                   const float* lo, const float* hi, void* user_data,
                                   const quillfern_opts_t* opts, double tol) {
  return quillfern::fit_entry<float>(callback, input_dim, output_dim, lo, hi, user_data, opts, tol);
}

}  // extern "C"
