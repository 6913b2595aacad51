"""Exhaustive best conjunction of plain and negated features, against a plain
Python enumeration of the same search."""
import math

import numpy as np
import pytest

import qorvel


def enumerate_conjunctions(p, limit):
    """Conjunctions in the order of the search: at each feature not used, X,
    !X; later features vary fastest (empty-mask cut-off applied by caller)."""
    def rec(j, stack):
        if j == p:
            yield list(stack)
            return
        yield from rec(j + 1, stack)
        if len(stack) >= limit:
            return
        for neg in (False, True):
            stack.append((j, neg))
            yield from rec(j + 1, stack)
            stack.pop()
    yield from rec(0, [])


def mask_of(x, lits):
    m = np.ones(x.shape[0], bool)
    for j, neg in lits:
        m &= (x[:, j] == 0) if neg else (x[:, j] == 1)
    return m


def score_of(y, w, m, response, score):
    W = sum(w); S = sum(wi * yi for wi, yi in zip(w, y))
    W1 = sum(wi for wi, mi in zip(w, m) if mi); S1 = sum(wi * yi for wi, yi, mi in zip(w, y, m) if mi)
    W0 = sum(wi for wi, mi in zip(w, m) if not mi); S0 = sum(wi * yi for wi, yi, mi in zip(w, y, m) if not mi)
    mean = S / W if W > 0 else 0.5
    mu1 = S1 / W1 if W1 > 0 else mean
    mu0 = S0 / W0 if W0 > 0 else mean
    wc = max(W, 1e-12)
    mu = [mu1 if mi else mu0 for mi in m]
    if response == "continuous":
        mse = sum(wi * (yi - u) ** 2 for wi, yi, u in zip(w, y, mu)) / wc
        # The variance floor is 1e-12 of the trait's variance (1e-12 for a constant y).
        floor = 1e-12 * np.var(y) if np.var(y) > 0 else 1e-12
        return mse if score == "mse" else wc * 0.5 * (math.log(2 * math.pi * max(mse, floor)) + 1)
    pr = [min(max(u, 1e-9), 0.999999999) for u in mu]
    if score == "mse":
        return sum(wi * (yi - q) ** 2 for wi, yi, q in zip(w, y, pr)) / wc
    return -sum(wi * (yi * math.log(q) + (1 - yi) * math.log(1 - q)) for wi, yi, q in zip(w, y, pr))


def reference(x, y, response="binary", score="loglik", max_literals=0, allow_empty=True, weights=None):
    x = np.asarray(x, dtype=np.uint8)
    n, p = x.shape
    w = [1.0] * n if weights is None else list(weights)
    limit = max_literals if 1 <= max_literals <= p else p
    best, best_lits, best_mask = math.inf, [], np.zeros(n, bool)
    # Ties: 1e-12 of the mean weight (log-likelihoods) or of the trait's
    # variance (a continuous y's mean squared error).
    if score == "loglik":
        tie = 1e-12 * sum(w) / n
    else:
        tie = 1e-12 * np.var(y) if response == "continuous" else 1e-12
    seen = set()
    for lits in enumerate_conjunctions(p, limit):
        # The search stops extending once the mask is empty: keep the
        # shortest prefix with an empty mask and skip its extensions.
        m = np.ones(n, bool)
        cut = None
        for k, (j, neg) in enumerate(lits):
            if not m.any():
                cut = k
                break
            m &= (x[:, j] == 0) if neg else (x[:, j] == 1)
        if cut is not None:
            continue  # its prefix of length cut was already scored
        if not allow_empty and not lits:
            continue
        key = tuple(lits)
        if key in seen:
            continue
        seen.add(key)
        s = score_of(y, w, m, response, score)
        if s < best - tie or (abs(s - best) <= tie and len(lits) < len(best_lits)):
            best, best_lits, best_mask = s, lits, m
    return best, best_lits, best_mask


def check(x, y, **kw):
    got = qorvel.fit_best_and_not([bytes(r) for r in np.asarray(x, np.uint8)], list(map(float, y)), **kw)
    best, lits, m = reference(x, y, **kw)
    assert list(got) == ["literals", "indices", "indices_1based", "expression", "xcombine", "score"]
    assert got["literals"] == [(j, neg) for j, neg in lits]
    assert got["indices"] == [j for j, _ in lits]
    assert got["indices_1based"] == [j + 1 for j, _ in lits]
    assert got["xcombine"] == m.astype(np.uint8).tobytes()
    assert got["score"] == pytest.approx(best, rel=1e-12, abs=1e-12)
    return got


@pytest.mark.parametrize("response,score", [("binary", "loglik"), ("binary", "mse"),
                                            ("continuous", "loglik"), ("continuous", "mse")])
@pytest.mark.parametrize("max_literals", [0, 1, 2])
def test_matches_python_enumeration(response, score, max_literals):
    rng = np.random.default_rng(7 + max_literals)
    for trial in range(4):
        n, p = 14, 4
        x = (rng.random((n, p)) < 0.5).astype(np.uint8)
        if response == "binary":
            y = (x[:, 1] & (1 - x[:, 2])) ^ (rng.random(n) < 0.15)
            y = y.astype(float)
        else:
            y = rng.normal(size=n) + 2.0 * x[:, 0]
        w = None if trial % 2 == 0 else list(rng.uniform(0.0, 3.0, size=n))
        check(x, y, response=response, score=score, max_literals=max_literals, weights=w)


def test_planted_rule_and_expression():
    rng = np.random.default_rng(3)
    x = (rng.random((40, 5)) < 0.5).astype(np.uint8)
    y = (x[:, 0] & (1 - x[:, 3])).astype(float)
    got = check(x, y)
    assert got["expression"] == "X1 & !X4"
    assert got["literals"] == [(0, False), (3, True)]


def test_ties_order():
    # A column equal to y wins over its later-scored negation's complement.
    x = np.array([[1, 0], [0, 1], [1, 0], [0, 0]], np.uint8)
    y = np.array([1, 0, 1, 0.0])
    assert check(x, y)["literals"] == [(0, False)]
    # Two identical best columns: the later one is scored first and wins.
    x2 = np.array([[1, 1], [0, 0], [1, 1], [0, 0]], np.uint8)
    assert check(x2, y)["literals"] == [(1, False)]
    # Constant y: the empty conjunction, all ones; without it, the last X.
    yc = np.zeros(4)
    got = check(x, yc)
    assert got["literals"] == [] and got["expression"] == "1" and got["xcombine"] == b"\x01" * 4
    got = check(x, yc, allow_empty=False)
    assert got["literals"] == [(1, False)]
    # X2 & X3 is scored before X1 and selects the same samples: the single
    # literal still wins the tie.
    x3 = np.array([[1, 1, 1], [0, 1, 0], [0, 0, 1], [0, 0, 0], [1, 1, 1]], np.uint8)
    y3 = x3[:, 0].astype(float)
    assert check(x3, y3)["literals"] == [(0, False)]
    assert check(x3, y3, max_literals=1)["literals"] == [(0, False)]


@pytest.mark.parametrize("score", ["loglik", "mse"])
@pytest.mark.parametrize("c", [1e-15, 2.0**-900, 1e12, 2.0**900])
def test_weights_in_any_units(score, c):
    # Weights c w find the same conjunction; a log-likelihood is c times
    # its value at w, a mean squared error the same.
    rng = np.random.default_rng(5)
    x = (rng.random((60, 5)) < 0.5).astype(np.uint8)
    w = rng.uniform(0.5, 2.0, size=60)
    for response, y in [("binary", (x[:, 1] & (1 - x[:, 4])).astype(float)),
                        ("continuous", 0.3 * rng.normal(size=60) + 2.0 * (x[:, 1] & (1 - x[:, 4])))]:
        rows = [bytes(r) for r in x]
        base = qorvel.fit_best_and_not(rows, list(y), response, score, weights=list(w))
        got = qorvel.fit_best_and_not(rows, list(y), response, score, weights=list(w * c))
        assert base["expression"] == got["expression"] == "X2 & !X5"
        assert got["score"] == pytest.approx(base["score"] * (c if score == "loglik" else 1.0), rel=1e-12)


def test_argument_forms_and_case():
    x = [b"\x01\x00", bytearray(b"\x00\x01"), [1, 1], (0, 0)]
    y = [1, 0, 1, 0]
    base = qorvel.fit_best_and_not(x, y)
    for kw in [dict(response="BINARY"), dict(response="B"), dict(score="NLL"), dict(score="Log_Likelihood"),
               dict(score="LOGLI\u212a"), dict(allow_empty=np.bool_(True))]:
        assert qorvel.fit_best_and_not(x, y, **kw) == base
    assert qorvel.fit_best_and_not(x, y, "Continuous", "mse")["score"] >= 0


@pytest.mark.parametrize("args,kw,msg", [
    ([], {}, "x must have at least one row"),
    ([[]], {}, "x must have at least one column"),
    ([[0, 1], [1]], {}, "x must be a rectangular matrix"),
    ([[0, 1], [1, 2]], {}, "x must contain only 0/1 values"),
    ([[0, 2], [1]], {}, "x must contain only 0/1 values"),
    ([[0], [1]], {"y": [0.0]}, "y length must match number of rows in x"),
    ([[0], [1]], {"weights": [1.0]}, "weights length must match number of rows in x"),
    ([[0], [1]], {"weights": [1.0, -1.0]}, "weights must be non-negative"),
    ([[0], [1]], {"weights": [0.0, 0.0]}, "sum of weights must be > 0"),
    ([[0], [1]], {"weights": [1.0, float("nan")]}, "weights must be finite"),
    ([[0], [1]], {"weights": [float("inf"), 1.0]}, "weights must be finite"),
    ([[0], [1]], {"y": [0.0, 0.5]}, "binary response must be 0/1"),
    ([[0], [1]], {"y": [0.0, float("nan")]}, "binary response must be 0/1"),
    ([[0], [1]], {"y": [0.0, float("nan")], "response": "c"}, "y must be finite"),
    ([[0], [1]], {"y": [0.0, float("-inf")], "response": "cont"}, "y must be finite"),
    ([[0], [1]], {"response": " binary"}, "invalid response: must be 'binary' or 'continuous'"),
    ([[0], [1]], {"score": "r2"}, "invalid score: must be 'loglik' or 'mse'"),
])
def test_errors(args, kw, msg):
    kw = dict(kw)
    y = kw.pop("y", [0.0, 1.0][:len(args)] if args else [])
    with pytest.raises(RuntimeError) as e:
        qorvel.fit_best_and_not(args, y, **kw)
    assert str(e.value) == msg


def test_conversion_errors():
    with pytest.raises(TypeError, match="argument 'x'"):
        qorvel.fit_best_and_not("ab", [0.0, 1.0])
    with pytest.raises(TypeError, match="argument 'y'"):
        qorvel.fit_best_and_not([[0], [1]], ["a", "b"])
    with pytest.raises(OverflowError):
        qorvel.fit_best_and_not([[0], [256]], [0.0, 1.0])
    with pytest.raises(OverflowError):
        qorvel.fit_best_and_not([[0], [1]], [0.0, 1.0], max_literals=-1)


def test_wide_input_single_literals():
    # 200000 features: the search must not grow with the number of features
    # in depth. Every later column ties with the last one, which is scored first.
    rng = np.random.default_rng(0)
    x = (rng.random((3, 200000)) < 0.5).astype(np.uint8)
    x[:, -1] = [1, 0, 1]
    got = qorvel.fit_best_and_not([r.tobytes() for r in x], [1.0, 0.0, 1.0], max_literals=1)
    assert got["literals"] == [(199999, False)] and got["xcombine"] == b"\x01\x00\x01"
