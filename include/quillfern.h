/*
 * quillfern: piecewise-polynomial approximation of a function of 1-3 real
 * variables with 1-3 real outputs over a box.
 *
 * A fit samples the caller's callback and returns an opaque handle; the handle is
 * evaluated at single points or in batches and released with quillfern_free. Points
 * outside the box give NaN, except points within the rounding of the box the fit
 * stores: up to two ulps (of the larger of |lo| and |hi|) outside a bound on an axis.
 * Every operation exists for double (quillfern_*) and float (quillfernf_*) handles;
 * the accessors, memory usage, statistics, release, error text, version and default
 * options serve both.
 *
 * Errors: the fit entries return NULL and the evaluation entries return without
 * writing; the reason is in quillfern_last_error(), one text per thread.
 *
 * Allocation failure in quillfern_batch / quillfern_transposed (and the quillfernf_
 * forms): for batches of 32 points or more these entries allocate scratch memory.
 * If that allocation fails they let the C++ exception std::bad_alloc propagate,
 * with no output written; a C++ caller (such as the Python module, which turns it
 * into MemoryError) can catch it. In a plain C caller it cannot be caught and ends
 * the process; such a caller that must survive low memory keeps its batches below
 * 32 points, which never allocate. The other evaluation entries never allocate.
 * The fit entries catch every failure, allocation included, and report it as text.
 *
 * Arrays: quillfern_eval may be called with y overlapping x. quillfern_batch,
 * quillfern_sorted and quillfern_transposed require input and output arrays that
 * do not overlap. The arrays are the caller's: the evaluation entries check the
 * handle but not their array pointers. x and y must hold the n points and their
 * outputs, and ys output_dim valid pointers, also when n is 0:
 * quillfern_transposed(h, NULL, NULL, 0) ends the process.
 */
#ifndef QUILLFERN_H
#define QUILLFERN_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define QUILLFERN_API
#else
#define QUILLFERN_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* C++ sees the two enumerations with a fixed 32-bit type, so that every value a C
 * caller can store (any int32, of which the fit reads the low byte of tol_kind)
 * is a valid value there too. Size and layout are the same in C and C++. */
#ifdef __cplusplus
#define QUILLFERN_ENUM_BASE : int32_t
#else
#define QUILLFERN_ENUM_BASE
#endif

typedef enum quillfern_dtype_t QUILLFERN_ENUM_BASE {
  QUILLFERN_DTYPE_F64 = 0,
  QUILLFERN_DTYPE_F32 = 1
} quillfern_dtype_t;

typedef enum quillfern_tol_kind_t QUILLFERN_ENUM_BASE {
  QUILLFERN_TOL_RELATIVE_TAIL = 0,
  QUILLFERN_TOL_ABSOLUTE_TAIL = 1,
  QUILLFERN_TOL_RELATIVE_MAX = 2,
  QUILLFERN_TOL_ABSOLUTE_MAX = 3,
  QUILLFERN_TOL_RELATIVE_L2 = 4,
  QUILLFERN_TOL_ABSOLUTE_L2 = 5
} quillfern_tol_kind_t;

#undef QUILLFERN_ENUM_BASE

/* Fit options; fill with quillfern_default_opts first. Only the low 8 bits of
 * tol_kind reach the fit. */
typedef struct quillfern_opts_t {
  quillfern_tol_kind_t tol_kind;  /* default QUILLFERN_TOL_RELATIVE_MAX */
  int32_t max_depth;              /* default 50; negative: no limit */
  int32_t max_memory_mib;         /* default -1: 4/8/16 MiB by input_dim; 0: none */
  int32_t allow_max_depth_leaves; /* default 0; nonzero accepts best-effort leaves */
  int32_t min_uniform_depth;      /* default 0: no forced levels */
} quillfern_opts_t;

/* One point per call: x holds input_dim values, write output_dim values to y. */
typedef void (*quillfern_callback_t)(const double* x, double* y, void* user_data);
typedef void (*quillfernf_callback_t)(const float* x, float* y, void* user_data);

typedef struct quillfern_handle_t quillfern_handle_t;

QUILLFERN_API quillfern_opts_t* quillfern_default_opts(quillfern_opts_t* opts);

QUILLFERN_API quillfern_handle_t* quillfern_fit(quillfern_callback_t callback, int input_dim,
                                                int output_dim, const double* lo, const double* hi,
                                                void* user_data, const quillfern_opts_t* opts,
                                                double tol);
QUILLFERN_API quillfern_handle_t* quillfernf_fit(quillfernf_callback_t callback, int input_dim,
                                                 int output_dim, const float* lo, const float* hi,
                                                 void* user_data, const quillfern_opts_t* opts,
                                                 double tol);

QUILLFERN_API void quillfern_eval(const quillfern_handle_t* h, const double* x, double* y);
QUILLFERN_API void quillfern_batch(const quillfern_handle_t* h, const double* x, double* y,
                                   size_t n);
QUILLFERN_API void quillfern_sorted(const quillfern_handle_t* h, const double* x, double* y,
                                    size_t n);
QUILLFERN_API void quillfern_transposed(const quillfern_handle_t* h, const double* x,
                                        double* const* ys, size_t n);
QUILLFERN_API void quillfernf_eval(const quillfern_handle_t* h, const float* x, float* y);
QUILLFERN_API void quillfernf_batch(const quillfern_handle_t* h, const float* x, float* y,
                                    size_t n);
QUILLFERN_API void quillfernf_sorted(const quillfern_handle_t* h, const float* x, float* y,
                                     size_t n);
QUILLFERN_API void quillfernf_transposed(const quillfern_handle_t* h, const float* x,
                                         float* const* ys, size_t n);

QUILLFERN_API double quillfern_eval_1d(const quillfern_handle_t* h, double x);
QUILLFERN_API double quillfern_eval_2d(const quillfern_handle_t* h, double x, double y);
QUILLFERN_API double quillfern_eval_3d(const quillfern_handle_t* h, double x, double y, double z);
QUILLFERN_API float quillfernf_eval_1d(const quillfern_handle_t* h, float x);
QUILLFERN_API float quillfernf_eval_2d(const quillfern_handle_t* h, float x, float y);
QUILLFERN_API float quillfernf_eval_3d(const quillfern_handle_t* h, float x, float y, float z);

QUILLFERN_API quillfern_dtype_t quillfern_dtype(const quillfern_handle_t* h);
QUILLFERN_API int quillfern_input_dim(const quillfern_handle_t* h);
QUILLFERN_API int quillfern_output_dim(const quillfern_handle_t* h);
QUILLFERN_API uint64_t quillfern_memory_usage(const quillfern_handle_t* h);
QUILLFERN_API void quillfern_print_stats(const quillfern_handle_t* h);
QUILLFERN_API quillfern_handle_t* quillfern_free(quillfern_handle_t* h);

/* The calling thread's error text; never NULL, "" when there is none. */
QUILLFERN_API const char* quillfern_last_error(void);
QUILLFERN_API int quillfern_version(void);
QUILLFERN_API const char* quillfern_version_string(void);

#ifdef __cplusplus
}
#endif

#endif /* QUILLFERN_H */
