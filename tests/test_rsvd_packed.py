import numpy as np
import pytest

import qorvel as q
from ctrl_c import call_with_ctrl_c
from fixtures import pack_codes, structured_codes, write_plink


def reference(codes, sel):
    """Row statistics and the eigen-pairs of A^T A / varsum, in float64."""
    c = codes[:, sel]
    g = np.array([0.0, np.nan, 1.0, 2.0])[c]
    called = ~np.isnan(g)
    n_called = called.sum(1)
    with np.errstate(invalid="ignore", divide="ignore"):
        p = np.where(n_called > 0, np.nansum(g, 1) / (2 * n_called), 0.0)
    flip = p > 0.5
    maf = np.where(flip, 1 - p, p)
    gp = np.where(flip[:, None], 2 - g, g)
    a = np.where(called, gp - 2 * maf[:, None], 0.0)
    varsum = (2 * maf * (1 - maf))[n_called > 0].sum()
    w, v = np.linalg.eigh(a.T @ a / varsum)
    return w[::-1], v[:, ::-1], maf.astype(np.float32), flip


@pytest.fixture(scope="module")
def structured():
    rng = np.random.default_rng(7)
    n = 203
    codes = structured_codes(rng, 1500, n)
    return codes, pack_codes(codes), n, reference(codes, np.arange(n))


def check_against_reference(out, codes, sel, k=5, ref=None):
    eigvals, eigvecs, row_maf, row_flip = out
    w, v, maf, flip = ref if ref is not None else reference(codes, sel)
    assert eigvals.dtype == np.float32 and eigvecs.dtype == np.float32
    assert eigvals.shape == (k,) and eigvecs.shape == (len(sel), k) and eigvecs.flags.c_contiguous
    np.testing.assert_allclose(eigvals, w[:k], rtol=2e-3)
    cos = np.abs(np.sum(eigvecs * v[:, :k], axis=0)) / np.linalg.norm(eigvecs, axis=0)
    assert (cos >= 0.995).all(), cos
    np.testing.assert_array_equal(row_maf, maf)
    assert row_flip.dtype == np.bool_
    np.testing.assert_array_equal(row_flip, flip)


@pytest.mark.parametrize("power", [1, 2, 5])
def test_all_samples_match_numpy(structured, power):
    codes, packed, n, ref_all = structured
    out = q.rsvd_packed_subset(packed, n, 5, power=power)
    check_against_reference(out, codes, np.arange(n), ref=ref_all)


def test_range_finder_alone(structured):
    # power = 0: the Ritz values of the first sketch, never above the exact
    # eigenvalues, and the statistics still exact.
    codes, packed, n, ref_all = structured
    eigvals, eigvecs, row_maf, _ = q.rsvd_packed_subset(packed, n, 5, power=0)
    w, _, maf, _ = ref_all
    assert eigvecs.shape == (n, 5)
    assert (eigvals <= w[:5] * (1 + 1e-5)).all() and (eigvals > 0.3 * w[:5]).all()
    np.testing.assert_array_equal(row_maf, maf)


def test_shuffled_subset_with_repeated_index(structured):
    codes, packed, n, ref_all = structured
    rng = np.random.default_rng(3)
    sel = rng.permutation(n)[:120]
    sel = np.concatenate([sel, sel[:4]]).astype(np.int64)
    out = q.rsvd_packed_subset(packed, n, 5, sample_indices=sel, seed=11)
    check_against_reference(out, codes, sel)
    # One eigenvector row per occurrence: a repeated sample repeats its row.
    np.testing.assert_array_equal(out[1][120:], out[1][:4])


def cosines(got, want):
    return np.abs(np.sum(got * want, axis=0)) / np.linalg.norm(got, axis=0) / np.linalg.norm(want, axis=0)


def relative_gaps(w, k):
    """Distance of each of the first k eigenvalues to its neighbours, relative."""
    below = w[:k] - w[1:k + 1]
    above = np.r_[np.inf, w[:k - 1] - w[1:k]]
    return np.minimum(below, above) / w[:k]


@pytest.mark.parametrize("n_distinct, repeats, k", [(11, [3], 12), (23, [3, 7], 20)])
@pytest.mark.parametrize("power", [0, 5])
def test_repeated_samples_are_repeated_columns(structured, n_distinct, repeats, k, power):
    # A sketch as wide as the selection spans it whole, but a repeated sample
    # (and the centring) leaves it rank-deficient: the eigen-pairs are those
    # of the centred matrix with the repeated columns, the null directions
    # have eigenvalue 0.
    codes, packed, n, _ = structured
    distinct = np.random.default_rng(5).permutation(n)[:n_distinct]
    sel = np.concatenate([distinct, distinct[repeats]]).astype(np.int64)
    eigvals, eigvecs, _, _ = q.rsvd_packed_subset(packed, n, k, sample_indices=sel, power=power)
    w, v, _, _ = reference(codes, sel)
    rank = n_distinct - 1
    assert eigvals.shape == (k,) and np.isfinite(eigvecs).all()
    top = min(k, rank)
    np.testing.assert_allclose(eigvals[:top], w[:top], rtol=1e-3)
    np.testing.assert_allclose(eigvals[top:], 0, atol=1e-6 * w[0])
    ok = relative_gaps(w, top) >= 0.03
    assert (cosines(eigvecs[:, :top], v[:, :top])[ok] >= 0.99).all()
    np.testing.assert_array_equal(eigvecs[n_distinct:], eigvecs[repeats])


def three_populations(seed, n, m):
    codes = structured_codes(np.random.default_rng(seed), m, n, n_pops=3, p_missing=0.0)
    return codes, pack_codes(codes)


@pytest.mark.parametrize("tol", [1e-1, 1e-30], ids=["defaults", "every_iteration"])
def test_three_populations_every_component(tol):
    # Two strong axes, then a flat bulk, on 80 samples: all ten eigenvalues
    # within 2 % on every set, and the eigenvectors where the gaps allow. On
    # such a bulk a 20-column sketch stopped early at the default tolerance
    # leaves the eigenvalues 2-7 % low, and which sets pass depends on the
    # draw: hence many sets.
    worst_rel, worst_cos, resolved = (0.0, None), (1.0, None), 0
    for seed in range(20):
        codes, packed = three_populations(seed, 80, 300)
        eigvals, eigvecs, _, _ = q.rsvd_packed_subset(packed, 80, 10, tol=tol)
        w, v, _, _ = reference(codes, np.arange(80))
        rel = np.abs(eigvals / w[:10] - 1).max()
        worst_rel = max(worst_rel, (rel, seed), key=lambda t: t[0])
        ok = relative_gaps(w, 10) >= 0.03
        resolved += ok.sum()
        if ok.any():
            worst_cos = min(worst_cos, (cosines(eigvecs, v[:, :10])[ok].min(), seed), key=lambda t: t[0])
    assert worst_rel[0] <= 0.02, f"eigenvalues {worst_rel[0]:.1%} off on set {worst_rel[1]}"
    assert resolved >= 60
    assert worst_cos[0] >= 0.99, f"|cos| {worst_cos[0]:.3f} on set {worst_cos[1]}"


def test_three_populations_sketch_keeps_the_bulk():
    # 200 samples take the sketch: the shifted iterations must keep
    # converging to the bulk's leading directions, not to the spectrum's
    # bottom (Ritz values from below, within a few percent).
    codes, packed = three_populations(27, 200, 800)
    eigvals, eigvecs, _, _ = q.rsvd_packed_subset(packed, 200, 10, tol=1e-30)
    w, v, _, _ = reference(codes, np.arange(200))
    assert (eigvals <= w[:10] * (1 + 1e-5)).all()
    np.testing.assert_allclose(eigvals, w[:10], rtol=0.04)
    assert (cosines(eigvecs[:, :2], v[:, :2]) >= 0.999).all()


@pytest.fixture(scope="module")
def four_populations():
    # Three structure axes, then the flat bulk of a 3000-marker panel.
    codes = structured_codes(np.random.default_rng(41), 3000, 481, n_pops=4, p_missing=0.01)
    return codes, pack_codes(codes)


@pytest.mark.parametrize("n_sel,bulk_low", [(120, 1e-4), (121, 1e-4), (300, 1e-4), (480, 1e-4), (481, 0.10)])
def test_eigenvalues_around_the_exact_size(four_populations, n_sel, bulk_low):
    # Up to the size where the sketch becomes the faster computation, all
    # ten eigenvalues are exact, bulk included; one sample more takes the
    # sketch, whose structure axes stay exact and whose bulk comes out below
    # the exact values by no more than docs/13 says.
    codes, packed = four_populations
    sel = np.arange(n_sel, dtype=np.int64)
    eigvals, eigvecs, _, _ = q.rsvd_packed_subset(packed, codes.shape[1], 10, sample_indices=sel)
    w, v, _, _ = reference(codes, sel)
    np.testing.assert_allclose(eigvals[:3], w[:3], rtol=1e-4)
    rel = eigvals[3:] / w[3:10] - 1
    assert (rel <= 1e-4).all() and (rel >= -bulk_low).all(), rel
    ok = relative_gaps(w, 10) >= 0.03
    assert (cosines(eigvecs, v[:, :10])[ok] >= 0.999).all()



def test_sketch_error_per_power(four_populations):
    # One sample past the exact size, the sketch alone: eigenvalues are Ritz
    # values (never above the exact ones), the structure axes come out within
    # the bounds docs/13 gives for each power, the flat bulk after them
    # closes with every iteration run (tol far below any change) and 40 of
    # them reach the exact values. Power 0 is the range finder alone: a rough
    # sketch, only bounded from above.
    codes, packed = four_populations
    w, _, _, _ = reference(codes, np.arange(481))
    cases = [  # power, tol, largest error of axes 1-3, largest error of all ten
        (0, 1e-1, 1.0, 1.0),
        (1, 1e-1, 1e-3, 0.30),
        (2, 1e-1, 1e-4, 0.16),
        (5, 1e-1, 1e-4, 0.08),
        (3, 1e-30, 1e-4, 0.10),
        (5, 1e-30, 1e-4, 0.06),
        (10, 1e-30, 1e-4, 0.02),
        (20, 1e-30, 1e-4, 0.005),
        (40, 1e-30, 1e-4, 1e-4),
    ]
    bulk = {}
    for power, tol, axes_err, all_err in cases:
        eigvals = q.rsvd_packed_subset(packed, codes.shape[1], 10, power=power, tol=tol)[0]
        rel = eigvals / w[:10] - 1
        assert (rel <= 1e-5).all(), (power, tol, rel)
        assert (-rel[:3] <= axes_err).all() and (-rel <= all_err).all(), (power, tol, rel)
        if tol < 1e-3:
            bulk[power] = -rel.min()
    powers = sorted(bulk)
    assert all(bulk[b] <= bulk[a] + 1e-5 for a, b in zip(powers, powers[1:])), bulk

def test_layouts_are_read_in_logical_order(structured):
    codes, packed, n, ref_all = structured
    ref = q.rsvd_packed_subset(packed, n, 5)
    for layout in (np.asfortranarray(packed), packed[::-1][::-1], np.repeat(packed, 2, axis=0)[::2]):
        out = q.rsvd_packed_subset(layout, n, 5)
        np.testing.assert_allclose(out[0], ref[0], rtol=1e-5)
        np.testing.assert_array_equal(out[2], ref[2])
    # Fortran-ordered indices are one-dimensional and contiguous: accepted.
    sel = np.asfortranarray(np.arange(0, n, 2, dtype=np.int64))
    check_against_reference(q.rsvd_packed_subset(packed, n, 5, sample_indices=sel), codes, np.arange(0, n, 2))


@pytest.mark.parametrize("tile", ["0", "+64", "-5", "abc", ""])
def test_tile_width_does_not_change_results(structured, monkeypatch, tile):
    codes, packed, n, ref_all = structured
    ref = q.rsvd_packed_subset(packed, n, 5)
    monkeypatch.setenv("QORVEL_ADMX_RSVD_TILE", tile)
    out = q.rsvd_packed_subset(packed, n, 5)
    np.testing.assert_allclose(out[0], ref[0], rtol=1e-4)
    cos = np.abs(np.sum(out[1] * ref[1], axis=0))
    assert (cos > 0.9999).all()


def test_same_seed_same_result(structured):
    _, packed, n, _ = structured
    a = q.rsvd_packed_subset(packed, n, 3, seed=5, power=0)
    b = q.rsvd_packed_subset(packed, n, 3, seed=5, power=0)
    np.testing.assert_allclose(a[0], b[0], rtol=1e-6)


def test_degenerate_markers_and_small_sizes():
    codes = np.array([
        [1, 1, 1, 1, 1, 1],   # missing everywhere: maf 0, not flipped
        [3, 3, 1, 3, 3, 3],   # every call homozygous for the counted allele
        [0, 0, 0, 0, 0, 0],   # monomorphic
        [0, 2, 3, 0, 2, 2],
        [2, 0, 0, 3, 3, 1],
    ], dtype=np.uint8)
    packed = pack_codes(codes, padding="missing")
    # k above n_sel and above the number of markers: as many components as
    # the sketch can hold (here the 5 markers), and those are exact.
    eigvals, eigvecs, row_maf, row_flip = q.rsvd_packed_subset(packed, 6, 10)
    w, v, maf, flip = reference(codes, np.arange(6))
    np.testing.assert_array_equal(row_maf, maf)
    np.testing.assert_array_equal(row_flip, [False, True, False, False, False])
    assert row_maf[:3].tolist() == [0, 0, 0]
    assert eigvals.shape == (5,) and eigvecs.shape == (6, 5)
    np.testing.assert_allclose(eigvals[:2], w[:2], rtol=1e-4)
    # k above n_sel with more markers than samples: n_sel components.
    big = np.tile(codes, (4, 1))
    out = q.rsvd_packed_subset(pack_codes(big), 6, 50, sample_indices=np.array([0, 1, 3, 4], np.int64))
    assert out[0].shape == (4,) and out[1].shape == (4, 4)


# Selections whose centred matrix has low rank or none: one sample, one listed
# twice, two samples, identical samples, more components than the rank; the
# last three past the exact size, on the sketch.
DEGENERATE = {
    "one": ([2], 3),
    "one_twice": ([2, 2], 3),
    "two": ([2, 4], 3),
    "four_identical": ([1, 1, 1, 1], 3),
    "k_above_rank": ([0, 1, 2, 3], 10),
    "identical_sketch": ([2] * 500, 5),
    "rank2_sketch": ([0, 1, 2] * 170, 5),
    "rank5_k10_sketch": ([0, 1, 2, 3, 4, 5] * 90, 10),
}


@pytest.mark.parametrize("case", list(DEGENERATE))
def test_degenerate_selections_match_numpy_and_the_stream(case, tmp_path):
    """Null components get zero eigenvectors and the eigenvalue floor
    1e-12 / varsum; the others are NumPy's; both as admx_rsvd_stream_sample
    answers the same samples written as a PLINK set."""
    sel, k = DEGENERATE[case]
    sel = np.array(sel, np.int64)
    codes = np.random.default_rng(1).choice(np.array([0, 2, 3], np.uint8), size=(300, 6))
    eigvals, eigvecs, _, _ = q.rsvd_packed_subset(pack_codes(codes), 6, k, sample_indices=sel)
    w, v, maf, _ = reference(codes, sel)
    k_eff = min(k, len(sel))
    rank = int((w > 1e-9).sum())  # NumPy's: the distinct samples less one
    assert rank == len(np.unique(sel)) - 1
    assert eigvals.shape == (k_eff,) and eigvecs.shape == (len(sel), k_eff)
    np.testing.assert_allclose(eigvals[:rank], w[:rank], rtol=1e-4)
    assert (cosines(eigvecs[:, :rank], v[:, :rank]) > 0.9999).all()
    floor = np.float32(1e-12) / np.float32((2 * maf.astype(np.float64) * (1 - maf)).sum())
    np.testing.assert_allclose(eigvals[rank:], floor, rtol=1e-5)
    assert not eigvecs[:, rank:].any()
    write_plink(str(tmp_path / "set"), codes[:, sel])
    s_vals, s_vecs = q.admx_rsvd_stream_sample(str(tmp_path / "set"), k, maf=0.0, missing_rate=1.0)
    np.testing.assert_allclose(eigvals, s_vals, rtol=1e-5)
    assert (cosines(eigvecs[:, :rank], s_vecs[:, :rank]) > 0.9999).all()
    assert not s_vecs[:, rank:].any()


def test_argument_errors():
    p = pack_codes(np.array([[0, 2, 3]], np.uint8))
    cases = [
        ((p, 3, 0), {}, "k must be > 0"),
        ((p, 0, 1), {}, "n_samples must be > 0"),
        ((p, 3, 1), {"tol": 0.0}, "tol must be positive and finite"),
        ((p, 3, 1), {"tol": -1.0}, "tol must be positive and finite"),
        ((p, 3, 1), {"tol": float("nan")}, "tol must be positive and finite"),
        ((p, 3, 1), {"tol": float("inf")}, "tol must be positive and finite"),
        ((p, 3, 1), {"tol": 1e-50}, "tol must be positive and finite"),
        ((p, 5, 1), {}, "packed second dimension mismatch: got 1, expected 2"),
        ((np.zeros((0, 1), np.uint8), 3, 1), {}, "packed matrix has zero SNP rows"),
        ((p, 3, 1), {"sample_indices": np.array([0, -2], np.int64)}, "sample_indices[1] must be >= 0, got -2"),
        ((p, 3, 1), {"sample_indices": np.array([3], np.int64)}, "sample_indices[0] out of range: 3 >= 3"),
        ((p, 3, 1), {"sample_indices": np.zeros(0, np.int64)}, "sample_indices must not be empty"),
        # Nothing varies among the selected samples.
        ((p, 3, 1), {"sample_indices": np.array([0, 0], np.int64)}, "invalid scaling denominator in packed subset RSVD"),
        ((pack_codes(np.array([[0, 0, 1]], np.uint8)), 3, 1), {}, "invalid scaling denominator in packed subset RSVD"),
    ]
    for args, kwargs, msg in cases:
        with pytest.raises(RuntimeError) as e:
            q.rsvd_packed_subset(*args, **kwargs)
        assert str(e.value) == msg
    with pytest.raises(TypeError, match="The given array is not contiguous"):
        q.rsvd_packed_subset(p, 3, 1, sample_indices=np.arange(6, dtype=np.int64)[::2])
    with pytest.raises(OverflowError):
        q.rsvd_packed_subset(p, 3, -1)
    # The smallest float32 subnormal is a valid tolerance.
    assert q.rsvd_packed_subset(p, 3, 1, tol=1e-45)[0].shape == (1,)


def test_ctrl_c_raises_keyboard_interrupt():
    packed = np.random.default_rng(0).integers(0, 256, size=(40000, 100), dtype=np.uint8)
    with pytest.raises(KeyboardInterrupt, match=r"^Interrupted by user \(Ctrl\+C\)\.$"):
        call_with_ctrl_c(q.rsvd_packed_subset, packed, 400, 5, power=50, tol=1e-30)
