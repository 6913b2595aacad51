"""Evaluation of one AND-rule of a bit-matrix file, against NumPy formulas."""
import numpy as np
import pytest

import qorvel
from fixtures import write_bin01
from test_beam import abs_corr, mcc


@pytest.fixture
def bin70(tmp_path):
    rng = np.random.default_rng(11)
    x = (rng.random((12, 70)) < 0.7).astype(np.uint8)
    return write_bin01(tmp_path / "x.bin", x), x, rng


@pytest.mark.parametrize("rule", [[0], [3, 1], [5, 5], [11, 2, 7], [2, 7, 11]])
def test_scores_and_mask_match_numpy(bin70, rule):
    path, x, rng = bin70
    m = np.logical_and.reduce(x[rule].astype(bool))
    yc = rng.normal(size=70) + m
    score, covered, mask = qorvel.tulvane_eval_rule_bin(path, yc, rule)
    assert score == pytest.approx(abs_corr(yc, m), abs=1e-12)
    assert covered == int(m.sum()) and mask == m.astype(np.uint8).tobytes()
    yb = (rng.random(73) < 0.5).astype(float)  # longer than n_samples: extra values unused
    score, covered, mask = qorvel.tulvane_eval_rule_bin(path, yb, rule, " Binary ")
    assert score == pytest.approx(mcc(yb[:70], m), abs=1e-12)
    assert covered == int(m.sum()) and mask == m.astype(np.uint8).tobytes()


def test_strided_y_and_response_forms(bin70):
    path, x, rng = bin70
    y = rng.normal(size=140)[::2]
    ref = qorvel.tulvane_eval_rule_bin(path, np.ascontiguousarray(y), [4])
    assert qorvel.tulvane_eval_rule_bin(path, y, [4], "cont") == ref
    yb = (y > 0).astype(float)
    assert qorvel.tulvane_eval_rule_bin(path, yb, [4], "B")[0] == pytest.approx(mcc(yb, x[4].astype(bool)))
    # [5, 5] and [5] are the same rule.
    assert qorvel.tulvane_eval_rule_bin(path, y, [5, 5]) == qorvel.tulvane_eval_rule_bin(path, y, [5])


def test_empty_rule_reads_nothing(tmp_path):
    missing = str(tmp_path / "none.bin")
    assert qorvel.tulvane_eval_rule_bin(missing, np.array([np.nan]), [], "binary") == (-np.inf, 0, b"")
    with pytest.raises(ValueError, match="^response must be 'binary' or 'continuous'$"):
        qorvel.tulvane_eval_rule_bin(missing, np.zeros(1), [], "x")


def test_mask_of_ten_samples(tmp_path):
    x = np.array([[1, 0, 1, 1, 0, 1, 1, 1, 0, 1], [1, 1, 1, 0, 0, 1, 1, 0, 1, 1]], np.uint8)
    path = write_bin01(tmp_path / "t.bin", x)
    _, covered, mask = qorvel.tulvane_eval_rule_bin(path, np.arange(10.0), [0, 1])
    assert len(mask) == 10 and covered == mask.count(1) == 5


@pytest.mark.parametrize("y,rule,response,exc,msg", [
    (np.array([0, 1, 0, 2.0] + [0] * 66), [0], "binary", ValueError,
     r"^binary response requires y in \{0,1\}; got y\[3\]=2$"),
    (np.array([0, np.nan] + [0] * 68), [0], "binary", ValueError,
     r"^binary y contains non-finite value at index 1$"),
    (np.r_[np.zeros(70), np.nan], [0], "continuous", ValueError,
     r"^continuous y contains non-finite value at index 70$"),
    (np.zeros(69), [0], "continuous", ValueError,
     r"^tulvane_eval_rule_bin: y length=69 smaller than n_samples=70$"),
    (np.zeros(70), [1, 12], "continuous", RuntimeError,
     r"^tulvane::load_bin01_selected_rows_as_u64_words: row index out of range: 12 \(n_rows=12\)$"),
])
def test_errors(bin70, y, rule, response, exc, msg):
    path, _, _ = bin70
    with pytest.raises(exc, match=msg):
        qorvel.tulvane_eval_rule_bin(path, y, rule, response)


def test_file_errors(tmp_path):
    with pytest.raises(RuntimeError, match=r"^tulvane::load_bin01_selected_rows_as_u64_words: failed to read "):
        qorvel.tulvane_eval_rule_bin(str(tmp_path / "none.bin"), np.zeros(3), [0])
    short = write_bin01(tmp_path / "s.bin", np.zeros((3, 10)), extra=b"")
    with open(short, "r+b") as f:
        f.truncate(37)
    with pytest.raises(RuntimeError, match=r"BIN payload truncated \(have 37, need at least 38\)"):
        qorvel.tulvane_eval_rule_bin(short, np.zeros(10), [0])
    with pytest.raises(OverflowError):
        qorvel.tulvane_eval_rule_bin(short, np.zeros(10), [-1])
    with pytest.raises(TypeError):
        qorvel.tulvane_eval_rule_bin(short, np.zeros(10, np.float32), [0])
