// The _quillfern extension module: entry point, initialisation and registration.
// Multi-phase initialisation: PyInit__quillfern only hands out the definition; the
// interpreter creates the module object and runs exec_module on it.
#include <nanobind/nanobind.h>

#include <cstdio>
#include <exception>

#include "bindings.hpp"

namespace {

void register_types(nb::module_& m) {
  nb::enum_<quillfern_tol_kind_t>(m, "TolKind")
      .value("RELATIVE_TAIL", QUILLFERN_TOL_RELATIVE_TAIL)
      .value("ABSOLUTE_TAIL", QUILLFERN_TOL_ABSOLUTE_TAIL)
      .value("RELATIVE_MAX", QUILLFERN_TOL_RELATIVE_MAX)
      .value("ABSOLUTE_MAX", QUILLFERN_TOL_ABSOLUTE_MAX)
      .value("RELATIVE_L2", QUILLFERN_TOL_RELATIVE_L2)
      .value("ABSOLUTE_L2", QUILLFERN_TOL_ABSOLUTE_L2);
  nb::enum_<quillfern_dtype_t>(m, "DType")
      .value("F64", QUILLFERN_DTYPE_F64)
      .value("F32", QUILLFERN_DTYPE_F32);

  nb::class_<QuillfernFunction>(m, "QuillfernFunction",
                                "Opaque handle to a fitted quillfern function. Do not construct "
                                "directly; use _quillfern.fit_f64() or _quillfern.fit_f32().")
      .def("eval_one", &eval_one, nb::arg("x"),
           "Evaluate at a single point (scalar or length-dim sequence).")
      .def("eval_multi", &eval_multi, nb::arg("x"), nb::arg("out").none() = nb::none(),
           "AoS batch eval. x: (N, dim) or (N,) for 1D.")
      .def("sorted", &eval_sorted, nb::arg("x"), nb::arg("out").none() = nb::none(),
           "Sorted-1D batch eval (input_dim==1).")
      .def("eval_multi_soa", &eval_multi_soa, nb::arg("x"),
           "SoA batch eval. Returns list of (N,) arrays, one per output component.")
      .def("print_stats",
           [](const QuillfernFunction& f) {
             quillfern_print_stats(f.handle);
             // The report goes through C stdio; flush so it is not held back
             // behind output that Python writes later.
             std::fflush(stdout);
           })
      .def_prop_ro("input_dim",
                   [](const QuillfernFunction& f) { return quillfern_input_dim(f.handle); })
      .def_prop_ro("output_dim",
                   [](const QuillfernFunction& f) { return quillfern_output_dim(f.handle); })
      .def_prop_ro("memory_usage",
                   [](const QuillfernFunction& f) { return quillfern_memory_usage(f.handle); })
      .def_prop_ro("dtype", [](const QuillfernFunction& f) {
        return quillfern_dtype(f.handle) == QUILLFERN_DTYPE_F64 ? "f64" : "f32";
      });
}

void define_module(nb::module_& m) {
  nb::object doc = nb::str("Low-level nanobind bindings for the quillfern C ABI.");
  if (PyObject_SetAttrString(m.ptr(), "__doc__", doc.ptr()) != 0) throw nb::python_error();

  // The interpreter may create a second module object from this extension (an
  // import after removing it from sys.modules). The types are registered once
  // per process, and registering them again would abort, so it shares them.
  if (nb::handle registered = nb::type<QuillfernFunction>(); registered.is_valid()) {
    m.attr("TolKind") = nb::type<quillfern_tol_kind_t>();
    m.attr("DType") = nb::type<quillfern_dtype_t>();
    m.attr("QuillfernFunction") = registered;
  } else {
    register_types(m);
  }

  m.def("fit_f64", &fit_f64, nb::arg("callable").none(), nb::arg("input_dim"),
        nb::arg("output_dim"), nb::arg("a"), nb::arg("b"), nb::arg("tol"), nb::arg("tol_kind"),
        nb::arg("max_depth"), nb::arg("max_memory_mib"), nb::arg("allow_max_depth_leaves"),
        nb::arg("min_uniform_depth"));
  m.def("fit_f32", &fit_f32, nb::arg("callable").none(), nb::arg("input_dim"),
        nb::arg("output_dim"), nb::arg("a"), nb::arg("b"), nb::arg("tol"), nb::arg("tol_kind"),
        nb::arg("max_depth"), nb::arg("max_memory_mib"), nb::arg("allow_max_depth_leaves"),
        nb::arg("min_uniform_depth"));
}

int exec_module(PyObject* module) {
  try {
    nb::detail::init(NB_DOMAIN_STR);
    nb::module_ m = nb::borrow<nb::module_>(module);
    define_module(m);
    return 0;
  } catch (nb::python_error& e) {
    e.restore();
    nb::chain_error(PyExc_ImportError, "Encountered an error while initializing the extension.");
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  } catch (...) {  // nothing may unwind into the interpreter
    PyErr_SetString(PyExc_ImportError, "unknown error while initializing the extension");
  }
  return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_quillfern",  // m_name
    nullptr,       // m_doc: set by exec_module
    0,             // m_size
    nullptr,       // m_methods
    module_slots,  // m_slots
    nullptr,       // m_traverse
    nullptr,       // m_clear
    nullptr,       // m_free: nanobind 2.5 keeps its registry until interpreter exit
};

}  // namespace

extern "C" NB_EXPORT PyObject* PyInit__quillfern() {
  return PyModuleDef_Init(&module_def);
}
