"""What Python sees of the module: names, order, docstrings, enumerations, the class."""
import contextlib
import ctypes
import enum
import io
import os
import subprocess
import sys

import pytest

import _quillfern as qf
from conftest import fitted

QF = qf.QuillfernFunction


def public_names(namespace):
    return [k for k in vars(namespace) if not k.startswith("_")]


def test_module_docstring_and_registration_order():
    assert qf.__doc__ == "Low-level nanobind bindings for the quillfern C ABI."
    assert public_names(qf) == ["TolKind", "DType", "QuillfernFunction", "fit_f64", "fit_f32"]


def test_entry_point_uses_multi_phase_initialisation():
    # A multi-phase entry point returns the module definition, not a module.
    init = ctypes.PyDLL(qf.__file__).PyInit__quillfern
    init.restype = ctypes.c_void_p  # a borrowed reference to a static object
    assert type(ctypes.cast(init(), ctypes.py_object).value).__name__ == "moduledef"


def test_import_does_not_need_numpy():
    code = ("import sys; sys.modules['numpy'] = None; import _quillfern; "
            "assert _quillfern.TolKind.ABSOLUTE_L2.value == 5")
    subprocess.run([sys.executable, "-c", code], check=True, env=os.environ.copy())


def test_second_module_object_shares_the_types():
    # Run apart: registering the types twice would abort the interpreter.
    code = """if True:
        import sys
        import _quillfern as first
        del sys.modules["_quillfern"]
        import _quillfern as second
        assert second is not first
        assert [k for k in vars(second) if not k.startswith("_")] == [
            "TolKind", "DType", "QuillfernFunction", "fit_f64", "fit_f32"]
        assert second.TolKind is first.TolKind and second.DType is first.DType
        f = second.fit_f64(lambda p: 1.5, 1, 1, [0.0], [1.0], 1e-6, 2, 50, -1, 0, 0)
        assert type(f) is first.QuillfernFunction and f.eval_one(0.5) == 1.5
        assert second.__doc__ == first.__doc__
    """
    subprocess.run([sys.executable, "-c", code], check=True, env=os.environ.copy())


@pytest.mark.parametrize("enumeration, members", [
    (qf.TolKind, [("RELATIVE_TAIL", 0), ("ABSOLUTE_TAIL", 1), ("RELATIVE_MAX", 2),
                  ("ABSOLUTE_MAX", 3), ("RELATIVE_L2", 4), ("ABSOLUTE_L2", 5)]),
    (qf.DType, [("F64", 0), ("F32", 1)]),
])
def test_enumerations_are_plain_enums(enumeration, members):
    assert [(m.name, m.value) for m in enumeration] == members
    assert issubclass(enumeration, enum.Enum)
    assert not issubclass(enumeration, (int, enum.IntEnum, enum.Flag))
    assert all(m != m.value for m in enumeration)


def test_class_docstrings_and_member_order():
    assert QF.__doc__ == ("Opaque handle to a fitted quillfern function. Do not construct "
                          "directly; use _quillfern.fit_f64() or _quillfern.fit_f32().")
    assert public_names(QF) == ["eval_one", "eval_multi", "sorted", "eval_multi_soa",
                                "print_stats", "input_dim", "output_dim", "memory_usage",
                                "dtype"]
    docs = {
        "eval_one": "Evaluate at a single point (scalar or length-dim sequence).",
        "eval_multi": "AoS batch eval. x: (N, dim) or (N,) for 1D.",
        "sorted": "Sorted-1D batch eval (input_dim==1).",
        "eval_multi_soa": "SoA batch eval. Returns list of (N,) arrays, one per output component.",
    }
    for name, doc in docs.items():
        signature, _, text = getattr(QF, name).__doc__.partition("\n\n")
        assert text == doc
        assert signature.startswith(name + "(self, x")
    assert "out: object | None = None" in QF.eval_multi.__doc__
    assert "out: object | None = None" in QF.sorted.__doc__


@pytest.mark.parametrize("fn", [qf.fit_f64, qf.fit_f32])
def test_fit_signature(fn):
    names = ["callable", "input_dim", "output_dim", "a", "b", "tol", "tol_kind", "max_depth",
             "max_memory_mib", "allow_max_depth_leaves", "min_uniform_depth"]
    doc = fn.__doc__
    positions = [doc.index(f"{n}: ") for n in names]
    assert positions == sorted(positions)
    assert "a: collections.abc.Sequence[float]" in doc and "tol: float" in doc
    assert doc.count(": int") == 7 and doc.endswith("-> object")
    with pytest.raises(TypeError):  # all eleven are required
        fn(None, 1, 1, [0.0], [1.0], 1e-6, 2, 50, -1, 0)


@pytest.mark.parametrize("args", [(), (1,), (None,)])
def test_no_constructor(args):
    with pytest.raises(TypeError, match="QuillfernFunction: no constructor defined!"):
        QF(*args)


@pytest.mark.parametrize("dtype", ["f64", "f32"])
def test_properties_are_read_only(dtype):
    f = fitted(2, 3, dtype)
    assert (f.input_dim, f.output_dim, f.dtype) == (2, 3, dtype)
    assert isinstance(f.memory_usage, int) and f.memory_usage > 0
    for name in ("input_dim", "output_dim", "memory_usage", "dtype"):
        with pytest.raises(AttributeError):
            setattr(f, name, 1)


def test_print_stats_writes_to_the_native_stdout(capfd):
    f = fitted(1, 1)
    redirected = io.StringIO()
    with contextlib.redirect_stdout(redirected):
        assert f.print_stats() is None
    out, err = capfd.readouterr()
    assert redirected.getvalue() == ""
    assert out.startswith("Quillfern function mapping 1 to 1\nTree represented by ")
    assert "Approximate memory usage of tree: " in out and err == ""
