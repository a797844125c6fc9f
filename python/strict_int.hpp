// A signed 32-bit integer argument that takes only integers: int, bool and any
// object with an __index__ (NumPy integer scalars). nanobind's own int caster
// also takes floats and numeric strings, which would silently truncate.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>

struct Int32Arg {
  std::int32_t value = 0;
};

namespace nanobind::detail {

template <>
struct type_caster<Int32Arg> {
  NB_TYPE_CASTER(Int32Arg, const_name("int"))

  bool from_python(handle src, uint8_t, cleanup_list*) noexcept {
    // PyNumber_Index refuses float, str and plain enum members with TypeError.
    PyObject* index = PyNumber_Index(src.ptr());
    if (!index) {
      PyErr_Clear();
      return false;
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    if (overflow != 0 || (v == -1 && PyErr_Occurred())) {
      PyErr_Clear();
      return false;
    }
    if (v < INT32_MIN || v > INT32_MAX) return false;
    value.value = static_cast<std::int32_t>(v);
    return true;
  }

  static handle from_cpp(Int32Arg src, rv_policy, cleanup_list*) noexcept {
    return PyLong_FromLong(src.value);
  }
};

}  // namespace nanobind::detail
