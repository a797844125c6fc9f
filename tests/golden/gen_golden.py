#!/usr/bin/env python3
"""Expected bits of the golden tests (tests/cpp/test_golden_fit.cpp, test_golden_eval.cpp).

Every value is worked out here in exact rational arithmetic, independently of the C++
code: each plain operation is its exact result rounded once to the value type, each
fused multiply-add is a*b + c exact, rounded once; rounding is to nearest, ties to even,
with subnormals, done by rnd() below. Signed zeros follow IEEE 754 (an exact zero sum is
+0 unless both addends are -0; a product or quotient of zero takes the xor of the signs).

What it computes, for double and float:
  - one line of seven values through convert_line and refine_line;
  - the coefficients of leaves sampled from callback() below on non-dyadic boxes: 1-in/1-out
    (conversion with refinement), 1-in/2-out, 2-in/3-out and 3-in/2-out;
  - the check points and the four sample measures of a 2-D and a 3-D panel on those boxes;
  - the domain, grid and subtree boxes (the cell centres) of a 2-D and a 3-D fit of a
    constant on odd domains;
  - leaf values at fixed points for the evaluation paths: a tree split once, whose leaves
    hold the sampled coefficients (rotated per leaf), and the same tree with every
    coefficient -0, whose zero results differ only in sign between chain starts.

Usage:
  python3 tests/golden/gen_golden.py            # rewrites tests/golden/golden_bits.inc
  python3 tests/golden/gen_golden.py --check    # fails if the file differs from a fresh run
  python3 tests/golden/gen_golden.py --selftest # compares rnd() with numpy's IEEE operations
Generating takes about a minute (the fault checks recompute everything once per fault);
only --selftest needs numpy.

Besides the expected values, the script evaluates six plausible faults of the computation
(another order of the conversion passes, a float conversion done in double, unfused check
points, an unfused squared-error sum, unfused cell centres, chains started from the
coefficient) and refuses to write tables that one of them would leave unchanged.
"""

import math
import os
import struct
import sys
from fractions import Fraction

HERE = os.path.dirname(os.path.abspath(__file__))
OUTPUT = os.path.join(HERE, "golden_bits.inc")


# ---------------------------------------------------------------------------------------
# Binary formats and rounding


class Fmt:
    def __init__(self, name, prec, emin, emax, bits_type, hex_digits):
        self.name = name
        self.prec = prec
        self.emin = emin
        self.emax = emax
        self.bits_type = bits_type
        self.hex_digits = hex_digits


F64 = Fmt("double", 53, -1022, 1023, "std::uint64_t", 16)
F32 = Fmt("float", 24, -126, 127, "std::uint32_t", 8)


def rnd(q, fmt, neg_zero=False):
    """The exact rational q rounded to nearest-even in fmt, as a Python float.

    A zero q gives -0 when neg_zero is set, else +0. A non-zero q that rounds to zero keeps
    its sign. Overflow is an error: no table here goes near it."""
    if q == 0:
        return -0.0 if neg_zero else 0.0
    neg = q < 0
    a = -q if neg else q
    n, d = a.numerator, a.denominator
    e = n.bit_length() - d.bit_length()  # floor(log2 a) is e or e - 1
    if (n < (d << e)) if e >= 0 else ((n << -e) < d):
        e -= 1
    quantum = max(e, fmt.emin) - (fmt.prec - 1)  # exponent of one unit in the last place
    if quantum >= 0:
        num, den = n, d << quantum
    else:
        num, den = n << -quantum, d
    i, r = divmod(num, den)
    if 2 * r > den or (2 * r == den and i & 1):
        i += 1
    if i == 0:
        return -0.0 if neg else 0.0
    if i.bit_length() - 1 + quantum > fmt.emax:
        raise OverflowError("overflow in %s" % fmt.name)
    v = math.ldexp(i, quantum)
    return -v if neg else v


def signbit(x):
    return math.copysign(1.0, x) < 0


def exact(x):
    if math.isnan(x) or math.isinf(x):
        raise ValueError("unexpected non-finite value")
    return Fraction(x)


class Arith:
    """IEEE operations of one format on Python floats holding values of that format."""

    def __init__(self, fmt):
        self.fmt = fmt

    def of(self, x):
        """x (a double, a Fraction or a decimal string) rounded to the format."""
        if isinstance(x, float):
            return rnd(exact(x), self.fmt, signbit(x))
        return rnd(Fraction(x), self.fmt)

    def check(self, x):
        assert rnd(exact(x), self.fmt, signbit(x)) == x, (x, self.fmt.name)
        return x

    def neg(self, a):
        return -a

    def add(self, a, b):
        q = exact(a) + exact(b)
        return rnd(q, self.fmt, q == 0 and a == 0 and b == 0 and signbit(a) and signbit(b))

    def sub(self, a, b):
        return self.add(a, -b)

    def mul(self, a, b):
        return rnd(exact(a) * exact(b), self.fmt, signbit(a) != signbit(b))

    def div(self, a, b):
        assert b != 0
        return rnd(exact(a) / exact(b), self.fmt, signbit(a) != signbit(b))

    def fma(self, a, b, c):
        q = exact(a) * exact(b) + exact(c)
        product_neg_zero = (a == 0 or b == 0) and signbit(a) != signbit(b)
        return rnd(q, self.fmt, q == 0 and product_neg_zero and c == 0 and signbit(c))

    def sqrt(self, a):
        """Correctly rounded square root of a non-negative value."""
        q = exact(a)
        assert q >= 0
        if q == 0:
            return a
        c = self.of(math.sqrt(a))  # a first guess, then exact tests of the rounding interval
        for _ in range(8):
            up = math.nextafter(c, math.inf) if self.fmt is F64 else next_float32(c, 1)
            down = math.nextafter(c, 0.0) if self.fmt is F64 else next_float32(c, -1)
            hi = (exact(c) + exact(up)) / 2
            lo = (exact(c) + exact(down)) / 2
            if q > hi * hi:
                c = up
            elif q < lo * lo:
                c = down
            else:
                # Ties: a square root is never exactly halfway between two values.
                assert q != hi * hi and q != lo * lo
                return c
        raise AssertionError("sqrt did not converge")

    def trunc_uint(self, a):
        return max(0, math.trunc(a))


def next_float32(x, direction):
    """The float32 neighbour of the float32 value x (x > 0), up or down."""
    bits = struct.unpack("<I", struct.pack("<f", x))[0]
    bits += 1 if direction > 0 else -1
    return struct.unpack("<f", struct.pack("<I", bits))[0]


def bits_of(x, fmt):
    if fmt is F64:
        return struct.unpack("<Q", struct.pack("<d", x))[0]
    y = struct.unpack("<f", struct.pack("<f", x))[0]
    assert y == x and signbit(y) == signbit(x), "not a float32 value"
    return struct.unpack("<I", struct.pack("<f", x))[0]


def from_bits64(b):
    return struct.unpack("<d", struct.pack("<Q", b))[0]


D = Arith(F64)
S = Arith(F32)


# ---------------------------------------------------------------------------------------
# Chebyshev nodes: the cosine routine, in double, then rounded to the value type

PI = from_bits64(0x400921FB54442D18)
TWO_OVER_PI = from_bits64(0x3FE45F306DC9C883)
PIO2_HI = from_bits64(0x3FF921FB54442D18)
PIO2_LO = from_bits64(0x3C91A62633145C07)
C = [from_bits64(b) for b in (0xBDA8FAE9BE8838D4, 0x3E21EE9EBDB4B1C4, 0xBE927E4F809C52AD,
                              0x3EFA01A019CB1590, 0xBF56C16C16C15177, 0x3FA555555555554C)]
SIN = [from_bits64(b) for b in (0x3DE5D8FD1FD19CCD, 0xBE5AE5E5A9291F5D, 0x3EC71DE3567D48A1,
                                0xBF2A01A019BFDF03, 0x3F8111111110F7D0, 0xBFC5555555555548)]
NODE_BITS = [0x3FEF329C0558E969, 0x3FE904C37505DE4B, 0x3FDBC4C04D71ABC2, 0x3C91A62633145C07,
             0xBFDBC4C04D71ABC0, 0xBFE904C37505DE48, 0xBFEF329C0558E96A]


def cosine(x):
    q = D.mul(x, TWO_OVER_PI)
    n = float(math.trunc(D.add(q, 0.5) if q >= 0 else D.sub(q, 0.5)))
    r = D.fma(-n, PIO2_HI, x)
    r = D.fma(-n, PIO2_LO, r)
    z = D.mul(r, r)
    c = D.fma(z, C[0], C[1])
    for k in C[2:]:
        c = D.fma(c, z, k)
    h = D.fma(-z, 0.5, 1.0)
    cos_r = D.fma(c, D.mul(z, z), h)
    s = D.fma(z, SIN[0], SIN[1])
    for k in SIN[2:]:
        s = D.fma(s, z, k)
    sin_r = D.fma(s, D.mul(r, z), r)
    return [cos_r, -sin_r, -cos_r, sin_r][int(n) & 3]


def nodes(A):
    t = [cosine(D.div(D.mul(float(2 * k + 1), PI), 14.0)) for k in range(7)]
    assert [bits_of(v, F64) for v in t] == NODE_BITS, "cosine routine misses the node table"
    return [A.of(v) for v in t]


# ---------------------------------------------------------------------------------------
# Line conversion


def two_sum_err(A, a, b, s):
    bv = A.sub(s, a)
    av = A.sub(s, bv)
    return A.add(A.sub(b, bv), A.sub(a, av))


def convert_line(A, values, t):
    v = list(values)
    e = [0.0] * 7
    for j in range(1, 7):
        for i in range(6, j - 1, -1):
            s = A.sub(v[i], v[i - 1])
            sigma = two_sum_err(A, v[i], -v[i - 1], s)
            d = A.sub(t[i], t[i - j])
            q = A.div(s, d)
            rho = A.fma(-q, d, s)
            e[i] = A.div(A.add(rho, A.add(sigma, A.sub(e[i], e[i - 1]))), d)
            v[i] = q
        for i in range(6, j - 1, -1):
            s = A.add(v[i], e[i])
            e[i] = two_sum_err(A, v[i], e[i], s)
            v[i] = s
    h = [0.0] * 7
    l = [0.0] * 7
    for k in range(6, -1, -1):
        w = t[k]
        for m in range(6 - k, 0, -1):
            p = A.mul(w, h[m])
            err = A.fma(h[m], w, -p)
            s = A.sub(h[m - 1], p)
            sigma = two_sum_err(A, h[m - 1], -p, s)
            l[m] = A.fma(-l[m], w, A.sub(A.add(sigma, l[m - 1]), err))
            h[m] = s
        p = A.mul(w, h[0])
        err = A.fma(w, h[0], -p)
        s = A.sub(v[k], p)
        sigma = two_sum_err(A, v[k], -p, s)
        l[0] = A.fma(-w, l[0], A.sub(sigma, err))
        h[0] = s
    a = [A.add(h[p], l[p]) for p in range(7)]
    return [a[6 - i] for i in range(7)]


def refine_line(A, a, values, t):
    r = []
    for j in range(7):
        x = t[j]
        s, c = a[0], 0.0
        for i in range(1, 7):
            p = A.mul(s, x)
            err = A.fma(s, x, -p)
            u = A.add(p, a[i])
            sigma = two_sum_err(A, p, a[i], u)
            c = A.fma(c, x, A.add(sigma, err))
            s = u
        r.append(A.sub(values[j], A.add(s, c)))
    R = convert_line(A, r, t)
    return [A.add(a[i], R[i]) for i in range(7)]


class Faults:
    """Switches for the plausible faults whose output must differ from the tables."""

    def __init__(self, **on):
        self.passes_y_first = on.get("passes_y_first", False)
        self.float_line_in_double = on.get("float_line_in_double", False)
        self.checks_unfused = on.get("checks_unfused", False)
        self.sse_unfused = on.get("sse_unfused", False)
        self.centres_unfused = on.get("centres_unfused", False)
        self.chain_from_first = on.get("chain_from_first", False)


NONE = Faults()


def convert(A, values, t, faults):
    if faults.float_line_in_double and A is S:
        return [S.of(v) for v in convert_line(D, values, t)]
    return convert_line(A, values, t)


def refine(A, a, values, t, faults):
    if faults.float_line_in_double and A is S:
        return [S.of(v) for v in refine_line(D, a, values, t)]
    return refine_line(A, a, values, t)


# ---------------------------------------------------------------------------------------
# Sampling


def callback(A, x, out_dim):
    """The callback of the golden tests, with the C++ test's roundings:
    s = 9 - x0 (- x1 * 0.75) (- x2 * 0.5), output o = (o + 1) / s.

    Its pole lies beyond the upper corners, so the leaf's largest errors come at the last
    check points; with these constants the unfused squared-error sum shows in the 2-D
    measures (it can only show in double: a float error squared is exact in double)."""
    s = A.sub(9.0, x[0])
    if len(x) >= 2:
        s = A.sub(s, A.mul(x[1], 0.75))
    if len(x) == 3:
        s = A.sub(s, A.mul(x[2], 0.5))
    return [A.div(float(o + 1), s) for o in range(out_dim)]


def mapping(A, lo, hi):
    scale = [A.div(1.0, A.sub(h, l)) for l, h in zip(lo, hi)]
    offset = [A.add(h, l) for l, h in zip(lo, hi)]
    identity = all(o == 0 and s == 0.5 for s, o in zip(scale, offset))
    return scale, offset, identity


def flat_index(ind, o, out_dim):
    f = 0
    for i in ind:
        f = f * 7 + i
    return f * out_dim + o


def index_tuples(in_dim):
    if in_dim == 1:
        return [(i,) for i in range(7)]
    return [(i,) + rest for i in range(7) for rest in index_tuples(in_dim - 1)]


def sample_leaf(A, lo, hi, out_dim, faults=NONE):
    """Coefficients of the leaf of box [lo, hi] sampled from callback()."""
    in_dim = len(lo)
    t = nodes(A)
    scale, offset, identity = mapping(A, lo, hi)
    coord = [[t[k] if identity else A.mul(A.add(A.div(t[k], scale[d]), offset[d]), 0.5)
              for k in range(7)] for d in range(in_dim)]
    if in_dim == 1 and out_dim == 1:
        samples = [callback(A, [coord[0][k]], 1)[0] for k in range(7)]
        a = convert(A, samples, t, faults)
        return refine(A, a, samples, t, faults)
    c = [0.0] * (7 ** in_dim * out_dim)
    for ind in index_tuples(in_dim):
        y = callback(A, [coord[d][ind[d]] for d in range(in_dim)], out_dim)
        for o in range(out_dim):
            c[flat_index(ind, o, out_dim)] = y[o]
    axes = list(range(in_dim))
    if faults.passes_y_first and in_dim >= 2:
        axes[0], axes[1] = axes[1], axes[0]
    for axis in axes:
        for ind in index_tuples(in_dim):
            if ind[axis] != 0:
                continue
            for o in range(out_dim):
                at = [flat_index(ind[:axis] + (k,) + ind[axis + 1:], o, out_dim) for k in range(7)]
                line = convert(A, [c[i] for i in at], t, faults)
                for i, v in zip(at, line):
                    c[i] = v
    return c


# ---------------------------------------------------------------------------------------
# Leaf evaluation


def horner(A, t, coeffs, from_first):
    acc = coeffs[0] if from_first else A.fma(0.0, t, coeffs[0])
    for c in coeffs[1:]:
        acc = A.fma(acc, t, c)
    return acc


def leaf_eval(A, coeffs, scale, offset, identity, x, out_dim, faults=NONE):
    in_dim = len(x)
    t = [x[d] if identity else A.mul(scale[d], A.fma(x[d], 2.0, -offset[d]))
         for d in range(in_dim)]
    out = []
    for o in range(out_dim):
        def c(*ind):
            return coeffs[flat_index(ind, o, out_dim)]
        # The innermost chains are the ones a chain start from the coefficient would change
        # (the 1-in/1-out chain starts from its coefficient by design).
        inner_first = faults.chain_from_first or (in_dim == 1 and out_dim == 1)
        if in_dim == 1:
            out.append(horner(A, t[0], [c(i) for i in range(7)], inner_first))
        elif in_dim == 2:
            rows = [horner(A, t[1], [c(i, j) for j in range(7)], inner_first) for i in range(7)]
            out.append(horner(A, t[0], rows, False))
        else:
            planes = []
            for i in range(7):
                rows = [horner(A, t[2], [c(i, j, k) for k in range(7)], inner_first)
                        for j in range(7)]
                planes.append(horner(A, t[1], rows, False))
            out.append(horner(A, t[0], planes, False))
    return out


# ---------------------------------------------------------------------------------------
# Panel check points and measures


def check_points(A, lo, half, faults=NONE):
    pts = []
    for l, h in zip(lo, half):
        w = A.mul(A.add(h, h), 0.125)
        first = A.fma(0.5, w, l)
        if faults.checks_unfused:
            pts.append([A.add(A.mul(float(j), w), first) for j in range(8)])
        else:
            pts.append([A.fma(float(j), w, first) for j in range(8)])
    return pts


def measures(A, coeffs, lo, hi, half, out_dim, faults=NONE):
    """The measures of kinds 2 to 5 (relative max, absolute max, relative L2, absolute L2)."""
    in_dim = len(lo)
    scale, offset, identity = mapping(A, lo, hi)
    axes = check_points(A, lo, half, faults)
    maxabs = maxrel = sse = ssy = 0.0
    for i in range(8 ** in_dim):
        point = [axes[d][(i // 8 ** d) % 8] for d in range(in_dim)]
        y = callback(A, point, out_dim)
        v = leaf_eval(A, coeffs, scale, offset, identity, point, out_dim)
        for o in range(out_dim):
            e = D.sub(v[o], y[o])
            if abs(e) > maxabs:
                maxabs = abs(e)
            if y[o] != 0:
                r = abs(D.div(e, y[o]))
                if r > maxrel:
                    maxrel = r
            sse = D.add(D.mul(e, e), sse) if faults.sse_unfused else D.fma(e, e, sse)
            ssy = D.fma(y[o], y[o], ssy)
    n = float(8 ** in_dim * out_dim)
    return [maxrel, maxabs, D.sqrt(D.div(sse, ssy)), D.div(D.sqrt(sse), n)]


# ---------------------------------------------------------------------------------------
# The fit's domain and grid


def grid(A, lo, hi, faults=NONE):
    in_dim = len(lo)
    centre = [A.mul(A.add(l, h), 0.5) for l, h in zip(lo, hi)]
    half = [A.mul(A.sub(h, l), 0.5) for l, h in zip(lo, hi)]
    shortest = half[0]
    for h in half[1:]:
        shortest = h if shortest > h else shortest
    count = [A.trunc_uint(A.div(h, shortest)) for h in half]
    tree_lo = [A.sub(c, h) for c, h in zip(centre, half)]
    tree_hi = [A.add(c, h) for c, h in zip(centre, half)]
    width = [A.div(A.add(h, h), float(n)) for h, n in zip(half, count)]
    scale = [A.div(A.mul(float(n), 0.5), h) for h, n in zip(half, count)]
    cells = []
    total = 1
    for n in count:
        total *= n
    for k in range(total):
        index = [k % count[0]]
        if in_dim >= 2:
            index.append((k // count[0]) % count[1])
        if in_dim == 3:
            index.append((k // count[0]) // count[1])
        cell_lo, cell_hi = [], []
        for d in range(in_dim):
            position = A.add(float(index[d]), 0.5)
            if faults.centres_unfused:
                c = A.add(A.mul(width[d], position), tree_lo[d])
            else:
                c = A.fma(width[d], position, tree_lo[d])
            h = A.mul(width[d], 0.5)
            cell_lo.append(A.sub(c, h))
            cell_hi.append(A.add(c, h))
        cells.append((cell_lo, cell_hi))
    return dict(count=count, lo=tree_lo, hi=tree_hi, scale=scale, cells=cells)


# ---------------------------------------------------------------------------------------
# Evaluation trees: the box split once on every axis (children in child order, bit d set
# for the upper half of axis d); leaf k holds the sampled coefficients rotated by 5k.

POINT_FRACTIONS = ["0.13", "0.87", "0.31", "0.64", "0.42", "0.71"]


def split_leaves(A, lo, hi):
    in_dim = len(lo)
    mid = [A.mul(A.add(h, l), 0.5) for l, h in zip(lo, hi)]
    boxes = []
    for child in range(2 ** in_dim):
        blo = [mid[d] if child >> d & 1 else lo[d] for d in range(in_dim)]
        bhi = [hi[d] if child >> d & 1 else mid[d] for d in range(in_dim)]
        boxes.append((blo, bhi))
    return mid, boxes


def rotated(coeffs, k):
    n = len(coeffs)
    return [coeffs[(i + 5 * k) % n] for i in range(n)]


def eval_points(A, lo, hi):
    """Points strictly inside the box, well away from its faces and from the split."""
    in_dim = len(lo)
    pts = []
    for p in range(len(POINT_FRACTIONS)):
        x = []
        for d in range(in_dim):
            f = Fraction(POINT_FRACTIONS[(p + 2 * d) % len(POINT_FRACTIONS)])
            x.append(A.of(exact(lo[d]) + f * (exact(hi[d]) - exact(lo[d]))))
        pts.append(x)
    return pts


def tree_values(A, coeffs, lo, hi, out_dim, points, faults=NONE):
    mid, boxes = split_leaves(A, lo, hi)
    values = []
    for x in points:
        k = sum(1 << d for d in range(len(x)) if x[d] > mid[d])
        blo, bhi = boxes[k]
        scale, offset, identity = mapping(A, blo, bhi)
        values.append(leaf_eval(A, rotated(coeffs, k), scale, offset, identity, x, out_dim,
                                faults))
    return values


# ---------------------------------------------------------------------------------------
# The cases

LINE_SAMPLES = ["0.7", "-1.3", "2.9", "0.011", "-4.25", "3.3", "1.0e-3"]

# Boxes as centre and half-width per axis: about [0.1, 5.3] x [-0.3, 1.07] x [2.2, 2.71].
BOX_CENTER = ["2.7", "0.385", "2.455"]
BOX_HALF = ["2.6", "0.685", "0.255"]
# Odd fit domains (the caller's corners) by input dimension: grids of 4 x 1 and 9 x 3 x 1
# cells, most of whose centres come out otherwise when the fused step is split.
DOMAINS = {
    2: (["-3.1", "-0.3"], ["4.3", "1.37"]),
    3: (["0.01", "-0.33", "2.2"], ["3.3", "0.97", "2.53"]),
}

SAMPLED_SHAPES = [(1, 1), (1, 2), (2, 3), (3, 2)]
PANEL_SHAPES = [(2, 3), (3, 2)]
GRID_DIMS = [2, 3]


def box(A, in_dim):
    center = [A.of(v) for v in BOX_CENTER[:in_dim]]
    half = [A.of(v) for v in BOX_HALF[:in_dim]]
    lo = [A.sub(c, h) for c, h in zip(center, half)]
    hi = [A.add(c, h) for c, h in zip(center, half)]
    return center, half, lo, hi


def compute(A, faults=NONE):
    r = {}
    t = nodes(A)
    samples = [A.of(v) for v in LINE_SAMPLES]
    converted = convert(A, samples, t, faults)
    r["line"] = dict(samples=samples, converted=converted,
                     refined=refine(A, converted, samples, t, faults))
    r["box"] = {}
    r["sampled"] = {}
    r["eval"] = {}
    for in_dim, out_dim in SAMPLED_SHAPES:
        center, half, lo, hi = box(A, in_dim)
        scale, offset, _ = mapping(A, lo, hi)
        r["box"][in_dim] = dict(center=center, half=half, lo=lo, hi=hi, scale=scale,
                                offset=offset)
        coeffs = sample_leaf(A, lo, hi, out_dim, faults)
        r["sampled"][(in_dim, out_dim)] = coeffs
        points = eval_points(A, lo, hi)
        zeros = [-0.0] * len(coeffs)
        r["eval"][(in_dim, out_dim)] = dict(
            points=points,
            values=tree_values(A, coeffs, lo, hi, out_dim, points, faults),
            zero_values=tree_values(A, zeros, lo, hi, out_dim, points, faults))
    r["panel"] = {}
    for in_dim, out_dim in PANEL_SHAPES:
        b = r["box"][in_dim]
        r["panel"][(in_dim, out_dim)] = dict(
            checks=check_points(A, b["lo"], b["half"], faults),
            measures=measures(A, r["sampled"][(in_dim, out_dim)], b["lo"], b["hi"], b["half"],
                              out_dim, faults))
    r["grid"] = {}
    for in_dim in GRID_DIMS:
        lo = [A.of(v) for v in DOMAINS[in_dim][0]]
        hi = [A.of(v) for v in DOMAINS[in_dim][1]]
        g = grid(A, lo, hi, faults)
        g.update(domain_lo=lo, domain_hi=hi)
        r["grid"][in_dim] = g
    return r


def flatten(x):
    if isinstance(x, dict):
        return [v for k in sorted(x, key=str) for v in flatten(x[k])]
    if isinstance(x, (list, tuple)):
        return [v for item in x for v in flatten(item)]
    return [x]


def same_bits(a, b):
    """Every number of a and b equal, zeros with their signs (a float value is compared by
    its exact double bits)."""
    fa, fb = flatten(a), flatten(b)
    assert len(fa) == len(fb)
    return all(p == q if isinstance(p, int) else bits_of(p, F64) == bits_of(q, F64)
               for p, q in zip(fa, fb))


# Which tables each fault has to change, and for which value types. A float conversion
# done in double exists only for float; a float error squared is exact in double, so the
# unfused squared-error sum can only show in a double panel.
BOTH = ("double", "float")
FAULTS = [
    ("conversion passes y before x", Faults(passes_y_first=True), BOTH,
     lambda r: {"Sampled<T, 2, 3>": r["sampled"][(2, 3)],
                "Sampled<T, 3, 2>": r["sampled"][(3, 2)]}),
    ("float line converted in double", Faults(float_line_in_double=True), ("float",),
     lambda r: {"Line<T>": r["line"], "Sampled<T, 1, 1>": r["sampled"][(1, 1)],
                "Sampled<T, 3, 2>": r["sampled"][(3, 2)]}),
    ("check points unfused", Faults(checks_unfused=True), BOTH,
     lambda r: {"Panel<T, 2, 3>::checks": r["panel"][(2, 3)]["checks"],
                "Panel<T, 3, 2>::checks": r["panel"][(3, 2)]["checks"]}),
    ("squared-error sum unfused", Faults(sse_unfused=True), ("double",),
     lambda r: {"Panel<T, 2, 3>::measures": r["panel"][(2, 3)]["measures"],
                "Panel<T, 3, 2>::measures": r["panel"][(3, 2)]["measures"]}),
    ("cell centres unfused", Faults(centres_unfused=True), BOTH,
     lambda r: {"Grid<T, 2>": r["grid"][2]["cells"], "Grid<T, 3>": r["grid"][3]["cells"]}),
    ("chains start from the coefficient", Faults(chain_from_first=True), BOTH,
     lambda r: {"Eval<T, 1, 2>::zero_values": r["eval"][(1, 2)]["zero_values"],
                "Eval<T, 2, 3>::zero_values": r["eval"][(2, 3)]["zero_values"],
                "Eval<T, 3, 2>::zero_values": r["eval"][(3, 2)]["zero_values"]}),
]


def fault_report(results):
    """One line per fault and value type naming the tables it changes. Fails when a fault
    changes none of its tables."""
    lines = []
    for name, faults, types, tables in FAULTS:
        for A in (D, S):
            if A.fmt.name not in types:
                continue
            good = tables(results[A.fmt.name])
            bad = tables(compute(A, faults))
            changed = [key for key in good if not same_bits(good[key], bad[key])]
            if not changed:
                raise SystemExit("fault '%s' leaves the %s tables unchanged" % (name, A.fmt.name))
            line = "  %s, %s:" % (name, A.fmt.name)
            for i, key in enumerate(changed):
                item = " " + key + ("," if i + 1 < len(changed) else "")
                if len(line) + len(item) > 92:
                    lines.append(line)
                    line = "     "
                line += item
            lines.append(line)
    return lines


# ---------------------------------------------------------------------------------------
# Output


def hexes(values, fmt, per_line):
    words = ["0x%0*X" % (fmt.hex_digits, bits_of(v, fmt)) for v in values]
    rows = [", ".join(words[i:i + per_line]) for i in range(0, len(words), per_line)]
    return rows


def array(name, values, fmt, dims=None, indent="  ", comment=False):
    """A static constexpr member array of bit patterns; dims gives the extents."""
    values = flatten(values)
    dims = dims or [len(values)]
    extent = "".join("[%d]" % n for n in dims)
    per_line = 4 if fmt is F64 else 6
    if comment:
        per_line = 1
    rows = hexes(values, fmt, per_line)
    out = ["%sstatic constexpr %s %s%s = {" % (indent, fmt.bits_type, name, extent)]
    for i, row in enumerate(rows):
        note = "  // %r" % values[i] if comment else ""
        out.append("%s    %s,%s" % (indent, row, note))
    out.append("%s};" % indent)
    return out


def ints(name, values, indent="  "):
    return ["%sstatic constexpr std::uint64_t %s[%d] = {%s};"
            % (indent, name, len(values), ", ".join(str(v) for v in values))]


def generate():
    results = {A.fmt.name: compute(A) for A in (D, S)}
    report = fault_report(results)
    out = [
        "// Expected bits of the golden tests. Generated by tests/golden/gen_golden.py from",
        "// exact rational arithmetic; do not edit. Regenerate with",
        "//   python3 tests/golden/gen_golden.py",
        "// Each plausible fault below changes at least one of these tables:",
    ]
    out += ["//" + line[1:] for line in report]
    out += [
        "// clang-format off",
        "#pragma once",
        "",
        "#include <cstddef>",
        "#include <cstdint>",
        "",
        "namespace golden {",
        "",
        "// Seven samples through convert_line, then refine_line.",
        "template <class T>",
        "struct Line;",
        "// The box of each input dimension: centre and half-width per axis, its corners",
        "// centre -/+ half, and the map onto [-1, 1] (scale 1/(hi - lo), offset hi + lo).",
        "template <class T, std::size_t In>",
        "struct Box;",
        "// Coefficients of the leaf of Box<T, In> sampled from the golden callback.",
        "template <class T, std::size_t In, std::size_t Out>",
        "struct Sampled;",
        "// The check points (per axis, lo to hi) and the measures of kinds 2 to 5 of the",
        "// panel over Box<T, In> with the leaf of Sampled<T, In, Out>.",
        "template <class T, std::size_t In, std::size_t Out>",
        "struct Panel;",
        "// A fit of a constant over the caller's corners domain_lo/domain_hi: the tree's",
        "// corners, grid counts and scales, and every subtree's box in grid order.",
        "template <class T, std::size_t In>",
        "struct Grid;",
        "// Values at fixed points of Box<T, In> split once on every axis (leaf k holds the",
        "// coefficients of Sampled<T, In, Out> rotated by 5k), and of the same tree with",
        "// every coefficient -0.",
        "template <class T, std::size_t In, std::size_t Out>",
        "struct Eval;",
    ]
    for A in (D, S):
        fmt = A.fmt
        r = results[fmt.name]
        T = fmt.name
        out += ["", "template <>", "struct Line<%s> {" % T]
        out += array("samples", r["line"]["samples"], fmt, comment=True)
        out += array("converted", r["line"]["converted"], fmt, comment=True)
        out += array("refined", r["line"]["refined"], fmt, comment=True)
        out += ["};"]
        for in_dim in sorted(r["box"]):
            b = r["box"][in_dim]
            out += ["", "template <>", "struct Box<%s, %d> {" % (T, in_dim)]
            for key in ("center", "half", "lo", "hi", "scale", "offset"):
                out += array(key, b[key], fmt, comment=True)
            out += ["};"]
        for (in_dim, out_dim), coeffs in sorted(r["sampled"].items()):
            out += ["", "template <>", "struct Sampled<%s, %d, %d> {" % (T, in_dim, out_dim)]
            out += array("coeffs", coeffs, fmt)
            out += ["};"]
        for (in_dim, out_dim), p in sorted(r["panel"].items()):
            out += ["", "template <>", "struct Panel<%s, %d, %d> {" % (T, in_dim, out_dim)]
            out += array("checks", p["checks"], F32 if fmt is F32 else F64, [in_dim, 8])
            out += array("measures", p["measures"], F64, comment=True)
            out += ["};"]
        for in_dim, g in sorted(r["grid"].items()):
            cells = len(g["cells"])
            out += ["", "template <>", "struct Grid<%s, %d> {" % (T, in_dim)]
            out += array("domain_lo", g["domain_lo"], fmt, comment=True)
            out += array("domain_hi", g["domain_hi"], fmt, comment=True)
            out += ints("count", g["count"])
            out += array("lo", g["lo"], fmt, comment=True)
            out += array("hi", g["hi"], fmt, comment=True)
            out += array("scale", g["scale"], fmt, comment=True)
            out += ["  static constexpr std::size_t kCells = %d;" % cells]
            out += array("cell_lo", [c[0] for c in g["cells"]], fmt, [cells, in_dim])
            out += array("cell_hi", [c[1] for c in g["cells"]], fmt, [cells, in_dim])
            out += ["};"]
        for (in_dim, out_dim), e in sorted(r["eval"].items()):
            n = len(e["points"])
            out += ["", "template <>", "struct Eval<%s, %d, %d> {" % (T, in_dim, out_dim)]
            out += ["  static constexpr std::size_t kPoints = %d;" % n]
            out += array("points", e["points"], fmt, [n, in_dim])
            out += array("values", e["values"], fmt, [n, out_dim])
            out += array("zero_values", e["zero_values"], fmt, [n, out_dim])
            out += ["};"]
    out += ["", "}  // namespace golden", "// clang-format on", ""]
    return "\n".join(out)


# ---------------------------------------------------------------------------------------
# Self-test of the rounding against numpy's IEEE arithmetic


def selftest():
    import random
    import numpy as np

    rng = random.Random(1)

    def rand_value(A):
        kind = rng.random()
        if kind < 0.1:
            return A.of(Fraction(rng.randint(-2 ** 30, 2 ** 30), 2 ** rng.randint(0, 60)))
        lo_exp = A.fmt.emin - 2 * A.fmt.prec - 8  # down to subnormals and below
        e = rng.randint(lo_exp, 8) if kind < 0.3 else rng.randint(-30, 30)
        m = rng.getrandbits(A.fmt.prec + 5)
        v = A.of(Fraction(m) * Fraction(2) ** e)
        return -v if rng.random() < 0.5 else v

    checked = 0
    for A, np_t in ((D, np.float64), (S, np.float32)):
        with np.errstate(all="ignore"):
            for _ in range(20000):
                a, b = rand_value(A), rand_value(A)
                na, nb = np_t(a), np_t(b)
                ops = [(A.add, np.add), (A.sub, np.subtract), (A.mul, np.multiply)]
                if b != 0:
                    ops.append((A.div, np.divide))
                for mine, ref in ops:
                    want = float(ref(na, nb))
                    if math.isinf(want):
                        continue
                    got = mine(a, b)
                    assert bits_of(got, A.fmt) == bits_of(want, A.fmt), (a, b, got, want)
                    checked += 1
                if a >= 0:
                    assert bits_of(A.sqrt(a), A.fmt) == bits_of(float(np.sqrt(na)), A.fmt), a
                    checked += 1
    # fma against a double-double free check: for float, a*b + c in double is exact enough
    # to round once (a float product is exact in double; the sum is rounded to double first,
    # so only compare where that sum is exact).
    for _ in range(20000):
        a, b, c = rand_value(S), rand_value(S), rand_value(S)
        q = exact(a) * exact(b) + exact(c)
        dsum = D.fma(a, b, c)
        if exact(dsum) == q:
            assert bits_of(S.fma(a, b, c), F32) == bits_of(float(np.float32(dsum)), F32)
            checked += 1
    print("selftest: %d operations agree with numpy" % checked)


def main(argv):
    if "--selftest" in argv:
        selftest()
        return 0
    text = generate()
    if "--check" in argv:
        with open(OUTPUT) as f:
            if f.read() != text:
                print("%s is out of date" % OUTPUT)
                return 1
        print("%s is up to date" % OUTPUT)
        return 0
    with open(OUTPUT, "w") as f:
        f.write(text)
    print("wrote %s" % OUTPUT)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
