// The evaluation methods of QuillfernFunction: NumPy in, C entry, NumPy out.
// The batch entries read N x input_dim values and write N x output_dim values,
// so both sizes are checked here before the call.
#include <nanobind/ndarray.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "bindings.hpp"
#include "gil_release.hpp"
#include "object_text.hpp"
#include "value_type.hpp"

namespace {

// nb::cast accepts these views only for C-ordered CPU arrays of exactly T, so inputs are first
// passed through NumPy to get that form.
template <class T>
using ConstArray = nb::ndarray<const T, nb::c_contig, nb::device::cpu>;
template <class T>
using WritableArray = nb::ndarray<T, nb::c_contig, nb::device::cpu>;

// Goes through Python's import on every call, which returns the module already loaded.
nb::module_ numpy() {
  return nb::module_::import_("numpy");
}

template <class T>
nb::object numpy_dtype(const nb::module_& np) {
  return np.attr(ValueType<T>::numpy_name);
}

// 1 is QUILLFERN_DTYPE_F32; any other dtype is taken as double.
bool is_single(const QuillfernFunction& f) {
  return quillfern_dtype(f.handle) == 1;
}

// A one-input point is read as a plain number, with conversion allowed. Otherwise x becomes an
// array of T and its first n values are copied, so extra values are ignored: input_dim 2 with x
// [1, 2, 3] uses 1 and 2.
template <class T>
void read_point(nb::handle x, T* dest, std::size_t n) {
  if (n == 1) {
    try {
      dest[0] = nb::cast<T>(x, /*convert=*/true);
    } catch (const nb::cast_error&) {
      throw std::runtime_error("eval_one on a function of one input takes a number, not " +
                               describe_python_object(x));
    }
    return;
  }
  const nb::module_ np = numpy();
  nb::object arr = np.attr("asarray")(x, numpy_dtype<T>(np));
  ConstArray<T> view = nb::cast<ConstArray<T>>(arr);
  if (view.size() < n)
    throw std::invalid_argument("x must hold input_dim values (input_dim is " + std::to_string(n) +
                                ", x has " + std::to_string(view.size()) + ")");
  std::memcpy(dest, view.data(), n * sizeof(T));
}

// ascontiguousarray copies only when x is not already C-ordered T, so a matching array passes
// through without a copy.
template <class T>
ConstArray<T> to_contiguous_array(nb::handle x) {
  const nb::module_ np = numpy();
  nb::object arr = np.attr("ascontiguousarray")(x, numpy_dtype<T>(np));
  return nb::cast<ConstArray<T>>(arr);
}

// Skipping memcpy for n 0 avoids passing the data pointer of an empty array.
template <class T>
nb::object make_numpy_array(const T* values, std::size_t n) {
  const nb::module_ np = numpy();
  nb::object arr =
      np.attr("empty")(static_cast<std::uint64_t>(n), nb::arg("dtype") = numpy_dtype<T>(np));
  WritableArray<T> view = nb::cast<WritableArray<T>>(arr);
  if (n) std::memcpy(view.data(), values, n * sizeof(T));
  return arr;
}

// object owns the memory that data points into, and returning it keeps the results alive for
// Python.
template <class T>
struct OutArray {
  nb::object object;
  T* data;
};

// None gives a new array of shape (n,) for one output, or (n, output_dim) otherwise. A given out=
// is checked only for its element count, not its shape, so for n 4 and two outputs a flat array of
// 8 also passes.
template <class T>
OutArray<T> prepare_out_array(nb::handle out, std::size_t n, int output_dim) {
  const std::uint64_t count = static_cast<std::uint64_t>(n);
  if (out.is_none()) {
    const nb::module_ np = numpy();
    nb::object shape = output_dim == 1 ? nb::object(nb::int_(count))
                                       : nb::object(nb::make_tuple(count, output_dim));
    nb::object arr = np.attr("empty")(shape, nb::arg("dtype") = numpy_dtype<T>(np));
    WritableArray<T> view = nb::cast<WritableArray<T>>(arr);
    return {arr, view.data()};
  }
  // No conversion: the caller must get the results in this very object.
  nb::detail::make_caster<WritableArray<T>> caster;
  // Flag 0 turns off implicit conversion, which would write into a temporary copy the caller never
  // sees.
  if (!caster.from_python(out, 0, nullptr)) {
    std::string text = std::string("out= must be a writable, contiguous, C-ordered ") +
                       ValueType<T>::numpy_name + " NumPy array";
    // Only writability keeps a read-only view of the same array from being taken.
    nb::detail::make_caster<ConstArray<T>> read_only;
    if (read_only.from_python(out, 0, nullptr)) text += "; this one is read-only";
    throw std::invalid_argument(text);
  }
  const WritableArray<T>& view = caster.value;
  if (static_cast<std::uint64_t>(view.size()) != count * static_cast<std::uint64_t>(output_dim))
    throw std::invalid_argument("out= has the wrong number of elements for this batch");
  // borrow adds a reference, so the caller's own object is handed back.
  return {nb::borrow(out), view.data()};
}

// N from the first dimension; the C entry reads N x input_dim values.
template <class T>
std::size_t batch_points(const ConstArray<T>& x, int input_dim) {
  // A 0-d array counts as one point. Example: input_dim 3 with shape (5, 3) gives n 5 and 15
  // values, which passes; shape (15,) gives n 15 and needs 45 values, so it is rejected.
  const std::size_t n = x.ndim() == 0 ? 1 : x.shape(0);
  if (x.size() != n * static_cast<std::size_t>(input_dim))
    throw std::invalid_argument(
        "x must hold N x input_dim values: shape (N, input_dim), or (N,) when input_dim is 1 "
        "(input_dim is " +
        std::to_string(input_dim) + ", x has " + std::to_string(x.size()) + " values for " +
        std::to_string(n) + " points)");
  return n;
}

// Tests whether two byte ranges intersect; an empty range never overlaps anything.
bool overlaps(const void* a, std::size_t a_bytes, const void* b, std::size_t b_bytes) {
  const auto a0 = reinterpret_cast<std::uintptr_t>(a), b0 = reinterpret_cast<std::uintptr_t>(b);
  return a_bytes && b_bytes && a0 < b0 + b_bytes && b0 < a0 + a_bytes;
}

// eval_multi and sorted: x into a caller's or a new interleaved output array.
template <class T, class Entry>
nb::object batch_into_out(const QuillfernFunction& f, nb::handle x, nb::handle out, Entry entry) {
  // Order matters here: x is converted and counted before out= is checked against n, and any copy
  // of x is made while the GIL is still held.
  const int input_dim = quillfern_input_dim(f.handle);
  const int output_dim = quillfern_output_dim(f.handle);
  const ConstArray<T> xs = to_contiguous_array<T>(x);
  const std::size_t n = batch_points(xs, input_dim);
  const OutArray<T> result = prepare_out_array<T>(out, n, output_dim);

  // An out= that shares memory with x would be written while x is still read.
  const T* x_data = xs.data();
  std::vector<T> x_copy;
  const std::size_t x_count = n * static_cast<std::size_t>(input_dim);
  if (overlaps(x_data, x_count * sizeof(T), result.data,
               n * static_cast<std::size_t>(output_dim) * sizeof(T))) {
    // The copy lives until the function returns, so the entry reads a snapshot that its own writes
    // cannot change.
    x_copy.assign(x_data, x_data + x_count);
    x_data = x_copy.data();
  }
  {
    // The GIL is released only around the C call, which touches raw buffers kept alive by xs and
    // result.
    GilRelease unlocked;
    entry(f.handle, x_data, result.data, n);
  }
  return result.object;
}

// Returns a Python float for one output and a 1-D array otherwise. A single point is evaluated
// without releasing the GIL.
template <class T>
nb::object eval_one_as(const QuillfernFunction& f, nb::handle x) {
  const int input_dim = quillfern_input_dim(f.handle);
  const int output_dim = quillfern_output_dim(f.handle);
  std::vector<T> point(static_cast<std::size_t>(input_dim));
  std::vector<T> values(static_cast<std::size_t>(output_dim));
  read_point<T>(x, point.data(), point.size());
  ValueType<T>::eval(f.handle, point.data(), values.data());
  if (output_dim == 1) return nb::float_(static_cast<double>(values[0]));
  return make_numpy_array<T>(values.data(), values.size());
}

template <class T>
nb::object eval_multi_soa_as(const QuillfernFunction& f, nb::handle x) {
  const int input_dim = quillfern_input_dim(f.handle);
  const int output_dim = quillfern_output_dim(f.handle);
  const ConstArray<T> xs = to_contiguous_array<T>(x);
  const std::size_t n = batch_points(xs, input_dim);

  // One vector per output receives the transposed results. Each is then copied into its own NumPy
  // array, giving a list of output_dim arrays of length n.
  std::vector<std::vector<T>> components(static_cast<std::size_t>(output_dim), std::vector<T>(n));
  std::vector<T*> starts;
  for (auto& c : components) starts.push_back(c.data());
  {
    GilRelease unlocked;
    ValueType<T>::transposed(f.handle, xs.data(), starts.data(), n);
  }
  nb::list result;
  for (const auto& c : components) result.append(make_numpy_array<T>(c.data(), n));
  return result;
}

}  // namespace

nb::object eval_one(const QuillfernFunction& f, nb::handle x) {
  return is_single(f) ? eval_one_as<float>(f, x) : eval_one_as<double>(f, x);
}

nb::object eval_multi(const QuillfernFunction& f, nb::handle x, nb::handle out) {
  return is_single(f) ? batch_into_out<float>(f, x, out, ValueType<float>::batch)
                      : batch_into_out<double>(f, x, out, ValueType<double>::batch);
}

nb::object eval_sorted(const QuillfernFunction& f, nb::handle x, nb::handle out) {
  // The input_dim check comes before any conversion of x.
  if (quillfern_input_dim(f.handle) != 1)
    throw std::runtime_error("eval_sorted requires input_dim == 1");
  return is_single(f) ? batch_into_out<float>(f, x, out, ValueType<float>::sorted)
                      : batch_into_out<double>(f, x, out, ValueType<double>::sorted);
}

nb::object eval_multi_soa(const QuillfernFunction& f, nb::handle x) {
  // A single output has no separate components, so the transposed form is refused.
  if (quillfern_output_dim(f.handle) <= 1)
    throw std::runtime_error("eval_multi_soa requires output_dim >= 2");
  return is_single(f) ? eval_multi_soa_as<float>(f, x) : eval_multi_soa_as<double>(f, x);
}
