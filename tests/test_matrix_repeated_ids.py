"""A text, NPY or BIN matrix whose sample sidecar repeats an ID (a .fam of
family data gives one IID under other FIDs) is read with every sample, in
order, as a PLINK set is: sample_indices reach each sample, and an ID
selects a sample only when no other sample has it."""
import numpy as np
import pytest

import qorvel
from fixtures import read_bin01, write_bin01

# S2 on two lines, S7 on three; S1, S3 and S4 once each.
FAM = [("F1", "S1"), ("F1", "S2"), ("F2", "S3"), ("F6", "S2"), ("F3", "S4"), ("F4", "S7"), ("F5", "S7"),
       ("F8", "S7")]
IIDS = [i for _, i in FAM]
M = 12


def genotypes():
    """0/1 dosages (M, n): every row varies, and the samples that share an ID
    differ in their calls, so taking the wrong one shows. No row counts its
    allele above frequency 0.5 in any selection, so no road turns it."""
    rng = np.random.default_rng(29)
    g = rng.integers(0, 2, size=(M, len(IIDS))).astype(np.float32)
    g[:, 3] = 1 - g[:, 1]
    g[:, 6] = 1 - g[:, 5]
    g[:, 7] = 0
    g[:, 0] = 1 - g[:, 2]   # every row holds a 0 and a 1
    return g


def write_matrix(folder, kind, sidecar):
    """(path, sidecar path, dosages) of a matrix `m` of `kind` with `sidecar`."""
    g = genotypes()
    if kind == "text":
        path = folder / "m.txt"
        path.write_text("".join(" ".join(str(int(v)) for v in row) + "\n" for row in g))
    elif kind == "NPY":
        path = folder / "m.npy"
        np.save(path, g)
    else:
        path = folder / "m.bin"
        write_bin01(path, g.astype(np.uint8))
    side = folder / f"m{sidecar}"
    lines = [f"{f} {i} 0 0 1 -9" for f, i in FAM] if sidecar == ".fam" else IIDS
    side.write_text("\n".join(lines) + "\n")
    return str(path), str(side), g


KINDS = ["text", "NPY", "BIN"]
SIDECARS = [".id", ".bin.id", ".fam"]
CASES = [(k, s) for k in KINDS for s in SIDECARS]
SELECTS = "select one by its position in sample_indices"


@pytest.fixture(params=CASES, ids=[f"{k}{s}" for k, s in CASES])
def matrix(request, tmp_path):
    return write_matrix(tmp_path, *request.param)


def read_all(path, rows=M, **sel):
    r = qorvel.TxtChunkReader(path, fill_missing=False, **sel)
    g, sites = r.next_chunk(rows)
    assert r.next_chunk(rows) is None and len(sites) == rows
    return r.sample_ids, g


def test_reader_reads_every_sample(matrix):
    path, side, g = matrix
    ids, got = read_all(path)
    assert ids == IIDS
    np.testing.assert_array_equal(got, g)
    # Positions reach each sample of a shared ID.
    for idx in ([3, 1, 7, 6, 5], [6, 0]):
        ids, got = read_all(path, sample_indices=idx)
        assert ids == [IIDS[i] for i in idx]
        np.testing.assert_array_equal(got, g[:, idx])
    # An ID several samples have is refused, naming the sidecar.
    for ask, shared, count in [(["S1", "S2"], "S2", 2), (["S7"], "S7", 3)]:
        with pytest.raises(RuntimeError) as e:
            qorvel.TxtChunkReader(path, sample_ids=ask)
        assert str(e.value) == f"sample id '{shared}' names {count} samples of {side}: {SELECTS}"
    # IDs that appear once select as before, in the order asked.
    ids, got = read_all(path, sample_ids=["S4", "S1", "S3"])
    assert ids == ["S4", "S1", "S3"]
    np.testing.assert_array_equal(got, g[:, [4, 0, 2]])
    assert len(qorvel.load_site_info(path)) == M


def prepared(path, out, **sel):
    """(IDs of the .bin.id, DOM rows) of preparation in mode mbin: rows DOM,
    REC, HET per site; a 0/1 dosage is its DOM bit."""
    qorvel.tulvane_prepare_input_bin(path, str(out), mode="mbin", threads=2, **sel)
    _, _, bits = read_bin01(out)
    return (out.parent / (out.stem + ".bin.id")).read_text().split(), bits[0::3]


def test_preparation_reads_every_sample(matrix, tmp_path):
    path, side, g = matrix
    # Whole, every sample is written under its ID, repeats included.
    ids, dom = prepared(path, tmp_path / "all.bin")
    assert ids == IIDS
    np.testing.assert_array_equal(dom, g)
    for k, idx in enumerate(([3, 0], [1, 5], [6, 2, 4], [7])):
        ids, dom = prepared(path, tmp_path / f"p{k}.bin", sample_indices=idx)
        assert ids == [IIDS[i] for i in idx]
        np.testing.assert_array_equal(dom, g[:, idx])
    out = tmp_path / "sub" / "p.bin"
    with pytest.raises(RuntimeError) as e:
        prepared(path, out, sample_ids=["S3", "S2"])
    assert str(e.value) == f"sample id 'S2' names 2 samples of {side}: {SELECTS}"
    assert not out.parent.exists()
    ids, dom = prepared(path, out, sample_ids=["S4", "S1"])
    assert ids == ["S4", "S1"]
    np.testing.assert_array_equal(dom, g[:, [4, 0]])


@pytest.mark.parametrize("kind", KINDS)
def test_streamed_svd_reads_every_sample(tmp_path, kind):
    # Twelve sites: the sketch spans every row, so the leading eigenvalue is
    # exact up to float32.
    path, _, g = write_matrix(tmp_path, kind, ".fam")
    p = g.mean(axis=1, dtype=np.float64) / 2
    a = g - 2 * p[:, None]
    s = np.linalg.svd(a, compute_uv=False)
    vals, _ = qorvel.admx_rsvd_stream(path, 1, snps_only=False, maf=0.0)
    np.testing.assert_allclose(vals, s[:1] ** 2, rtol=1e-4)
    vals, vecs = qorvel.admx_rsvd_stream_sample(path, 1, snps_only=False, maf=0.0)
    w, v = np.linalg.eigh(a.T @ a / np.sum(2 * p * (1 - p)))
    np.testing.assert_allclose(vals, w[-1:], rtol=1e-4)
    assert vecs.shape == (len(IIDS), 1)
    assert abs(float(vecs[:, 0] @ v[:, -1])) == pytest.approx(1, abs=1e-4)


def test_rule_search_reads_a_bin_whose_sidecar_repeats_an_id(tmp_path):
    path, _, g = write_matrix(tmp_path, "BIN", ".bin.id")
    y = np.sin(np.arange(len(IIDS)) + 1.0) * 3
    # One pick per rule: the best |r| of a single row against y.
    [(_, n, score, picked)] = qorvel.tulvane_scan_groups_bin(path, y, [[("N", 1, M)]], max_pick=1)
    r = np.array([abs(np.corrcoef(row, y)[0, 1]) for row in g.astype(np.float64)])
    assert n == M and len(picked) == 1
    assert score == pytest.approx(r.max(), rel=1e-9) and r[picked[0]] == pytest.approx(r.max(), rel=1e-9)


def test_a_bootstrap_subset_reads_back(tmp_path):
    # A resample of a prepared file repeats samples on purpose; the subset
    # and its .bin.id are read back whole, and a repeated ID still selects
    # nothing.
    path, _, g = write_matrix(tmp_path, "text", ".fam")
    src = tmp_path / "p.bin"
    prepared(path, src)
    idx = [1, 0, 1, 5, 5, 7]
    out = tmp_path / "boot" / "b.bin"
    qorvel.tulvane_subset_bin_samples(str(src), str(out), idx)
    ids, got = read_all(str(out), M * 3)
    assert ids == [IIDS[i] for i in idx]
    np.testing.assert_array_equal(got[0::3], g[:, idx])
    ids, got = read_all(str(out), M * 3, sample_indices=[2, 0])
    np.testing.assert_array_equal(got[0::3], g[:, [1, 1]])
    with pytest.raises(RuntimeError) as e:
        qorvel.TxtChunkReader(str(out), sample_ids=["S1", "S7"])
    assert str(e.value) == f"sample id 'S7' names 3 samples of {tmp_path / 'boot' / 'b.bin.id'}: {SELECTS}"
