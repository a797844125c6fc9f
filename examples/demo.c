/* Fits a few real functions of one, two and three variables in double and single
 * precision through the public C interface, prints each fit's statistics and the
 * largest error against the true function on random points, then shows the error
 * text of some bad calls. */
#define _POSIX_C_SOURCE 199309L

#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "quillfern.h"

/* Number of random points per fit for the error check; it is also printed in the summary line. */
#define RANDOM_POINTS 200000

/* ---- the functions (always evaluated in double) -------------------------------------- */

static void runge(const double* x, double* y) {
  y[0] = 1.0 / (1.0 + 25.0 * x[0] * x[0]);
}

static void exp_sin(const double* x, double* y) {
  y[0] = exp(x[0]) * sin(3.0 * x[0]);
}

static void damped_wave(const double* x, double* y) {
  y[0] = sin(3.0 * x[0]) * cos(2.0 * x[1]) * exp(-(x[0] * x[0] + x[1] * x[1]) / 4.0);
}

static void polar_pair(const double* x, double* y) {
  y[0] = sqrt(x[0] * x[0] + x[1] * x[1]);
  /* With x in [1, 2] the angle stays inside (-pi/2, pi/2), away from the jump of atan2 at pi, so
     phi is smooth on this box. */
  y[1] = atan2(x[1], x[0]);
}

static void gaussian_3d(const double* x, double* y) {
  y[0] = exp(-(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]));
}

static void wave_3d(const double* x, double* y) {
  y[0] = sin(x[0] + 2.0 * x[1]) * cos(x[2]) / (1.0 + x[0] * x[0]);
}

/* One demo case: the true function, its shape, precision, box and tolerance. lo and hi hold three
   entries, of which the first input_dim are used. */
struct demo {
  const char* title;
  void (*f)(const double* x, double* y);
  int input_dim, output_dim;
  int single; /* 1: float fit (quillfernf_*), 0: double */
  double lo[3], hi[3];
  quillfern_tol_kind_t kind;
  double tol;
};

/* Six cases cover 1 to 3 inputs, both precisions and both max-norm kinds. show_bad_calls uses
   entries 0 and 2 by index, so reordering this table changes what it tests. */
static const struct demo demos[] = {
    {"Runge function 1/(1+25x^2) on [-1, 1]",
     runge,
     1,
     1,
     0,
     {-1},
     {1},
     QUILLFERN_TOL_RELATIVE_MAX,
     1e-12},
    {"exp(x) sin(3x) on [0, 2]", exp_sin, 1, 1, 1, {0}, {2}, QUILLFERN_TOL_ABSOLUTE_MAX, 1e-5},
    {"sin(3x) cos(2y) exp(-(x^2+y^2)/4) on [-2, 2]^2",
     damped_wave,
     2,
     1,
     0,
     {-2, -2},
     {2, 2},
     QUILLFERN_TOL_ABSOLUTE_MAX,
     1e-10},
    {"polar coordinates (r, phi) of (x, y) on [1, 2] x [-1, 1]",
     polar_pair,
     2,
     2,
     1,
     {1, -1},
     {2, 1},
     QUILLFERN_TOL_ABSOLUTE_MAX,
     1e-5},
    {"exp(-(x^2+y^2+z^2)) on [-1, 1]^3",
     gaussian_3d,
     3,
     1,
     1,
     {-1, -1, -1},
     {1, 1, 1},
     QUILLFERN_TOL_RELATIVE_MAX,
     1e-5},
    {"sin(x+2y) cos(z) / (1+x^2) on [0, 1]^3",
     wave_3d,
     3,
     1,
     0,
     {0, 0, 0},
     {1, 1, 1},
     QUILLFERN_TOL_ABSOLUTE_MAX,
     1e-8},
};

/* ---- callbacks: the library calls these one point at a time ------------------------- */

static void callback_f64(const double* x, double* y, void* user_data) {
  /* The user pointer is the demo entry itself, as passed by fit. */
  const struct demo* d = (const struct demo*)user_data;
  d->f(x, y);
}

/* Widens the float point to double, runs the double function and rounds each output to float.
   Three slots suffice because no case has more than three inputs or outputs. */
static void callback_f32(const float* x, float* y, void* user_data) {
  const struct demo* d = (const struct demo*)user_data;
  double xd[3], yd[3];
  for (int i = 0; i < d->input_dim; ++i) xd[i] = x[i];
  d->f(xd, yd);
  for (int o = 0; o < d->output_dim; ++o) y[o] = (float)yd[o];
}

/* ---- helpers --------------------------------------------------------------------------- */

static uint64_t rng_state = 0x9E3779B97F4A7C15ull;

/* An xorshift step on a fixed global seed, so the points repeat from run to run but depend on how
   many draws came before. The shift keeps 53 bits, which the constant factor scales into [0, 1). */
static double uniform(double lo, double hi) {
  rng_state ^= rng_state << 13;
  rng_state ^= rng_state >> 7;
  rng_state ^= rng_state << 17;
  return lo + (hi - lo) * (double)(rng_state >> 11) * (1.0 / 9007199254740992.0);
}

/* The monotonic clock is unaffected by changes to the system time; only differences of its
   readings are used. */
static double seconds_now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec;
}

/* The default branch covers both tail kinds and any other value, so it prints "tail" for all of
   them. */
static const char* kind_name(quillfern_tol_kind_t kind) {
  switch (kind) {
    case QUILLFERN_TOL_RELATIVE_MAX:
      return "relative max";
    case QUILLFERN_TOL_ABSOLUTE_MAX:
      return "absolute max";
    case QUILLFERN_TOL_RELATIVE_L2:
      return "relative L2";
    case QUILLFERN_TOL_ABSOLUTE_L2:
      return "absolute L2";
    default:
      return "tail";
  }
}

/* Relative tail counts as relative while absolute tail does not. This decides whether max_error
   divides by the true value. */
static int is_relative(quillfern_tol_kind_t kind) {
  return kind == QUILLFERN_TOL_RELATIVE_MAX || kind == QUILLFERN_TOL_RELATIVE_L2 ||
         kind == QUILLFERN_TOL_RELATIVE_TAIL;
}

/* Fits with default options except the tolerance kind. The float path first narrows the box into
   local arrays, since quillfernf_fit takes float bounds. */
static quillfern_handle_t* fit(const struct demo* d) {
  quillfern_opts_t opts;
  quillfern_default_opts(&opts);
  opts.tol_kind = d->kind;
  if (!d->single)
    return quillfern_fit(callback_f64, d->input_dim, d->output_dim, d->lo, d->hi, (void*)d, &opts,
                         d->tol);
  float lo[3], hi[3];
  for (int i = 0; i < d->input_dim; ++i) {
    lo[i] = (float)d->lo[i];
    hi[i] = (float)d->hi[i];
  }
  return quillfernf_fit(callback_f32, d->input_dim, d->output_dim, lo, hi, (void*)d, &opts, d->tol);
}

/* Evaluates the fit on random points of the box in one batch; returns the largest
 * error against the true function (relative for the relative kinds), or -1. */
static double max_error(const struct demo* d, const quillfern_handle_t* h, double* seconds) {
  /* All four buffers are allocated even for a double case. A failed allocation jumps to done,
     where free ignores NULL, and the function returns -1. */
  const size_t n = RANDOM_POINTS, in = (size_t)d->input_dim, out = (size_t)d->output_dim;
  double* x = malloc(n * in * sizeof *x);
  double* y = malloc(n * out * sizeof *y);
  float* xf = malloc(n * in * sizeof *xf);
  float* yf = malloc(n * out * sizeof *yf);
  double worst = -1;
  if (!x || !y || !xf || !yf) goto done;
  /* Coordinates are drawn point by point, so x[i] belongs to axis i mod input_dim. */
  for (size_t i = 0; i < n * in; ++i) {
    const size_t axis = i % in;
    x[i] = uniform(d->lo[axis], d->hi[axis]);
    xf[i] = (float)x[i];
    if (d->single) x[i] = xf[i]; /* compare at the point the float fit sees */
  }
  /* The timed span covers only the batch call, plus widening the float results. */
  const double start = seconds_now();
  if (d->single) {
    quillfernf_batch(h, xf, yf, n);
    for (size_t i = 0; i < n * out; ++i) y[i] = yf[i];
  } else {
    quillfern_batch(h, x, y, n);
  }
  *seconds = seconds_now() - start;
  /* The error starts at 0 only after the evaluation, so -1 stays reserved for allocation failure. */
  worst = 0;
  for (size_t p = 0; p < n; ++p) {
    double truth[3];
    d->f(x + p * in, truth);
    for (size_t o = 0; o < out; ++o) {
      double e = fabs(y[p * out + o] - truth[o]);
      /* Where the true value is 0, the absolute error is kept instead of dividing by zero. */
      if (is_relative(d->kind) && truth[o] != 0) e /= fabs(truth[o]);
      if (!(e <= worst)) worst = e; /* NaN shows up as NaN */
    }
  }
done:
  free(x);
  free(y);
  free(xf);
  free(yf);
  return worst;
}

/* ---- the demo -------------------------------------------------------------------------- */

static int run_fit(const struct demo* d) {
  printf("\n== %d-D -> %d, %s, %s: %s, tolerance %g\n", d->input_dim, d->output_dim,
         d->single ? "f32" : "f64", kind_name(d->kind), d->title, d->tol);
  quillfern_handle_t* h = fit(d);
  if (!h) {
    printf("fit failed: %s\n", quillfern_last_error());
    return 1;
  }
  /* Flushes the header so it comes out ahead of whatever quillfern_print_stats writes. */
  fflush(stdout);
  quillfern_print_stats(h);
  double seconds = 0;
  const double worst = max_error(d, h, &seconds);
  printf("max %s error on %d random points: %.3g (tolerance %g); batch evaluation %.2f ms\n",
         is_relative(d->kind) ? "relative" : "absolute", RANDOM_POINTS, worst, d->tol,
         1e3 * seconds);
  /* quillfern_eval_1d returns a single value, so this check only runs for scalar functions of one
     variable. */
  if (d->input_dim == 1 && d->output_dim == 1) {
    /* hi + 1 lies outside the box by far more than rounding, so by the header's rule that
       evaluation gives NaN. */
    const double outside = d->hi[0] + 1;
    if (d->single)
      printf("f(%g) = %.7g; outside the box f(%g) = %g\n", d->lo[0],
             (double)quillfernf_eval_1d(h, (float)d->lo[0]), outside,
             (double)quillfernf_eval_1d(h, (float)outside));
    else
      printf("f(%g) = %.15g; outside the box f(%g) = %g\n", d->lo[0],
             quillfern_eval_1d(h, d->lo[0]), outside, quillfern_eval_1d(h, outside));
  }
  quillfern_free(h);
  return 0;
}

static void show_bad_calls(void) {
  const double lo[3] = {0, 0, 0}, hi[3] = {1, 1, 1};
  printf("\n== errors are reported as text, one per thread\n");
  /* input_dim 4 is beyond the 1 to 3 variables the library fits, so this fit returns NULL and sets
     the error text. */
  if (!quillfern_fit(callback_f64, 4, 1, lo, hi, (void*)&demos[0], NULL, 1e-6))
    printf("quillfern_fit with input_dim 4: %s\n", quillfern_last_error());
  /* A zero tolerance is the second fit request that is rejected. */
  if (!quillfern_fit(callback_f64, 1, 1, lo, hi, (void*)&demos[0], NULL, 0.0))
    printf("quillfern_fit with tolerance 0: %s\n", quillfern_last_error());
  /* demos[2] is the 2-D double case, used to call entries that do not match its shape or
     precision. */
  quillfern_handle_t* h = fit(&demos[2]);
  if (h) {
    double x[2] = {0.5, 0.5}, y[2];
    /* The text read right after each call is the error that call left. */
    quillfern_sorted(h, x, y, 1);
    printf("quillfern_sorted on a 2-D function: %s\n", quillfern_last_error());
    printf("quillfern_eval_1d on a 2-D function: %g, %s\n", quillfern_eval_1d(h, 0.5),
           quillfern_last_error());
    /* yf has one slot because that case has one output. Per the header, a failing entry writes
       nothing. */
    float xf[2] = {0.5f, 0.5f}, yf[1];
    quillfernf_eval(h, xf, yf);
    printf("quillfernf_eval on a double function: %s\n", quillfern_last_error());
    quillfern_free(h);
  }
  /* The entry checks the handle, so a NULL handle yields error text. The returned value is printed
     as it comes. */
  printf("quillfern_eval on a null handle: %g, %s\n", quillfern_eval_1d(NULL, 0.5),
         quillfern_last_error());
}

int main(void) {
  printf("quillfern %s\n", quillfern_version_string());
  int failed = 0;
  /* failed counts the cases whose fit returned NULL; the loop carries on after a failure. */
  for (size_t i = 0; i < sizeof demos / sizeof demos[0]; ++i) failed += run_fit(&demos[i]);
  show_bad_calls();
  if (failed) printf("\n%d of %d fits failed\n", failed, (int)(sizeof demos / sizeof demos[0]));
  return failed ? 1 : 0;
}
