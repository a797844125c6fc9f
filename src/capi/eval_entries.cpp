// The evaluation entries: handle and value-type checks, then the evaluator's
// operation. They catch nothing: a scratch allocation failure of the batch
// kernels reaches the caller as std::bad_alloc.
#include <cstddef>

#include "handle.hpp"
#include "last_error.hpp"
#include "numeric.hpp"
#include "quillfern.h"

namespace quillfern {
namespace {

// Per value type, this gives the dtype tag a handle must carry and the text for a mismatch; that
// text names the entry family that was called, not the handle's type.
template <class T>
struct EvalEntryTraits;
template <>
struct EvalEntryTraits<double> {
  static constexpr quillfern_dtype_t dtype = QUILLFERN_DTYPE_F64;
  static constexpr const char* mismatch =
      "quillfern eval: dtype mismatch (called quillfern_* on an f32 handle)";
};
template <>
struct EvalEntryTraits<float> {
  static constexpr quillfern_dtype_t dtype = QUILLFERN_DTYPE_F32;
  static constexpr const char* mismatch =
      "quillfern eval: dtype mismatch (called quillfernf_* on an f64 handle)";
};

// Clears the text and returns the evaluator, or null (with the text set when the
// handle is null or of the other value type).
template <class T>
const capi::IEval<T>* checked_impl(const quillfern_handle_t* h) noexcept {
  // Cleared first so that a call that succeeds leaves no stale text behind from an earlier
  // failure.
  clear_last_error();
  if (!h) {
    set_last_error("quillfern eval: null handle");
    return nullptr;
  }
  // The handle keeps the value type it was fitted with, and each entry family accepts only its
  // own. An f32 handle passed to quillfern_eval stops here.
  if (h->dtype != EvalEntryTraits<T>::dtype) {
    set_last_error(EvalEntryTraits<T>::mismatch);
    return nullptr;
  }
  return capi::impl_of<T>(h);
}

template <class T>
void eval_entry(const quillfern_handle_t* h, const T* x, T* y) {
  // A rejected handle writes nothing to y; the reason is left in the last-error text.
  if (auto* impl = checked_impl<T>(h)) impl->eval(x, y);
}
template <class T>
void batch_entry(const quillfern_handle_t* h, const T* x, T* y, std::size_t n) {
  // n is passed on unchecked; as with eval, a rejected handle leaves every output untouched.
  if (auto* impl = checked_impl<T>(h)) impl->batch(x, y, n);
}
template <class T>
void sorted_entry(const quillfern_handle_t* h, const T* x, T* y, std::size_t n) {
  if (auto* impl = checked_impl<T>(h)) impl->sorted(x, y, n);
}
template <class T>
void transposed_entry(const quillfern_handle_t* h, const T* x, T* const* ys, std::size_t n) {
  // ys holds one output array per output component, each written for n points.
  if (auto* impl = checked_impl<T>(h)) impl->transposed(x, ys, n);
}

// Scalar convenience evaluators of scalar-output handles.
template <class T, int N, class... Coords>
T eval_scalar(const quillfern_handle_t* h, const char* shape_text, Coords... coords) {
  // A null handle skips this shape check and falls through to eval_entry, which records the
  // null-handle text. The shape check runs before eval_entry's clearing, and on a mismatch nothing
  // clears it.
  if (h && (h->input_dim != N || h->output_dim != 1)) {
    set_last_error(shape_text);
    return quiet_nan<T>();
  }
  // Every call below passes exactly N coordinates, in x, y, z order.
  const T point[N] = {coords...};
  // Starts as NaN because eval_entry writes nothing for a null or wrong-dtype handle, so NaN is
  // what those cases return.
  T result = quiet_nan<T>();
  eval_entry<T>(h, point, &result);
  return result;
}

}  // namespace
}  // namespace quillfern

using quillfern::batch_entry;
using quillfern::eval_entry;
using quillfern::eval_scalar;
using quillfern::sorted_entry;
using quillfern::transposed_entry;

extern "C" {

void quillfern_eval(const quillfern_handle_t* h, const double* x, double* y) {
  eval_entry<double>(h, x, y);
}
void quillfern_batch(const quillfern_handle_t* h, const double* x, double* y, size_t n) {
  batch_entry<double>(h, x, y, n);
}
void quillfern_sorted(const quillfern_handle_t* h, const double* x, double* y, size_t n) {
  sorted_entry<double>(h, x, y, n);
}
void quillfern_transposed(const quillfern_handle_t* h, const double* x, double* const* ys,
                          size_t n) {
  transposed_entry<double>(h, x, ys, n);
}
void quillfernf_eval(const quillfern_handle_t* h, const float* x, float* y) {
  eval_entry<float>(h, x, y);
}
void quillfernf_batch(const quillfern_handle_t* h, const float* x, float* y, size_t n) {
  batch_entry<float>(h, x, y, n);
}
void quillfernf_sorted(const quillfern_handle_t* h, const float* x, float* y, size_t n) {
  sorted_entry<float>(h, x, y, n);
}
void quillfernf_transposed(const quillfern_handle_t* h, const float* x, float* const* ys,
                           size_t n) {
  transposed_entry<float>(h, x, ys, n);
}

// For example, on a handle with output_dim 2 this returns NaN and sets the shape text without
// evaluating anything.
double quillfern_eval_1d(const quillfern_handle_t* h, double x) {
  return eval_scalar<double, 1>(h, "quillfern_eval_1d: requires a 1-D, scalar-output handle", x);
}
double quillfern_eval_2d(const quillfern_handle_t* h, double x, double y) {
  return eval_scalar<double, 2>(h, "quillfern_eval_2d: requires a 2-D, scalar-output handle", x, y);
}
double quillfern_eval_3d(const quillfern_handle_t* h, double x, double y, double z) {
  return eval_scalar<double, 3>(h, "quillfern_eval_3d: requires a 3-D, scalar-output handle", x, y,
                                z);
}
float quillfernf_eval_1d(const quillfern_handle_t* h, float x) {
  return eval_scalar<float, 1>(h, "quillfernf_eval_1d: requires a 1-D, scalar-output handle", x);
}
float quillfernf_eval_2d(const quillfern_handle_t* h, float x, float y) {
  return eval_scalar<float, 2>(h, "quillfernf_eval_2d: requires a 2-D, scalar-output handle", x, y);
}
float quillfernf_eval_3d(const quillfern_handle_t* h, float x, float y, float z) {
  return eval_scalar<float, 3>(h, "quillfernf_eval_3d: requires a 3-D, scalar-output handle", x, y,
                               z);
}

}  // extern "C"
