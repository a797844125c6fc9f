"""fit_f64 / fit_f32: failures and their texts, and the callback protocol."""
import gc
import math
import os
import subprocess
import sys
import traceback

import numpy as np
import pytest

from conftest import DTYPES, NUMPY_DTYPE, bits, fit, model, model_values, random_points

LOOSE = {"f64": 1e-6, "f32": 1e-4}


def step(p):
    return 1.0 if float(p[0]) > 0.1234 else 0.0


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("args, text", [
    (dict(tol=0.0), "quillfern::fit: tolerance must be > 0"),
    (dict(tol=-1.0), "quillfern::fit: tolerance must be > 0"),
    (dict(tol=math.nan), "quillfern::fit: tolerance must be > 0"),
    (dict(a=[0.5], b=[0.5]), "Domain endpoints must differ"),
    (dict(a=[1.0], b=[0.0]), "Domain bounds must be finite, with lo < hi in every dimension"),
    (dict(input_dim=2, a=[0.0, math.nan], b=[1.0, 1.0]),
     "Domain bounds must be finite, with lo < hi in every dimension"),
    (dict(input_dim=3, a=[0.0, 0.0, -math.inf], b=[1.0, 1.0, 1.0]),
     "Domain bounds must be finite, with lo < hi in every dimension"),
    (dict(input_dim=2, a=[0.0, 0.5], b=[1.0, 0.5]),
     "Domain endpoints must differ in every dimension"),
    (dict(tol_kind=7), "Quillfern fit error: unknown tolerance type for sampling"),
    (dict(tol_kind=-1), "Quillfern fit error: unknown tolerance type for sampling"),
    (dict(input_dim=2, tol_kind=0),
     "Quillfern fit error: TolKind::RelativeTail / AbsoluteTail is only supported for 1D "
     "scalar\u2192scalar fits; use a sample-based TolKind for array-valued or ND fits"),
])
def test_fit_errors_carry_the_fit_text(dtype, args, text):
    input_dim = args.get("input_dim", 1)
    with pytest.raises(RuntimeError) as info:
        fit(model(1, dtype), dtype=dtype, **{"input_dim": input_dim, **args})
    assert str(info.value) == text


@pytest.mark.parametrize("dtype, bound", [("f64", 1e308), ("f32", 1e38)])
def test_too_large_domain_fails_without_calling(dtype, bound):
    calls = []
    with pytest.raises(RuntimeError) as info:
        fit(lambda p: calls.append(p) or 1.0, dtype=dtype, a=[-bound], b=[bound])
    assert str(info.value) == "Domain bounds are too large in magnitude for this value type"
    assert calls == []


@pytest.mark.parametrize("dtype, a, b", [
    ("f64", [0.0], [1e-310]),
    ("f32", [-7.006492e-43], [0.0]),
    ("f32", [-2.6876146e-37], [-2.6849271e-37]),
    ("f32", [0.0, -0.0], [6.84e-40, 1.486e-39]),
    ("f64", [0.5, 0.0], [0.5, 2.0 ** -1023]),  # before the equal bounds' own text
])
def test_too_close_domain_fails_without_calling(dtype, a, b):
    calls = []
    with pytest.raises(RuntimeError) as info:
        fit(lambda p: calls.append(p) or 1.0, input_dim=len(a), dtype=dtype, a=a, b=b)
    assert str(info.value) == "Domain bounds are too close together for this value type"
    assert calls == []


@pytest.mark.parametrize("dtype, width, quarter", [("f64", 2.0 ** -1022, "5.56268e-309"),
                                                   ("f32", 2.0 ** -126, "2.93874e-39")])
def test_narrow_leaf_fails_the_fit(dtype, width, quarter):
    # The narrowest domain fits; its quarters are too narrow for a leaf's map.
    f = fit(lambda p: 4.0, dtype=dtype, a=[0.0], b=[width], tol=1e-3)
    assert f.eval_one(0.0) == 4.0 and f.eval_one(width) == 4.0
    with pytest.raises(RuntimeError) as info:
        fit(lambda p: math.sin(64.0 * float(p[0]) / width), dtype=dtype, a=[0.0], b=[width],
            tol=1e-3, tol_kind=3)
    assert str(info.value) == (
        f"Quillfern fit error: the leaf on panel [0, {quarter}) is too narrow for this value "
        "type \u2014 its coordinate map overflows; fit a wider domain (rescale the inputs), or "
        "lower max_depth.")


@pytest.mark.parametrize("dtype, eps, box", [("f64", 2.0 ** -52, "[1, 1)"),
                                              ("f32", 2.0 ** -23, "[1.00001, 1.00001)")])
def test_leaf_the_type_cannot_sample_fails_the_fit(dtype, eps, box):
    # 200 ulps wide: a tol of 3e-3 splits it into leaves whose samples round together.
    lo, hi = 1.0, 1.0 + 200 * eps

    def quadratic(p):
        u = (2 * float(p[0]) - (lo + hi)) / (hi - lo)
        return 1 + u + u * u / 2

    with pytest.raises(RuntimeError) as info:
        fit(quadratic, dtype=dtype, a=[lo], b=[hi], tol=3e-3, tol_kind=3)
    assert str(info.value) == (
        f"Quillfern fit error: the leaf on panel {box} is too narrow for this value type to "
        "sample \u2014 its sample points round onto each other; fit a wider domain (rescale the "
        "inputs), loosen tol, or lower max_depth.")
    # A constant there is exact on every leaf and fits.
    f = fit(lambda p: 2.5, dtype=dtype, a=[lo], b=[hi], tol=1e-9, tol_kind=3)
    assert f.eval_one(lo) == 2.5 and f.eval_one(hi) == 2.5


@pytest.mark.parametrize("dtype", DTYPES)
def test_non_finite_leaf_fails_the_fit(dtype):
    with pytest.raises(RuntimeError) as info:
        fit(lambda p: math.nan if p[0] > 0.5 else 1.0, dtype=dtype, a=[0.0], b=[1.0],
            tol=1e-3)
    assert str(info.value) == (
        "Quillfern fit error: the leaf on panel [0, 1) is not finite \u2014 the function "
        "returned NaN or infinity there (or values too large for the value type); make it "
        "finite on the whole domain, or restrict the fit domain to skip this region.")


@pytest.mark.parametrize("dtype", DTYPES)
def test_depth_limit_and_best_effort_leaves(dtype):
    with pytest.raises(RuntimeError, match="^Quillfern fit error: tree depth exceeded max "
                                           r"allowed input depth \(3\) on 1 panel; first "):
        fit(step, dtype=dtype, max_depth=3)
    # True arrives as 1: the same fit is accepted with best-effort leaves.
    f = fit(step, dtype=dtype, max_depth=3, allow_max_depth_leaves=True)
    assert f.eval_one(-0.5) == 0.0 and f.eval_one(1.0) == 1.0


@pytest.mark.parametrize("dtype", DTYPES)
def test_tol_kind_passes_unchanged(dtype):
    # Only the low byte reaches the fit: 258 fits like RELATIVE_MAX (2).
    x = random_points(1, 100, dtype)
    plain = fit(model(1, dtype), dtype=dtype, tol_kind=2)
    wrapped = fit(model(1, dtype), dtype=dtype, tol_kind=258)
    assert np.array_equal(bits(plain.eval_multi(x)), bits(wrapped.eval_multi(x)))


class Recorder:
    """A callable that returns `result(p)` and counts its calls."""

    def __init__(self, result):
        self.result = result
        self.calls = 0

    def __call__(self, p):
        self.calls += 1
        return self.result(p)


FLOAT_TEXT = "the callable must return a float for output_dim 1, not "
ARRAY_TEXT = ("the callable must return a one-dimensional NumPy array of {0} values for "
              "output_dim {0}, not ")


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("output_dim, result, text", [
    (1, "1.0", FLOAT_TEXT + "str"),
    (1, None, FLOAT_TEXT + "NoneType"),
    (1, [1.0], FLOAT_TEXT + "list"),
    (1, np.zeros(2), FLOAT_TEXT + "numpy.ndarray of shape (2,) and dtype float64"),
    (2, [1.0, 2.0], ARRAY_TEXT.format(2) + "list"),
    (2, (1.0, 2.0), ARRAY_TEXT.format(2) + "tuple"),
    (2, np.float64(1.0), ARRAY_TEXT.format(2) + "numpy.float64"),
    (2, np.zeros((2, 1)),
     ARRAY_TEXT.format(2) + "numpy.ndarray of shape (2, 1) and dtype float64"),
    (2, np.array(1.0, np.float32),
     ARRAY_TEXT.format(2) + "numpy.ndarray of shape () and dtype float32"),
    (3, np.array([1j, 2.0, 3.0]),
     ARRAY_TEXT.format(3) + "numpy.ndarray of shape (3,) and dtype complex128"),
    (2, np.zeros(3), "callback returned wrong number of outputs"),
    (3, np.zeros(2), "callback returned wrong number of outputs"),
])
def test_unusable_results_fail_after_the_fit(dtype, output_dim, result, text):
    callable = Recorder(lambda p: result)
    with pytest.raises(RuntimeError) as info:
        fit(callable, 1, output_dim, dtype, max_depth=3)
    assert str(info.value) == text
    assert callable.calls == 1


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("output_dim, result, expected", [
    (1, 3, [3.0]),
    (1, np.float32(0.5), [0.5]),
    (1, np.array([0.25]), [0.25]),
    (2, np.array([1, 2]), [1.0, 2.0]),
    (2, np.array([1.0, 9.0, 2.0])[::2], [1.0, 2.0]),
    (2, np.array([1.5, 2.5], dtype=np.float32), [1.5, 2.5]),
    (3, np.array([1.5, 2.5, 3.5], dtype=np.float64), [1.5, 2.5, 3.5]),
])
def test_convertible_results_are_accepted(dtype, output_dim, result, expected):
    f = fit(lambda p: result, 1, output_dim, dtype)
    value = f.eval_one(0.3)
    assert np.array_equal(np.atleast_1d(value), np.array(expected, dtype=NUMPY_DTYPE[dtype]))


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("allow_best_effort", [0, 1])
def test_exception_is_reraised_with_the_callables_frame(dtype, allow_best_effort):
    error = ValueError("tenth sample")
    calls = 0

    def flaky_callable(p):
        nonlocal calls
        calls += 1
        if calls == 10:
            raise error
        return model_values(p, 1)[0]

    with pytest.raises(ValueError) as info:
        fit(flaky_callable, dtype=dtype, max_depth=4, allow_max_depth_leaves=allow_best_effort)
    # The very object, raised once; the fit carried on with NaN samples without Python.
    assert info.value is error
    assert calls == 10
    frames = [f.name for f in traceback.extract_tb(info.value.__traceback__)]
    assert frames[0] == "test_exception_is_reraised_with_the_callables_frame"
    assert frames[-1] == "flaky_callable"


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("callable", [None, 5])
def test_non_callable_fails_at_the_first_sample(dtype, callable):
    with pytest.raises(TypeError, match="object is not callable"):
        fit(callable, dtype=dtype, max_depth=3)


@pytest.mark.parametrize("dtype", DTYPES)
def test_exit_requests_are_stashed_too(dtype):
    def interrupt(p):
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        fit(interrupt, dtype=dtype, max_depth=3)


def test_failed_point_export_keeps_its_python_error():
    # Run apart: NumPy is blocked there, so the point cannot become an array.
    code = """if True:
        import sys
        sys.modules["numpy"] = None
        import _quillfern
        called = []
        try:
            _quillfern.fit_f64(called.append, 1, 1, [0.0], [1.0], 1e-6, 2, 3, -1, 0, 0)
        except RuntimeError as e:
            assert "import of numpy halted" in str(e), e
        else:
            raise AssertionError("the fit succeeded")
        assert called == []
    """
    subprocess.run([sys.executable, "-c", code], check=True, env=os.environ.copy())


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("input_dim", [1, 2])
def test_callable_gets_a_fresh_array_per_call(dtype, input_dim):
    seen = []

    def scribbling_callable(p):
        seen.append(p)
        value = model_values(p, 1)[0]
        p[:] = 1e30  # the fit keeps its own copy of the point
        return value

    scribbled = fit(scribbling_callable, input_dim, 1, dtype, tol=LOOSE[dtype])
    assert all(type(p) is np.ndarray and p.dtype == NUMPY_DTYPE[dtype]
               and p.shape == (input_dim,) for p in seen)
    assert len({id(p) for p in seen}) == len(seen)
    clean = fit(model(1, dtype), input_dim, 1, dtype, tol=LOOSE[dtype])
    x = random_points(input_dim, 200, dtype)
    assert np.array_equal(bits(scribbled.eval_multi(x)), bits(clean.eval_multi(x)))


def test_no_reference_is_leaked():
    callable = model(2)
    before = sys.getrefcount(callable)
    f = fit(callable, 1, 2, tol=LOOSE["f64"])
    del f
    assert sys.getrefcount(callable) == before

    raised = []

    def raising_callable(p):
        raised.append(ValueError("boom"))
        raise raised[-1]

    before = sys.getrefcount(raising_callable)
    try:
        raising_callable(None)
    except ValueError as e:
        plain = e
    try:
        fit(raising_callable, max_depth=3)
    except ValueError as e:
        through_fit = e
    # As many holders as an exception raised in plain Python...
    assert sys.getrefcount(through_fit) == sys.getrefcount(plain)
    # ...and once both are gone, nothing holds on to the callable.
    del plain, through_fit
    raised.clear()
    gc.collect()
    assert sys.getrefcount(raising_callable) == before
