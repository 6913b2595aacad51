"""Streamed randomized SVD (admx_rsvd_stream, admx_rsvd_stream_sample) on
PLINK sets, VCF, HapMap and genotype matrices, checked against an exact
NumPy decomposition of the same filtered, oriented and centred rows."""
import gzip
import re

import numpy as np
import pytest

import qorvel as q
from fixtures import DOSAGE_OF_CODE, structured_codes, write_hapmap, write_plink
from gset_helpers import write_vcf, write_vcf_dosages

N = 160
BASES = np.array(list("ACGT"))


def acgt_sites(rng, m):
    pairs = [rng.choice(BASES, 2, replace=False) for _ in range(m)]
    return [("1", f"rs{i}", "0", str(100 * (i + 1)), a, b) for i, (a, b) in enumerate(pairs)]


def is_snp(a):
    return len(a.strip()) == 1 and a.strip().upper() in "ACGT"


def reference(values, sites, maf=0.02, miss=0.05, snps_only=True):
    """Kept rows, row frequencies and the exact SVD of the centred matrix of a
    dosage matrix (NaN, negative or >= 3 missing), by the stream rules:
    missing values filled with the called mean, rows turned to their minor
    allele and centred by twice its frequency."""
    x = np.asarray(values, dtype=np.float64)
    x = np.where((x >= 0) & (x < 3), x, np.nan)
    called = ~np.isnan(x)
    nc = called.sum(1)
    n = x.shape[1]
    with np.errstate(invalid="ignore", divide="ignore"):
        p = np.nansum(x, 1) / (2 * nc)
    f32 = lambda v: float(np.float32(v))
    keep = 1 - nc / n <= f32(miss)
    keep &= np.where(nc > 0, np.minimum(p, 1 - p) >= f32(maf), f32(maf) <= 0)
    if snps_only:
        keep &= np.array([is_snp(s[4]) and is_snp(s[5]) for s in sites])
    flip = np.nan_to_num(p) > 0.5
    xo = np.where(flip[:, None], 2 - x, x)[keep]
    mean = np.nansum(xo, 1) / np.maximum(nc[keep], 1)
    xo = np.where(np.isnan(xo), mean[:, None], xo)
    f = xo.mean(1) / 2
    a = xo - 2 * f[:, None]
    u, s, vt = np.linalg.svd(a, full_matrices=False)
    varsum = (2 * f * (1 - f)).sum()
    return dict(keep=keep, f=f, u=u, s2=s ** 2, v=vt.T, varsum=varsum)


def cosines(got, want):
    return np.abs(np.sum(got * want, axis=0)) / np.linalg.norm(got, axis=0) / np.linalg.norm(want, axis=0)


@pytest.fixture(scope="module")
def plink_set(tmp_path_factory):
    """A structured set whose rows exercise every filter: heavy missingness
    (rows 0-9), minor-allele frequency below 0.02 (rows 10-19), alleles that
    are not single bases (rows 20-29); many rows count the major allele."""
    rng = np.random.default_rng(21)
    m = 1200
    codes = structured_codes(rng, m, N, p_missing=0.005)
    codes[:10][rng.random((10, N)) < 0.2] = 1
    codes[10:20] = 0
    codes[10:20, 0] = 2
    sites = acgt_sites(rng, m)
    for i, (a, b) in zip(range(20, 30), [("AT", "G"), ("N", "A"), ("A", "0"), ("-", "C"), ("A", "AT")] * 2):
        sites[i] = sites[i][:4] + (a, b)
    prefix = str(tmp_path_factory.mktemp("rsvd") / "set")
    write_plink(prefix, codes, sites=sites)
    values = DOSAGE_OF_CODE[codes]
    return dict(prefix=prefix, codes=codes, sites=sites, values=values, ref=reference(values, sites))


BACKENDS = {"packed": ({}, {}), "stream": ({"QORVEL_RSVD_BED_PACKED": "0"}, {}),
            "stream windowed": ({"QORVEL_RSVD_BED_PACKED": "off"}, {"mmap_window_mb": 1})}


@pytest.mark.parametrize("backend", BACKENDS)
def test_plink_set_matches_numpy(plink_set, monkeypatch, backend):
    env, kwargs = BACKENDS[backend]
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    ref = plink_set["ref"]
    m = int(ref["keep"].sum())
    assert m == 1200 - 30
    ev, vec = q.admx_rsvd_stream_sample(plink_set["prefix"], 5, **kwargs)
    assert ev.dtype == np.float32 and vec.dtype == np.float32 and vec.flags.c_contiguous
    assert ev.shape == (5,) and vec.shape == (N, 5)
    np.testing.assert_allclose(ev, ref["s2"][:5] / ref["varsum"], rtol=2e-3)
    assert (cosines(vec, ref["v"][:, :5]) >= 0.995).all()
    ev, vec = q.admx_rsvd_stream(plink_set["prefix"] + ".bed", 5, **kwargs)
    assert ev.shape == (5,) and vec.shape == (m, 5) and vec.flags.c_contiguous
    np.testing.assert_allclose(ev, ref["s2"][:5], rtol=2e-3)
    assert (cosines(vec, ref["u"][:, :5]) >= 0.995).all()


def test_stream_and_packed_backends_agree(plink_set, monkeypatch):
    prefix = plink_set["prefix"]
    packed = q.admx_rsvd_stream(prefix, 4, power=2)
    packed_s = q.admx_rsvd_stream_sample(prefix, 4, power=2)
    monkeypatch.setenv("QORVEL_RSVD_BED_PACKED", "0")
    stream = q.admx_rsvd_stream(prefix, 4, power=2)
    stream_s = q.admx_rsvd_stream_sample(prefix, 4, power=2)
    # The same rows, in the same order, and the same eigen-pairs.
    assert packed[1].shape == stream[1].shape
    np.testing.assert_allclose(packed[0], stream[0], rtol=1e-4)
    np.testing.assert_allclose(packed_s[0], stream_s[0], rtol=1e-4)
    assert (cosines(packed[1], stream[1]) > 0.9999).all()
    assert (cosines(packed_s[1], stream_s[1]) > 0.9999).all()
    # The same seed gives the same numbers.
    np.testing.assert_array_equal(q.admx_rsvd_stream(prefix, 4, power=2)[0], stream[0])


@pytest.fixture(scope="module")
def formats(tmp_path_factory):
    """One genotype set written as PLINK, VCF (plain and gzip), HapMap and a
    text matrix with its sample IDs and .bim."""
    d = tmp_path_factory.mktemp("formats")
    rng = np.random.default_rng(5)
    m, n = 300, 60
    codes = structured_codes(rng, m, n, n_pops=3, p_missing=0.01)
    sites = acgt_sites(rng, m)
    ids = [f"i{j}" for j in range(n)]
    write_plink(d / "set", codes, sites=sites, sample_ids=ids)
    dos = DOSAGE_OF_CODE[codes]
    vsites = [(c, p, a, b) for c, _, _, p, a, b in sites]
    write_vcf_dosages(d / "set.vcf", ids, vsites, dos)
    write_vcf_dosages(d / "set.VCF.GZ", ids, vsites, dos)
    write_hapmap(d / "set.hmp", codes, sites, ids)
    (d / "mat.txt").write_text("\n".join(" ".join("NA" if np.isnan(v) else f"{v:g}" for v in r) for r in dos) + "\n")
    (d / "mat.id").write_text("\n".join(ids) + "\n")
    (d / "mat.bim").write_text("".join("\t".join(s) + "\n" for s in sites))
    return dict(dir=d, codes=codes, sites=sites, ref=reference(dos, sites))


def test_vcf_hapmap_and_matrix_give_the_plink_result(formats, monkeypatch):
    d = formats["dir"]
    monkeypatch.setenv("QORVEL_RSVD_BED_PACKED", "0")
    want = q.admx_rsvd_stream_sample(str(d / "set"), 2)
    want_snp = q.admx_rsvd_stream(str(d / "set"), 2, power=1)
    np.testing.assert_allclose(want[0], formats["ref"]["s2"][:2] / formats["ref"]["varsum"], rtol=2e-3)
    for name in ("set.vcf", "set.VCF.GZ", "set.hmp", "mat.txt"):
        got = q.admx_rsvd_stream_sample(str(d / name), 2)
        np.testing.assert_allclose(got[0], want[0], rtol=1e-6, err_msg=name)
        np.testing.assert_allclose(got[1], want[1], atol=1e-6, err_msg=name)
        got = q.admx_rsvd_stream(str(d / name), 2, power=1)
        np.testing.assert_allclose(got[0], want_snp[0], rtol=1e-6, err_msg=name)


def test_matrix_dosages_and_missing_values(tmp_path):
    # Stored dosages are used as they are; negative values and NaN are
    # missing (a value that is no dosage is refused: test_txt_chunk_reader).
    # m <= 20 rows make the sketch exact.
    rng = np.random.default_rng(8)
    m, n = 12, 40
    x = rng.choice(np.array([0.0, 0.5, 1.0], np.float32), size=(m, n))
    x[rng.random((m, n)) < 0.05] = 1.7
    x[0, :4] = [-9.0, -1.0, np.nan, -np.nan]
    x[1, :2] = [-0.0, 2.0]
    np.save(tmp_path / "g.npy", x)
    (tmp_path / "g.id").write_text("".join(f"s{j}\n" for j in range(n)))
    ref = reference(x, [None] * m, maf=0.0, miss=0.2, snps_only=False)
    # Without a site table the sites are placeholders "N": no SNP passes.
    with pytest.raises(RuntimeError, match="^no SNPs passed filtering in streaming RSVD$"):
        q.admx_rsvd_stream(str(tmp_path / "g.npy"), 3, maf=0.0, missing_rate=0.2)
    ev, vec = q.admx_rsvd_stream(str(tmp_path / "g.npy"), 3, maf=0.0, missing_rate=0.2, snps_only=False)
    np.testing.assert_allclose(ev, ref["s2"][:3], rtol=1e-4)
    assert (cosines(vec, ref["u"][:, :3]) > 0.9999).all()
    ev, vec = q.admx_rsvd_stream_sample(str(tmp_path / "g.npy"), 3, maf=0.0, missing_rate=0.2, snps_only=False)
    np.testing.assert_allclose(ev, ref["s2"][:3] / ref["varsum"], rtol=1e-4)


@pytest.mark.parametrize("backend", ["1", "0"])
def test_small_shapes_and_iteration_counts(tmp_path, monkeypatch, backend):
    monkeypatch.setenv("QORVEL_RSVD_BED_PACKED", backend)
    rng = np.random.default_rng(2)
    codes = structured_codes(rng, 6, 30, n_pops=2, p_missing=0.0)
    codes[5] = 1  # missing everywhere: kept only with missing_rate 1 and maf 0
    sites = acgt_sites(rng, 6)
    write_plink(tmp_path / "s", codes, sites=sites)
    p = str(tmp_path / "s")
    ref = reference(DOSAGE_OF_CODE[codes], sites, maf=0.0, miss=1.0)
    assert ref["keep"].all()
    # k above the retained rows: k' = m = kp, and the sketch is exact.
    for power in (0, 1, 3):
        ev, vec = q.admx_rsvd_stream(p, 10, maf=0.0, missing_rate=1.0, power=power)
        assert ev.shape == (6,) and vec.shape == (6, 6)
        np.testing.assert_allclose(ev[:5], ref["s2"][:5], rtol=1e-4)
        assert np.abs(vec[5, :5]).max() < 1e-5  # the all-missing row adds nothing
        ev, vec = q.admx_rsvd_stream_sample(p, 10, maf=0.0, missing_rate=1.0, power=power)
        assert ev.shape == (6,) and vec.shape == (30, 6)
        np.testing.assert_allclose(ev[:5], ref["s2"][:5] / ref["varsum"], rtol=1e-4)
    # The default missing rate drops the all-missing row.
    assert q.admx_rsvd_stream(p, 10, maf=0.0)[1].shape == (5, 5)


def test_fewer_samples_than_the_sketch(tmp_path, monkeypatch):
    # n = 8 samples and kp = 20 columns: rank-deficient Gram matrices end
    # neither call in a division by zero, and the leading pairs stay exact.
    rng = np.random.default_rng(3)
    codes = structured_codes(rng, 200, 8, n_pops=2, p_missing=0.0)
    sites = acgt_sites(rng, 200)
    write_plink(tmp_path / "s", codes, sites=sites)
    ref = reference(DOSAGE_OF_CODE[codes], sites, maf=0.0, miss=1.0)
    for backend in ("1", "0"):
        monkeypatch.setenv("QORVEL_RSVD_BED_PACKED", backend)
        ev, vec = q.admx_rsvd_stream_sample(str(tmp_path / "s"), 3, maf=0.0, missing_rate=1.0)
        assert np.isfinite(ev).all() and np.isfinite(vec).all()
        np.testing.assert_allclose(ev, ref["s2"][:3] / ref["varsum"], rtol=1e-3)
        ev, vec = q.admx_rsvd_stream(str(tmp_path / "s"), 3, maf=0.0, missing_rate=1.0)
        assert np.isfinite(ev).all() and np.isfinite(vec).all()
        np.testing.assert_allclose(ev, ref["s2"][:3], rtol=1e-3)


def test_argument_errors(plink_set):
    p = plink_set["prefix"]
    # The two thresholds are ValueError, as on every road that filters sites.
    cases = [
        (dict(k=0, maf=0.7), RuntimeError, "k must be > 0"),
        (dict(maf=0.7, missing_rate=2.0), ValueError, "maf must be within [0, 0.5]"),
        (dict(maf=-0.1), ValueError, "maf must be within [0, 0.5]"),
        (dict(maf=0.5000001), ValueError, "maf must be within [0, 0.5]"),
        (dict(maf=float("nan")), ValueError, "maf must be within [0, 0.5]"),
        (dict(missing_rate=1.01, tol=0.0), ValueError, "missing_rate must be within [0, 1]"),
        (dict(missing_rate=float("nan")), ValueError, "missing_rate must be within [0, 1]"),
        (dict(tol=0.0), RuntimeError, "tol must be positive and finite"),
        (dict(tol=-1.0), RuntimeError, "tol must be positive and finite"),
        (dict(tol=float("inf")), RuntimeError, "tol must be positive and finite"),
        (dict(tol=float("nan")), RuntimeError, "tol must be positive and finite"),
        (dict(tol=1e-50), RuntimeError, "tol must be positive and finite"),
    ]
    for fn in (q.admx_rsvd_stream, q.admx_rsvd_stream_sample):
        for kw, exc, msg in cases:
            kw = {"k": 2, **kw}
            with pytest.raises(exc) as e:
                fn(p, kw.pop("k"), power=0, **kw)
            assert str(e.value) == msg, (fn, kw)
    # Limits that pass: a subnormal tolerance, missing_rate 0 (rows 10-29 have
    # no missing call).
    assert q.admx_rsvd_stream(p, 2, power=0, tol=1e-45, missing_rate=0.0)[0].shape == (2,)
    with pytest.raises(OverflowError):
        q.admx_rsvd_stream(p, -1)
    with pytest.raises(TypeError):
        q.admx_rsvd_stream(p, 2, delimiter=3)
    with pytest.raises(ValueError, match="embedded null byte"):
        q.admx_rsvd_stream(p + "\0", 2)


def test_varsum_must_be_positive(tmp_path, monkeypatch):
    codes = np.zeros((4, 10), np.uint8)
    codes[1] = 3
    write_plink(tmp_path / "mono", codes)
    for backend in ("1", "0"):
        monkeypatch.setenv("QORVEL_RSVD_BED_PACKED", backend)
        with pytest.raises(RuntimeError, match=r"^invalid scaling denominator in streaming RSVD \(varsum <= 0\)$"):
            q.admx_rsvd_stream_sample(str(tmp_path / "mono"), 2, maf=0.0)


def test_input_errors(tmp_path, monkeypatch):
    rng = np.random.default_rng(1)
    codes = rng.integers(0, 4, size=(5, 9)).astype(np.uint8)

    def plink(name, **kw):
        write_plink(tmp_path / name, codes, **kw)
        return str(tmp_path / name)

    short = plink("short")
    with open(short + ".bed", "r+b") as f:
        f.truncate(3 + 5 * 3 - 1)
    tiny = plink("tiny")
    with open(tiny + ".bed", "r+b") as f:
        f.truncate(2)
    nofam = plink("nofam")
    open(nofam + ".fam", "w").close()
    packed_cases = [
        (short, re.escape(f"{short}.bed: BED payload size mismatch: file=17, expected=18")),
        (plink("magic", magic=b"\x6c\x1b\x00"), "magic.bed: Only SNP-major BED supported$"),
        (tiny, "tiny.bed: failed to fill whole buffer$"),
        (nofam, "^no samples found in PLINK input$"),
    ]
    for path, pattern in packed_cases:
        with pytest.raises(RuntimeError, match=pattern):
            q.admx_rsvd_stream(path, 2, maf=0.0, missing_rate=1.0)
    # The stream backend meets the same files through the PLINK reader.
    monkeypatch.setenv("QORVEL_RSVD_BED_PACKED", "no")
    with pytest.raises(RuntimeError, match="Only SNP-major BED supported"):
        q.admx_rsvd_stream(str(tmp_path / "magic"), 2)
    # A VCF line with a missing sample column, and a damaged gzip VCF.
    write_vcf(tmp_path / "s.vcf", ["a", "b", "c", "d"],
              [("1", 10, "A", "G", ["0/1", "1/1", "0/0", "0/1"]), ("1", 20, "A", "G", ["0/1", "1/1", "0/0"])])
    with pytest.raises(RuntimeError, match=re.escape(f"{tmp_path / 's.vcf'}:4: expected 4 sample columns, found 3")):
        q.admx_rsvd_stream(str(tmp_path / "s.vcf"), 1, maf=0.0)
    lines = "##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\ta\tb\n" + \
        "".join(f"1\t{i}\t.\tA\tG\t.\t.\t.\tGT\t0/1\t1/1\n" for i in range(1, 4000))
    data = gzip.compress(lines.encode())
    (tmp_path / "cut.vcf.gz").write_bytes(data[: len(data) // 2])
    with pytest.raises(RuntimeError, match="cut.vcf.gz"):
        q.admx_rsvd_stream(str(tmp_path / "cut.vcf.gz"), 1, maf=0.0)


@pytest.mark.parametrize("packed_switch,mode", [(None, "packed_mmap"), ("", "packed_mmap"), ("maybe", "packed_mmap"),
                                               ("Off", "stream"), (" no ", "stream")])
def test_backend_switch_and_plink_prefix(tmp_path, monkeypatch, capfd, packed_switch, mode):
    rng = np.random.default_rng(4)
    codes = structured_codes(rng, 30, 12, n_pops=2)
    write_plink(tmp_path / "data", codes, sites=acgt_sites(rng, 30))
    monkeypatch.setenv("QV_RSVD_RSS_DEBUG", "1")
    if packed_switch is None:
        monkeypatch.delenv("QORVEL_RSVD_BED_PACKED", raising=False)
    else:
        monkeypatch.setenv("QORVEL_RSVD_BED_PACKED", packed_switch)
    # Any case of the extension names the prefix.
    q.admx_rsvd_stream(str(tmp_path / "data.BED"), 2, maf=0.0, missing_rate=1.0, power=0)
    assert f" mode={mode} n_samples=12 " in capfd.readouterr().err
    q.admx_rsvd_stream(str(tmp_path / "data.Fam"), 2, maf=0.0, missing_rate=1.0, power=0)
    assert f" mode={mode} n_samples=12 " in capfd.readouterr().err
    # Without the .bim the path goes to the matrix reader.
    (tmp_path / "data.bim").unlink()
    with pytest.raises(RuntimeError) as e:
        q.admx_rsvd_stream(str(tmp_path / "data.bed"), 2)
    assert "BIM" not in str(e.value) and "BED" not in str(e.value)


def stages(err):
    return [line.split()[1] for line in err.splitlines() if line.startswith("[RSVD-DEBUG] ")]


def test_stage_log(plink_set, monkeypatch, capfd):
    p = plink_set["prefix"]
    capfd.readouterr()
    q.admx_rsvd_stream_sample(p, 3, power=1)
    assert capfd.readouterr().err == ""
    monkeypatch.setenv("QV_RSVD_RSS_DEBUG", "1")
    q.admx_rsvd_stream_sample(p, 3, power=1)
    err = capfd.readouterr().err
    assert stages(err) == ["packed_backend/mmap_ready", "packed_backend/filter_done", "stream_sample/backend_ready",
                           "stream_sample/omega_ready", "stream_sample/y_ready", "stream_sample/q_ready",
                           "stream_sample/g_small_ready", "stream_sample/final_ready"]
    m = int(plink_set["ref"]["keep"].sum())
    varsum = plink_set["ref"]["varsum"]
    line = next(l for l in err.splitlines() if "backend_ready" in l)
    mant, exp = re.search(r" varsum=(\d\.\d{6})e(-?[1-9]\d*|0) ", line).groups()
    assert float(f"{mant}e{exp}") == pytest.approx(varsum, rel=1e-5)
    assert re.fullmatch(rf"\[RSVD-DEBUG\] stream_sample/backend_ready rss=(\d+\.\d (KiB|MiB)|\d+\.\d\d GiB) rss_kind=peak "
                        rf"mode=packed_mmap n_samples={N} n_snps={m} kp=20 row_freq=4\.6 KiB varsum=\S+ "
                        rf"total_sites=1200 active_row_idx=9\.1 KiB", line)
    assert f"filter_done" in err and f" active_rows={m} dropped=30 row_freq=4.6 KiB row_flip=1.1 KiB\n" in err
    assert f" omega_shape=({m}, 20) omega=91.4 KiB\n" in err
    assert f" eigvals=12 B eigvecs_shape=({N}, 3) eigvecs=1.9 KiB\n" in err
    monkeypatch.setenv("QORVEL_RSVD_BED_PACKED", "0")
    q.admx_rsvd_stream(p, 3, power=1)
    assert stages(capfd.readouterr().err) == ["stream/backend_ready", "stream/omega_ready", "stream/y_ready",
                                              "stream/q_ready", "stream/final_ready"]


@pytest.mark.parametrize("rsvd,pca,on", [("1", None, True), ("yes", None, True), ("maybe", None, True),
                                         ("n", None, True), ("0", None, False), (" OFF ", None, False),
                                         ("false", None, False), ("", None, False), ("no", "1", True),
                                         (None, "on", True), (None, "", False)])
def test_stage_log_switches(tmp_path, monkeypatch, capfd, rsvd, pca, on):
    codes = structured_codes(np.random.default_rng(0), 25, 10, n_pops=2)
    write_plink(tmp_path / "s", codes)
    for name, value in (("QV_RSVD_RSS_DEBUG", rsvd), ("QV_PCA_RSS_DEBUG", pca)):
        if value is None:
            monkeypatch.delenv(name, raising=False)
        else:
            monkeypatch.setenv(name, value)
    capfd.readouterr()
    q.admx_rsvd_stream(str(tmp_path / "s"), 1, maf=0.0, missing_rate=1.0, power=0)
    assert ("[RSVD-DEBUG] stream/final_ready" in capfd.readouterr().err) == on
