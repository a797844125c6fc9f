"""Argument conversion of fit_f64 / fit_f32: what each parameter takes and refuses."""
import fractions

import numpy as np
import pytest

import _quillfern as qf

INT_PARAMS = ["input_dim", "output_dim", "tol_kind", "max_depth", "max_memory_mib",
              "allow_max_depth_leaves", "min_uniform_depth"]

# Arguments whose conversion succeeds and whose body stops at the empty corner,
# so no fit is needed to see that the body ran.
BASE = dict(callable=None, input_dim=1, output_dim=1, a=[], b=[1.0], tol=1e-6, tol_kind=2,
            max_depth=5, max_memory_mib=-1, allow_max_depth_leaves=0, min_uniform_depth=0)

fits = pytest.mark.parametrize("fit, entry", [(qf.fit_f64, "quillfern_fit"),
                                              (qf.fit_f32, "quillfernf_fit")])


def body_ran(fit, entry, **changes):
    # The empty corner is refused in the body; an input_dim out of range by the C fit.
    with pytest.raises(RuntimeError) as info:
        fit(**{**BASE, **changes})
    assert str(info.value) in ("a and b must each hold input_dim values (input_dim is 1, a has 0, "
                               "b has 1)", f"{entry}: input_dim must be 1, 2, or 3")


class Indexable:
    def __index__(self):
        return 1


@fits
@pytest.mark.parametrize("param", INT_PARAMS)
@pytest.mark.parametrize("value", [1, True, np.int64(1), np.int32(1), np.uint8(1), Indexable(),
                                   2**31 - 1, -2**31])
def test_integer_parameters_take_integers(fit, entry, param, value):
    body_ran(fit, entry, **{param: value})


@fits
@pytest.mark.parametrize("param", INT_PARAMS)
@pytest.mark.parametrize("value", [1.0, np.float64(1.0), "1", b"1", 2**31, -2**31 - 1,
                                   qf.TolKind.ABSOLUTE_MAX, qf.DType.F32, None, [1]])
def test_integer_parameters_refuse_the_rest(fit, entry, param, value):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        fit(**{**BASE, param: value})


@fits
@pytest.mark.parametrize("value", [1e-6, 1, np.float32(0.5), np.float64(0.5), np.int16(1),
                                   fractions.Fraction(1, 3), Indexable()])
def test_tol_takes_real_numbers(fit, entry, value):
    body_ran(fit, entry, tol=value)


@fits
@pytest.mark.parametrize("value", ["1e-6", None, [1e-6], 1j])
def test_tol_refuses_the_rest(fit, entry, value):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        fit(**{**BASE, "tol": value})


@fits
@pytest.mark.parametrize("corner", [[0.0, 1.0], (0.0, 1), np.array([0.0, 1.0]),
                                    np.array([0, 1], dtype=np.int8), range(2),
                                    [np.float32(0.0), fractions.Fraction(1, 2)],
                                    [Indexable(), 2.0]])
def test_corners_take_sequences_of_numbers(fit, entry, corner):
    # input_dim 4 is refused by the C fit after conversion.
    with pytest.raises(RuntimeError, match=f"^{entry}: input_dim must be 1, 2, or 3$"):
        fit(**{**BASE, "input_dim": 4, "a": corner, "b": corner})


@fits
@pytest.mark.parametrize("corner", ["01", b"01", 0.0, None, {0.0, 1.0}, [0.0, None],
                                    [0.0, "1"], [[0.0], [1.0]]])
def test_corners_refuse_the_rest(fit, entry, corner):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        fit(**{**BASE, "a": corner})


@fits
@pytest.mark.parametrize("input_dim, a, b, error", [
    (2, [0.0], [1.0, 1.0], ValueError), (2, [0.0, 0.0], [1.0], ValueError),
    (3, [0.0, 0.0], [1.0, 1.0], ValueError),
    # An empty corner was a null pointer to the C fit and keeps its RuntimeError.
    (2, [], [1.0, 1.0], RuntimeError), (1, [0.0], [], RuntimeError), (3, [], [], RuntimeError),
])
def test_short_corners_are_refused_before_the_fit(fit, entry, input_dim, a, b, error):
    called = []
    with pytest.raises(error) as info:
        fit(**{**BASE, "callable": called.append, "input_dim": input_dim, "a": a, "b": b})
    assert type(info.value) is error
    assert str(info.value) == (f"a and b must each hold input_dim values (input_dim is "
                               f"{input_dim}, a has {len(a)}, b has {len(b)})")
    assert called == []


@fits
@pytest.mark.parametrize("changes, text", [
    (dict(input_dim=4, a=[0.0], b=[1.0]), "input_dim must be 1, 2, or 3"),
    (dict(input_dim=0, a=[0.0], b=[1.0]), "input_dim must be 1, 2, or 3"),
    (dict(input_dim=0, a=[], b=[]), "input_dim must be 1, 2, or 3"),
    (dict(input_dim=4, a=[], b=[1.0]), "input_dim must be 1, 2, or 3"),
    (dict(output_dim=0, a=[0.0], b=[1.0]), "unsupported output_dim; output_dim must be 1, 2, or 3"),
    (dict(output_dim=4, a=[0.0], b=[1.0]), "unsupported output_dim; output_dim must be 1, 2, or 3"),
])
def test_the_c_fit_reports_bad_dimensions_and_empty_corners(fit, entry, changes, text):
    called = []
    with pytest.raises(RuntimeError, match=f"^{entry}: {text}$".replace("(", r"\(")):
        fit(**{**BASE, "callable": called.append, **changes})
    assert called == []
