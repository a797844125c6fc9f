"""Shared helpers: smooth model functions, cached fits, and the C library via ctypes."""
import ctypes
import functools
import math
import os

import numpy as np
import pytest

import _quillfern as qf

# tol_kind, max_depth, max_memory_mib, allow_max_depth_leaves, min_uniform_depth
DEFAULT_OPTS = dict(tol_kind=2, max_depth=50, max_memory_mib=-1, allow_max_depth_leaves=0,
                    min_uniform_depth=0)
NUMPY_DTYPE = {"f64": np.float64, "f32": np.float32}
# Tight enough for trees of many leaves, loose enough to fit in well under a second.
TOL = {("f64", 1): 1e-12, ("f64", 2): 1e-10, ("f64", 3): 1e-8,
       ("f32", 1): 1e-6, ("f32", 2): 1e-6, ("f32", 3): 1e-5}


def fit_fn(dtype):
    return qf.fit_f64 if dtype == "f64" else qf.fit_f32


def model_values(point, output_dim):
    """A smooth function of 1-3 variables with 1-3 outputs, in plain Python floats."""
    x = [float(v) for v in point]
    s = sum((0.9 - 0.2 * k) * v for k, v in enumerate(x))
    return [2.0 + math.sin(s + 0.5 * o) + 0.25 * o * x[0] for o in range(output_dim)]


def model(output_dim, dtype="f64"):
    """The model as a callable for the module: float for one output, else an array."""
    def f(p):
        values = model_values(p, output_dim)
        return values[0] if output_dim == 1 else np.array(values, dtype=NUMPY_DTYPE[dtype])
    return f


def domain(input_dim):
    return [-1.0] * input_dim, [1.5] * input_dim


def fit(callable, input_dim=1, output_dim=1, dtype="f64", a=None, b=None, tol=None, **opts):
    lo, hi = domain(input_dim)
    return fit_fn(dtype)(callable, input_dim, output_dim, lo if a is None else a,
                         hi if b is None else b, TOL[dtype, input_dim] if tol is None else tol,
                         **{**DEFAULT_OPTS, **opts})


@functools.lru_cache(maxsize=None)
def fitted(input_dim, output_dim, dtype="f64"):
    """One fit of the model per shape, shared by the tests."""
    return fit(model(output_dim, dtype), input_dim, output_dim, dtype)


def random_points(input_dim, n, dtype="f64", seed=1, margin=0.0):
    """Points in the domain (and up to `margin` beyond it), shape (n, input_dim)."""
    lo, hi = domain(input_dim)
    rng = np.random.default_rng(seed)
    pts = rng.uniform(lo[0] - margin, hi[0] + margin, size=(n, input_dim))
    return np.ascontiguousarray(pts, dtype=NUMPY_DTYPE[dtype])


def bits(a):
    a = np.ascontiguousarray(a)
    return a.view(np.uint64 if a.dtype == np.float64 else np.uint32)


SHAPES = [(i, o) for i in (1, 2, 3) for o in (1, 2, 3)]
DTYPES = ["f64", "f32"]


class COpts(ctypes.Structure):
    _fields_ = [(name, ctypes.c_int32) for name in
                ("tol_kind", "max_depth", "max_memory_mib", "allow_max_depth_leaves",
                 "min_uniform_depth")]


class CLibrary:
    """The C library itself, to compare the module with the entries it wraps."""

    def __init__(self, path):
        self.lib = ctypes.CDLL(path)
        self.callbacks = []  # ctypes callbacks must outlive the fit
        for prefix, ct in (("quillfern", ctypes.c_double), ("quillfernf", ctypes.c_float)):
            p = ctypes.POINTER(ct)
            cb = ctypes.CFUNCTYPE(None, p, p, ctypes.c_void_p)
            fit = getattr(self.lib, prefix + "_fit")
            fit.restype = ctypes.c_void_p
            fit.argtypes = [cb, ctypes.c_int, ctypes.c_int, p, p, ctypes.c_void_p,
                            ctypes.POINTER(COpts), ctypes.c_double]
            for name in ("_eval",):
                fn = getattr(self.lib, prefix + name)
                fn.restype = None
                fn.argtypes = [ctypes.c_void_p, p, p]
            for name in ("_batch", "_sorted"):
                fn = getattr(self.lib, prefix + name)
                fn.restype = None
                fn.argtypes = [ctypes.c_void_p, p, p, ctypes.c_size_t]
        self.lib.quillfern_free.argtypes = [ctypes.c_void_p]
        self.lib.quillfern_free.restype = ctypes.c_void_p
        self.lib.quillfern_last_error.restype = ctypes.c_char_p

    def fit_model(self, input_dim, output_dim, dtype):
        """The fit that conftest.fitted() makes, through a ctypes callback."""
        prefix, ct = ("quillfern", ctypes.c_double) if dtype == "f64" else \
            ("quillfernf", ctypes.c_float)
        p = ctypes.POINTER(ct)

        def callback(x, y, _):
            for o, v in enumerate(model_values([x[i] for i in range(input_dim)], output_dim)):
                y[o] = v

        cb = ctypes.CFUNCTYPE(None, p, p, ctypes.c_void_p)(callback)
        self.callbacks.append(cb)
        lo, hi = domain(input_dim)
        arr = ct * input_dim
        opts = COpts(**DEFAULT_OPTS)
        h = getattr(self.lib, prefix + "_fit")(cb, input_dim, output_dim, arr(*lo), arr(*hi),
                                               None, ctypes.byref(opts), TOL[dtype, input_dim])
        assert h, self.lib.quillfern_last_error()
        return h

    def batch(self, handle, x, output_dim, entry="_batch"):
        x = np.ascontiguousarray(x)
        prefix, ct = ("quillfern", ctypes.c_double) if x.dtype == np.float64 else \
            ("quillfernf", ctypes.c_float)
        y = np.empty(len(x) * output_dim, dtype=x.dtype)
        getattr(self.lib, prefix + entry)(handle, x.ctypes.data_as(ctypes.POINTER(ct)),
                                          y.ctypes.data_as(ctypes.POINTER(ct)), len(x))
        return y


@pytest.fixture(scope="session")
def clib():
    return CLibrary(os.environ["QUILLFERN_C_LIBRARY"])
