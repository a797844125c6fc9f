#include <nanobind/nanobind.h>
NB_MODULE(_quillfern, m) { m.doc() = "placeholder"; }
