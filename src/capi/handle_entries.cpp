// Entries that need no tree: defaults, accessors, release, error text, version.
#include "handle.hpp"
#include "last_error.hpp"
#include "quillfern.h"

using quillfern::capi::impl_of;

extern "C" {

// Writes the default options into the caller's struct and hands back the same pointer. A null opts
// is returned as null and nothing is written.
quillfern_opts_t* quillfern_default_opts(quillfern_opts_t* opts) {
  if (opts) *opts = quillfern_opts_t{QUILLFERN_TOL_RELATIVE_MAX, 50, -1, 0, 0};
  return opts;
}

// A null handle records an error and returns QUILLFERN_DTYPE_F64, which looks the same as a real
// double handle, so callers must check quillfern_last_error to tell the two apart.
quillfern_dtype_t quillfern_dtype(const quillfern_handle_t* h) {
  if (!h) {
    quillfern::set_last_error("quillfern_dtype: null handle");
    return QUILLFERN_DTYPE_F64;
  }
  return h->dtype;
}

int quillfern_input_dim(const quillfern_handle_t* h) {
  if (!h) {
    quillfern::set_last_error("quillfern_input_dim: null handle");
    return 0;
  }
  return h->input_dim;
}

int quillfern_output_dim(const quillfern_handle_t* h) {
  if (!h) {
    quillfern::set_last_error("quillfern_output_dim: null handle");
    return 0;
  }
  return h->output_dim;
}

// Unlike the dimension accessors, a null handle here sets no error text. Any dtype other than F32
// is treated as the double evaluator.
uint64_t quillfern_memory_usage(const quillfern_handle_t* h) {
  if (!h) return 0;
  if (h->dtype == QUILLFERN_DTYPE_F32) return impl_of<float>(h)->memory_usage();
  return impl_of<double>(h)->memory_usage();
}

void quillfern_print_stats(const quillfern_handle_t* h) {
  if (!h) return;
  if (h->dtype == QUILLFERN_DTYPE_F32)
    impl_of<float>(h)->print_stats();
  else
    impl_of<double>(h)->print_stats();
}

// Deletes the evaluator through the type its dtype names, then the record itself. It always
// returns null, so callers can write h = quillfern_free(h). A handle whose impl is null still has
// its record freed.
quillfern_handle_t* quillfern_free(quillfern_handle_t* h) {
  if (!h) return nullptr;
  if (h->impl) {
    if (h->dtype == QUILLFERN_DTYPE_F32)
      delete impl_of<float>(h);
    else
      delete impl_of<double>(h);
  }
  delete h;
  return nullptr;
}

// The pointer stays valid only until this thread's next set or clear of its error text.
const char* quillfern_last_error(void) {
  return quillfern::last_error_text();
}

int quillfern_version(void) {
  return 4;
}

const char* quillfern_version_string(void) {
  return "0.0.4";
}

}  // extern "C"
