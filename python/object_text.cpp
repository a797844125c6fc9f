#include "object_text.hpp"

#include <cstring>

// An object that could not be converted, for an error text: its type name, and
// for a NumPy array its shape and dtype, the two things a conversion refuses it
// for. Never raises; a Python error on the way only shortens the text.
std::string describe_python_object(nb::handle obj) {
  PyTypeObject* type = Py_TYPE(obj.ptr());
  std::string text = type->tp_name;
  bool is_array = false;
  for (PyTypeObject* t = type; t && !is_array; t = t->tp_base)
    is_array = std::strcmp(t->tp_name, "numpy.ndarray") == 0;
  if (!is_array) return text;

  const auto attribute_text = [&](const char* name) -> std::string {
    nb::object value = nb::steal(PyObject_GetAttrString(obj.ptr(), name));
    nb::object value_text = value.is_valid() ? nb::steal(PyObject_Str(value.ptr())) : nb::object();
    const char* utf8 =
        value_text.is_valid() ? PyUnicode_AsUTF8AndSize(value_text.ptr(), nullptr) : nullptr;
    if (!utf8) {
      PyErr_Clear();
      return {};
    }
    return utf8;
  };
  const std::string shape = attribute_text("shape");
  const std::string dtype = attribute_text("dtype");
  if (!shape.empty()) text += " of shape " + shape;
  if (!dtype.empty()) text += (shape.empty() ? " of dtype " : " and dtype ") + dtype;
  return text;
}
