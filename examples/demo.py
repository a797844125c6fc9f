"""quillfern from Python: fit real functions, look at the fits, evaluate a million
points, and see what bad input gets.

Run with the built module on the path:
    PYTHONPATH=build/main/python /usr/bin/python3 examples/demo.py
"""
import math
import sys
import time

import numpy as np

import _quillfern as qf

N_POINTS = 1_000_000
OPTIONS = dict(tol_kind=qf.TolKind.RELATIVE_MAX.value, max_depth=50, max_memory_mib=-1,
               allow_max_depth_leaves=0, min_uniform_depth=0)


class Case:
    """One function: the callable the fit samples (one point, plain floats) and the
    same function vectorised over NumPy arrays, for checking the fit."""

    def __init__(self, title, dtype, lo, hi, tol, sample, exact, output_dim):
        self.title, self.dtype, self.lo, self.hi, self.tol = title, dtype, lo, hi, tol
        self.sample, self.exact, self.output_dim = sample, exact, output_dim

    @property
    def input_dim(self):
        return len(self.lo)


def runge(p):
    return 1.0 / (1.0 + 25.0 * p[0] * p[0])


CASES = [
    Case("1-D  exp(x) sin(5x) on [-2, 2]", "f64", [-2.0], [2.0], 1e-12,
         lambda p: math.exp(p[0]) * math.sin(5.0 * p[0]),
         lambda x: np.exp(x[:, 0]) * np.sin(5.0 * x[:, 0]), 1),
    Case("1-D  Runge 1/(1+25x^2) on [-1, 1]", "f32", [-1.0], [1.0], 1e-5,
         runge, lambda x: 1.0 / (1.0 + 25.0 * x[:, 0] ** 2), 1),
    Case("2-D  (sin x cos y, exp(-(x^2+y^2))) on [0, 3] x [-1, 2]", "f64", [0.0, -1.0],
         [3.0, 2.0], 1e-10,
         lambda p: np.array([math.sin(p[0]) * math.cos(p[1]),
                             math.exp(-(p[0] ** 2 + p[1] ** 2))]),
         lambda x: np.stack([np.sin(x[:, 0]) * np.cos(x[:, 1]),
                             np.exp(-(x[:, 0] ** 2 + x[:, 1] ** 2))], axis=1), 2),
    Case("2-D  log(1+x^2+y^2) on [-1, 1]^2", "f32", [-1.0, -1.0], [1.0, 1.0], 1e-5,
         lambda p: math.log1p(p[0] ** 2 + p[1] ** 2),
         lambda x: np.log1p(x[:, 0] ** 2 + x[:, 1] ** 2), 1),
    Case("3-D  sin(x+2y) exp(-z/2) on [0, 1]^3", "f64", [0.0, 0.0, 0.0], [1.0, 1.0, 1.0],
         1e-9, lambda p: math.sin(p[0] + 2.0 * p[1]) * math.exp(-0.5 * p[2]),
         lambda x: np.sin(x[:, 0] + 2.0 * x[:, 1]) * np.exp(-0.5 * x[:, 2]), 1),
    Case("3-D  (sin(3x) cos(2y), exp(-r^2), sqrt(1+r^2)) on [-1, 1]^3", "f32", [-1.0] * 3,
         [1.0] * 3, 1e-5,
         lambda p: np.array([math.sin(3.0 * p[0]) * math.cos(2.0 * p[1]),
                             math.exp(-(p[0] ** 2 + p[1] ** 2 + p[2] ** 2)),
                             math.sqrt(1.0 + p[0] ** 2 + p[1] ** 2 + p[2] ** 2)]),
         lambda x: np.stack([np.sin(3.0 * x[:, 0]) * np.cos(2.0 * x[:, 1]),
                             np.exp(-(x ** 2).sum(axis=1)),
                             np.sqrt(1.0 + (x ** 2).sum(axis=1))], axis=1), 3),
]


def fit(case):
    fit_fn = qf.fit_f64 if case.dtype == "f64" else qf.fit_f32
    # The fit hands each point over as a NumPy array; plain floats keep the
    # callables simple and fast.
    sample = case.sample
    return fit_fn(lambda p: sample(p.tolist()), case.input_dim, case.output_dim, case.lo,
                  case.hi, case.tol, **OPTIONS)


def show(case):
    print(f"=== {case.title}   [{case.dtype}, tol {case.tol:g}]")
    start = time.perf_counter()
    f = fit(case)
    print(f"fitted in {time.perf_counter() - start:.2f} s; "
          f"input_dim={f.input_dim} output_dim={f.output_dim} dtype={f.dtype} "
          f"memory_usage={f.memory_usage} bytes")
    # The report is written by the native library straight to file descriptor 1.
    sys.stdout.flush()
    f.print_stats()

    rng = np.random.default_rng(2024)
    x = rng.uniform(case.lo, case.hi, size=(N_POINTS, case.input_dim))
    x = x.astype(np.float64 if case.dtype == "f64" else np.float32)
    out = np.empty((N_POINTS, case.output_dim) if case.output_dim > 1 else N_POINTS, x.dtype)
    f.eval_multi(x, out=out)  # warm-up: page in the output array
    start = time.perf_counter()
    f.eval_multi(x, out=out)
    seconds = time.perf_counter() - start
    truth = case.exact(x.astype(np.float64))
    error = np.abs(out.astype(np.float64) - truth)
    scale = np.maximum(np.abs(truth).max(), 1e-300)
    print(f"eval_multi of {N_POINTS} points: {seconds * 1e9 / N_POINTS:.1f} ns per point; "
          f"max abs error {error.max():.3e}, max error relative to max |f| "
          f"{error.max() / scale:.3e}")
    corner = case.lo if case.input_dim > 1 else case.lo[0]
    print(f"eval_one at the lower corner: {f.eval_one(corner)}")
    print()
    return f


def bad_input(f1, f2, f23):
    print("=== What bad input gets")

    def attempt(what, call):
        try:
            result = call()
        except Exception as e:  # the point of the demo: show each error
            text = str(e).splitlines()[0]
            print(f"{what:<52} -> {type(e).__name__}: {text}")
        else:
            print(f"{what:<52} -> {result!r}")

    def broken(p):
        raise ZeroDivisionError("the callable failed at " + str(p))

    good = CASES[0].sample
    attempt("fit with tol=0", lambda: qf.fit_f64(good, 1, 1, [0.0], [1.0], 0.0, **OPTIONS))
    attempt("fit with input_dim=4", lambda: qf.fit_f64(good, 4, 1, [0.0], [1.0], 1e-8, **OPTIONS))
    attempt("fit with a == b", lambda: qf.fit_f64(good, 1, 1, [1.0], [1.0], 1e-8, **OPTIONS))
    attempt("fit with a > b", lambda: qf.fit_f64(good, 1, 1, [1.0], [0.0], 1e-8, **OPTIONS))
    attempt("fit on [0, 1e-310] (narrower than a double's map)",
            lambda: qf.fit_f64(good, 1, 1, [0.0], [1e-310], 1e-8, **OPTIONS))
    attempt("fit of sqrt on [-1, 1] (NaN below 0)",
            lambda: qf.fit_f64(lambda p: math.sqrt(p[0]) if p[0] >= 0 else math.nan, 1, 1,
                               [-1.0], [1.0], 1e-8, **OPTIONS))
    # A tol the doubles of a box 200 ulps wide cannot resolve: leaves split down to a few
    # ulps, where their sample points round onto each other.
    few_ulps = [1.0, 1.0 + 200 * 2.0**-52]

    def quadratic(p):
        u = (2 * p[0] - (few_ulps[0] + few_ulps[1])) / (few_ulps[1] - few_ulps[0])
        return 1 + u + u * u / 2

    attempt("fit on [1, 1 + 200 ulps] with tol 3e-3",
            lambda: qf.fit_f64(quadratic, 1, 1, few_ulps[:1], few_ulps[1:], 3e-3,
                               **{**OPTIONS, "tol_kind": qf.TolKind.ABSOLUTE_MAX.value}))
    attempt("fit with a shorter than input_dim",
            lambda: qf.fit_f64(good, 2, 1, [0.0], [1.0, 1.0], 1e-8, **OPTIONS))
    attempt("fit with a callable that raises",
            lambda: qf.fit_f64(broken, 1, 1, [0.0], [1.0], 1e-8, **{**OPTIONS, "max_depth": 3}))
    attempt("fit with a callable returning a list for 2 outputs",
            lambda: qf.fit_f64(lambda p: [1.0, 2.0], 1, 2, [0.0], [1.0], 1e-8,
                               **{**OPTIONS, "max_depth": 3}))
    attempt("fit with tol_kind=TolKind.RELATIVE_MAX (a member)",
            lambda: qf.fit_f64(good, 1, 1, [0.0], [1.0], 1e-8,
                               **{**OPTIONS, "tol_kind": qf.TolKind.RELATIVE_MAX}))
    attempt("fit with max_depth=2.5", lambda: qf.fit_f64(good, 1, 1, [0.0], [1.0], 1e-8,
                                                         **{**OPTIONS, "max_depth": 2.5}))
    attempt("eval_one outside the domain", lambda: f1.eval_one(10.0))
    attempt("eval_one([0.5]) on a 1-D function", lambda: f1.eval_one([0.5]))
    attempt("eval_one([0.5]) on a 2-D function", lambda: f2.eval_one([0.5]))
    attempt("eval_multi of shape (N,) on a 2-D function", lambda: f2.eval_multi(np.zeros(4)))
    attempt("eval_multi of strings", lambda: f1.eval_multi(["a", "b"]))
    attempt("eval_multi with a float32 out= on an f64 function",
            lambda: f1.eval_multi(np.zeros(4), out=np.empty(4, np.float32)))
    attempt("eval_multi with out= of the wrong size",
            lambda: f1.eval_multi(np.zeros(4), out=np.empty(5)))
    attempt("sorted on a 2-D function", lambda: f2.sorted(np.zeros((4, 2))))
    attempt("eval_multi_soa on a 1-output function", lambda: f1.eval_multi_soa(np.zeros(4)))
    attempt("QuillfernFunction()", lambda: qf.QuillfernFunction())
    attempt("eval_multi_soa on a 3-output function", lambda: [a.shape for a in
                                                              f23.eval_multi_soa(np.zeros((2, 3)))])


def main():
    print(qf.__doc__)
    print()
    fitted = [show(case) for case in CASES]
    bad_input(fitted[0], fitted[2], fitted[5])


if __name__ == "__main__":
    main()
