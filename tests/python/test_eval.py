"""The evaluation methods: conversions, out= rules, size checks and bit-exact agreement."""
import numpy as np
import pytest

from conftest import (DTYPES, NUMPY_DTYPE, SHAPES, bits, domain, fit, fitted, model,
                      model_values, random_points)

OUT_TEXT = "out= must be a writable, contiguous, C-ordered {} NumPy array"
WRONG_COUNT = "out= has the wrong number of elements for this batch"


@pytest.mark.parametrize("dtype", DTYPES)
def test_eval_one_scalar_input(dtype):
    f = fitted(1, 1, dtype)
    value = f.eval_one(0.5)
    assert type(value) is float
    assert f.eval_one(np.float32(0.5)) == value and f.eval_one(np.float64(0.5)) == value
    assert f.eval_one(1) == f.eval_one(1.0)
    assert np.isnan(f.eval_one(7.0))
    for x, got in (([0.5], "list"), ("0.5", "str"),
                   (np.zeros(2), "numpy.ndarray of shape (2,) and dtype float64")):
        with pytest.raises(RuntimeError) as info:
            f.eval_one(x)
        assert str(info.value) == "eval_one on a function of one input takes a number, not " + got


@pytest.mark.parametrize("dtype", DTYPES)
def test_eval_one_point_input(dtype):
    f = fitted(2, 2, dtype)
    value = f.eval_one([0.1, 0.2])
    assert type(value) is np.ndarray and value.dtype == NUMPY_DTYPE[dtype] and value.shape == (2,)
    assert np.array_equal(bits(value), bits(f.eval_one((0.1, 0.2, 99.0))))
    assert np.array_equal(bits(value), bits(f.eval_one(np.array([[0.1], [0.2]]))))
    assert np.array_equal(bits(value), bits(f.eval_one(x=np.array([0.1, 9.0, 0.2])[::2])))
    assert np.isnan(f.eval_one([0.1, 9.0])).all()
    for short in ([0.1], 0.1, []):
        with pytest.raises(ValueError, match=r"^x must hold input_dim values \(input_dim is 2"):
            f.eval_one(short)


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("input_dim, output_dim", SHAPES)
def test_all_paths_agree_bit_for_bit_with_the_c_library(clib, dtype, input_dim, output_dim):
    f = fitted(input_dim, output_dim, dtype)
    x = random_points(input_dim, 300, dtype, margin=0.2)  # some points outside: NaN
    multi = f.eval_multi(x)
    expected_shape = (300,) if output_dim == 1 else (300, output_dim)
    assert multi.shape == expected_shape and multi.dtype == NUMPY_DTYPE[dtype]
    assert np.isnan(multi).any() and not np.isnan(multi).all()
    ones = np.array([np.atleast_1d(f.eval_one(p if input_dim > 1 else p[0])) for p in x],
                    dtype=NUMPY_DTYPE[dtype])  # a scalar result comes back widened
    assert np.array_equal(bits(ones).ravel(), bits(multi).ravel())
    if output_dim > 1:
        soa = f.eval_multi_soa(x)
        assert type(soa) is list and len(soa) == output_dim
        assert all(c.shape == (300,) and c.dtype == NUMPY_DTYPE[dtype] for c in soa)
        assert np.array_equal(bits(np.stack(soa, axis=1)), bits(multi))
    if input_dim == 1:
        order = np.argsort(x[:, 0])
        assert np.array_equal(bits(f.sorted(x[order])), bits(multi[order]))

    # The same fit through the C library: the fit is deterministic.
    handle = clib.fit_model(input_dim, output_dim, dtype)
    try:
        assert np.array_equal(bits(clib.batch(handle, x, output_dim)), bits(multi).ravel())
    finally:
        clib.lib.quillfern_free(handle)


@pytest.mark.parametrize("dtype", DTYPES)
def test_fit_is_close_to_the_model(dtype):
    f = fitted(3, 2, dtype)
    x = random_points(3, 200, dtype)
    exact = np.array([model_values(p, 2) for p in x])
    assert np.abs(f.eval_multi(x) - exact).max() < (1e-7 if dtype == "f64" else 1e-3)


@pytest.mark.parametrize("dtype", DTYPES)
def test_batch_input_forms(dtype):
    f1, f2 = fitted(1, 1, dtype), fitted(2, 3, dtype)
    assert f1.eval_multi([]).shape == (0,)
    assert f2.eval_multi([]).shape == (0, 3)
    assert f2.eval_multi(np.empty((0, 2))).shape == (0, 3)
    assert f2.eval_multi_soa([])[2].shape == (0,)
    listed = f1.eval_multi([0.1, 0.2, 0.3])
    assert listed.shape == (3,) and listed.dtype == NUMPY_DTYPE[dtype]
    assert np.array_equal(bits(f1.eval_multi(0.2)), bits(listed[1:2]))
    assert np.array_equal(bits(f1.eval_multi(np.array([[0.1], [0.2], [0.3]]))), bits(listed))
    assert np.array_equal(bits(f1.eval_multi(np.array([1, 0]))),
                          bits(f1.eval_multi(np.array([1.0, 0.0]))))
    x = random_points(2, 50, dtype)
    assert np.array_equal(bits(f2.eval_multi(np.asfortranarray(x))), bits(f2.eval_multi(x)))
    assert np.array_equal(bits(f2.eval_multi(x.tolist())), bits(f2.eval_multi(x)))
    with pytest.raises(ValueError, match="could not convert string to float"):
        f1.eval_multi(["a"])


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("method, input_dim, output_dim, x", [
    ("eval_multi", 2, 1, np.zeros(10)),  # (N,) for two inputs: half the values
    ("eval_multi", 2, 1, np.zeros((10, 3))),
    ("eval_multi", 2, 1, np.zeros((10, 1))),
    ("eval_multi", 1, 1, np.zeros((10, 2))),
    ("eval_multi", 3, 1, 0.5),
    ("sorted", 1, 1, np.zeros((10, 2))),
    ("sorted", 1, 2, np.zeros((4, 2, 2))),
    ("eval_multi_soa", 2, 2, np.zeros(10)),
    ("eval_multi_soa", 2, 3, np.zeros((10, 3))),
    ("eval_multi_soa", 3, 2, np.zeros((4, 2, 2))),
])
def test_batch_x_must_hold_n_points(dtype, method, input_dim, output_dim, x):
    f = fitted(input_dim, output_dim, dtype)
    with pytest.raises(ValueError, match=r"^x must hold N x input_dim values"):
        getattr(f, method)(x)


@pytest.mark.parametrize("dtype", DTYPES)
def test_shape_refusals_come_before_x(dtype):
    with pytest.raises(RuntimeError, match="^eval_sorted requires input_dim == 1$"):
        fitted(2, 1, dtype).sorted("not an array")
    with pytest.raises(RuntimeError, match="^eval_multi_soa requires output_dim >= 2$"):
        fitted(1, 1, dtype).eval_multi_soa("not an array")


@pytest.mark.parametrize("method", ["eval_multi", "sorted"])
@pytest.mark.parametrize("dtype, other", [("f64", "f32"), ("f32", "f64")])
def test_out_rules(method, dtype, other):
    f = fitted(1, 2, dtype)
    evaluate = getattr(f, method)
    x = np.linspace(-1.0, 1.5, 8, dtype=NUMPY_DTYPE[dtype])
    expected = evaluate(x)
    # Any shape with N x output_dim elements; the very object comes back.
    for out in (np.empty(16, NUMPY_DTYPE[dtype]), np.empty((2, 8), NUMPY_DTYPE[dtype])):
        assert evaluate(x=x, out=out) is out
        assert np.array_equal(bits(out).ravel(), bits(expected).ravel())
    assert evaluate(x, None).shape == (8, 2)

    def read_only(values):
        values.flags.writeable = False
        return values

    text = OUT_TEXT.format(np.dtype(NUMPY_DTYPE[dtype]).name)
    for bad, fault in ((np.empty(16, NUMPY_DTYPE[other]), ""),
                       (read_only(np.empty(16, NUMPY_DTYPE[dtype])), "; this one is read-only"),
                       (read_only(np.empty(16, NUMPY_DTYPE[other])), ""),
                       (np.empty(32, NUMPY_DTYPE[dtype])[::2], ""),
                       (np.empty((16, 2), NUMPY_DTYPE[dtype])[:, 0], ""), ([0.0] * 16, ""),
                       ("out", ""), (3.0, ""), (np.empty(16, np.int64), "")):
        with pytest.raises(ValueError) as info:
            evaluate(x, out=bad)
        assert str(info.value) == text + fault
    for count in (15, 17, 0):
        with pytest.raises(ValueError) as info:
            evaluate(x, out=np.empty(count, NUMPY_DTYPE[dtype]))
        assert str(info.value) == WRONG_COUNT


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("n", [8, 1000])  # point by point, and the sorting kernel
def test_out_sharing_memory_with_x(dtype, n):
    # One input, two outputs: out[i] covers x[2i] and x[2i + 1], so writing
    # point i would clobber points not yet read.
    f = fitted(1, 2, dtype)
    lo, hi = domain(1)
    buffer = np.linspace(lo[0], hi[0], 2 * n, dtype=NUMPY_DTYPE[dtype])
    x = buffer[:n]
    expected = f.eval_multi(x.copy())
    out = buffer.reshape(n, 2)
    assert f.eval_multi(x, out=out) is out
    assert np.array_equal(bits(out), bits(expected))
    x = np.linspace(lo[0], hi[0], n, dtype=NUMPY_DTYPE[dtype])
    expected_sorted = f.sorted(x.copy())
    alias = np.concatenate([x, np.zeros(n, x.dtype)])
    assert np.array_equal(bits(f.sorted(alias[:n], out=alias)), bits(expected_sorted).ravel())


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("a, b", [(0.1, 0.3), (0.5, 1.7), (-2.5, 3.7), (0.25, 0.95)])
@pytest.mark.parametrize("output_dim", (1, 2))
def test_linspace_of_the_fit_box_evaluates_on_every_path(dtype, a, b, output_dim):
    # The fitted domain can miss the caller's corners by an ulp; they must still evaluate.
    f = fit(model(output_dim, dtype), 1, output_dim, dtype, a=[a], b=[b], tol=1e-4)
    x = np.linspace(a, b, 101).astype(NUMPY_DTYPE[dtype])
    multi = f.eval_multi(x)
    assert not np.isnan(multi).any()
    ones = np.array([f.eval_one(v) for v in x], dtype=NUMPY_DTYPE[dtype])
    assert np.array_equal(bits(ones).ravel(), bits(multi).ravel())
    assert np.array_equal(bits(f.sorted(x)), bits(multi))
    if output_dim > 1:
        assert np.array_equal(bits(np.stack(f.eval_multi_soa(x), axis=1)), bits(multi))
    # Just outside the caller's box, the fitted domain (centre -+ half-width) and its one
    # grid cell (built the same way from the domain): NaN.
    t = NUMPY_DTYPE[dtype]
    a, b = t(a), t(b)
    c, h = (a + b) * t(0.5), (b - a) * t(0.5)
    centre = (c - h) + h
    lo = min(a, c - h, centre - h)
    hi = max(b, c + h, centre + h)
    outside = np.array([np.nextafter(lo, t(-np.inf)), np.nextafter(hi, t(np.inf))], dtype=t)
    assert np.isnan(f.eval_multi(outside)).all()
