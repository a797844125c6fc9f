// fit_f64 / fit_f32 and the adapter through which the C fit samples a Python
// callable. The C callback cannot stop a fit, so the first failure is stored and
// every later sample is NaN without touching Python.
#include <nanobind/ndarray.h>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

#include "bindings.hpp"
#include "numeric.hpp"
#include "object_text.hpp"
#include "value_type.hpp"

namespace {

struct FitCallbackContext {
  nb::object callable;
  std::int32_t input_dim;
  std::int32_t output_dim;
  bool failed = false;
  PyObject* stashed_error = nullptr;  // owned; carries its traceback
};

template <class T>
void fill_nan(T* y, std::int32_t n) {
  for (std::int32_t i = 0; i < n; ++i) y[i] = quillfern::quiet_nan<T>();
}

// Moves the pending Python error into the context, traceback attached to the
// exception object so that it survives until the fit has ended.
void stash_python_error(FitCallbackContext& ctx) {
#if PY_VERSION_HEX >= 0x030C0000
  ctx.stashed_error = PyErr_GetRaisedException();
#else
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value && traceback) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  ctx.stashed_error = value;
#endif
}

// Raises the stored exception object itself. The traceback is handed over
// explicitly: before 3.12 the interpreter rebuilds __traceback__ from the error
// indicator, and a missing one there would drop the callable's frames.
[[noreturn]] void rethrow_stashed_error(PyObject* exception) {
  PyObject* traceback = PyException_GetTraceback(exception);  // new reference or null
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
  Py_INCREF(type);
  PyErr_Restore(type, exception, traceback);  // steals all three
  throw nb::python_error();
}

// One sample: the point as a fresh NumPy array, the callable, the result back into y.
template <class T>
void sample(const FitCallbackContext& ctx, const T* x, T* y) {
  using PointView = nb::ndarray<nb::numpy, const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
  using ResultView = nb::ndarray<const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

  const std::size_t shape[1] = {static_cast<std::size_t>(ctx.input_dim)};
  PointView view(x, 1, shape, nb::handle());
  // Without an owner the export copies the point. Called directly (not through
  // nb::cast) so that a failed export keeps its Python error.
  nb::object point = nb::steal(
      nb::detail::make_caster<PointView>::from_cpp(view, nb::rv_policy::automatic, nullptr));
  if (!point.is_valid()) {
    if (PyErr_Occurred()) throw nb::python_error();
    throw std::bad_cast();
  }

  nb::object result = ctx.callable(point);

  if (ctx.output_dim == 1) {
    try {
      y[0] = nb::cast<T>(result, /*convert=*/true);
    } catch (const nb::cast_error&) {
      throw std::runtime_error("the callable must return a float for output_dim 1, not " +
                               describe_python_object(result));
    }
    return;
  }
  ResultView values;
  try {
    values = nb::cast<ResultView>(result, /*convert=*/true);
  } catch (const nb::cast_error&) {
    const std::string n = std::to_string(ctx.output_dim);
    throw std::runtime_error("the callable must return a one-dimensional NumPy array of " + n +
                             " values for output_dim " + n + ", not " +
                             describe_python_object(result));
  }
  if (values.shape(0) != static_cast<std::size_t>(ctx.output_dim))
    throw std::runtime_error("callback returned wrong number of outputs");
  for (std::int32_t i = 0; i < ctx.output_dim; ++i) y[i] = values.data()[i];
}

template <class T>
void python_callback_adapter(const T* x, T* y, void* user_data) {
  auto& ctx = *static_cast<FitCallbackContext*>(user_data);
  if (ctx.failed) {
    fill_nan(y, ctx.output_dim);
    return;
  }
  const PyGILState_STATE gil = PyGILState_Ensure();
  try {
    sample(ctx, x, y);
  } catch (nb::python_error& e) {
    ctx.failed = true;
    e.restore();
    stash_python_error(ctx);
  } catch (const std::exception& e) {
    ctx.failed = true;
    PyErr_SetString(PyExc_RuntimeError, e.what());
    stash_python_error(ctx);
  } catch (...) {
    ctx.failed = true;
    PyErr_SetString(PyExc_RuntimeError, "unknown exception in the callback");
    stash_python_error(ctx);
  }
  if (ctx.failed) fill_nan(y, ctx.output_dim);
  PyGILState_Release(gil);
}

template <class T>
nb::object fit(nb::object callable, Int32Arg input_dim, Int32Arg output_dim, std::vector<T> a,
               std::vector<T> b, double tol, Int32Arg tol_kind, Int32Arg max_depth,
               Int32Arg max_memory_mib, Int32Arg allow_max_depth_leaves,
               Int32Arg min_uniform_depth) {
  // The C fit reads input_dim values from each corner. Its own text wins for a bad
  // input_dim; a corner short of input_dim values is ours. An empty one stays a
  // RuntimeError, as when the C fit reported it as a null pointer.
  const std::int32_t dims = input_dim.value;
  if (dims >= 1 && dims <= 3 &&
      (a.size() < static_cast<std::size_t>(dims) || b.size() < static_cast<std::size_t>(dims))) {
    const std::string text = "a and b must each hold input_dim values (input_dim is " +
                             std::to_string(dims) + ", a has " + std::to_string(a.size()) +
                             ", b has " + std::to_string(b.size()) + ")";
    if (a.empty() || b.empty()) throw std::runtime_error(text);
    throw std::invalid_argument(text);
  }

  FitCallbackContext ctx{std::move(callable), input_dim.value, output_dim.value};

  quillfern_opts_t opts;
  quillfern_default_opts(&opts);
  opts.tol_kind = static_cast<quillfern_tol_kind_t>(tol_kind.value);
  opts.max_depth = max_depth.value;
  opts.max_memory_mib = max_memory_mib.value;
  opts.allow_max_depth_leaves = allow_max_depth_leaves.value;
  opts.min_uniform_depth = min_uniform_depth.value;

  // With a bad input_dim the C fit reads no corner and reports the dimension, so an
  // empty corner goes in as a placeholder rather than as null.
  T placeholder{};
  quillfern_handle_t* h = ValueType<T>::fit(&python_callback_adapter<T>, input_dim.value,
                                            output_dim.value, a.empty() ? &placeholder : a.data(),
                                            b.empty() ? &placeholder : b.data(), &ctx, &opts, tol);

  if (ctx.failed) {
    if (h) quillfern_free(h);
    if (ctx.stashed_error) rethrow_stashed_error(ctx.stashed_error);
    throw std::runtime_error("quillfern callback failed (no exception stashed)");
  }
  if (!h) {
    const std::string text = quillfern_last_error();
    if (!text.empty()) throw std::runtime_error(text);
    throw std::runtime_error(std::string(ValueType<T>::fit_name) + " returned NULL");
  }
  auto record = std::make_unique<QuillfernFunction>(h);
  nb::object wrapped = nb::steal(nb::detail::make_caster<QuillfernFunction>::from_cpp(
      record.get(), nb::rv_policy::take_ownership, nullptr));
  if (!wrapped.is_valid()) {
    if (PyErr_Occurred()) throw nb::python_error();
    throw std::runtime_error("could not create the QuillfernFunction object");
  }
  record.release();  // now owned by the Python object
  return wrapped;
}

}  // namespace

nb::object fit_f64(nb::object callable, Int32Arg input_dim, Int32Arg output_dim,
                   std::vector<double> a, std::vector<double> b, double tol, Int32Arg tol_kind,
                   Int32Arg max_depth, Int32Arg max_memory_mib, Int32Arg allow_max_depth_leaves,
                   Int32Arg min_uniform_depth) {
  return fit<double>(std::move(callable), input_dim, output_dim, std::move(a), std::move(b), tol,
                     tol_kind, max_depth, max_memory_mib, allow_max_depth_leaves,
                     min_uniform_depth);
}

nb::object fit_f32(nb::object callable, Int32Arg input_dim, Int32Arg output_dim,
                   std::vector<float> a, std::vector<float> b, double tol, Int32Arg tol_kind,
                   Int32Arg max_depth, Int32Arg max_memory_mib, Int32Arg allow_max_depth_leaves,
                   Int32Arg min_uniform_depth) {
  return fit<float>(std::move(callable), input_dim, output_dim, std::move(a), std::move(b), tol,
                    tol_kind, max_depth, max_memory_mib, allow_max_depth_leaves, min_uniform_depth);
}
