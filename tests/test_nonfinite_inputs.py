"""Phenotypes and covariates that are not finite: every scan, null fit and
prediction that takes them refuses them (ValueError naming the argument and
how many values are bad) before anything is computed or any file is created."""
import os

import numpy as np
import pytest

import qorvel
from fixtures import pack_codes, random_codes, reference_row_stats, write_plink

N, M = 24, 8


@pytest.fixture(scope="module")
def d():
    rng = np.random.default_rng(46)
    codes = random_codes(rng, M, N, p_missing=0.05)
    _, maf, _, flip, _, _ = reference_row_stats(codes)
    g = np.where(codes == 1, np.nan, np.choose(codes, [0.0, 0.0, 1.0, 2.0]))
    g = np.nan_to_num(g - np.nanmean(g, axis=1, keepdims=True))
    kin = g.T @ g / M + 0.1 * np.eye(N)
    s, u = np.linalg.eigh(kin)
    x = np.c_[np.ones(N), rng.normal(size=N)]
    y = rng.normal(size=N) + 0.5 * g[2]
    k = 5
    u1 = u[:, -k:]
    p2 = np.eye(N) - u1 @ u1.T
    return dict(
        codes=codes, packed=pack_codes(codes, padding="missing"), flip=flip,
        maf=maf.astype(np.float32), y=y, x=x, x_cov=x[:, 1:].copy(),
        g32=np.choose(codes, [0.0, 0.0, 1.0, 2.0]).astype(np.float32),
        s=s, u_t=np.ascontiguousarray(u.T, dtype=np.float32), u=u.astype(np.float32),
        s32=s.astype(np.float32), xcov=u.T @ x, y_rot=u.T @ y,
        s1=s[-k:].copy(), u1t=np.ascontiguousarray(u1.T, dtype=np.float32),
        u1tx=u1.T @ x, u2tx=p2 @ x, u1ty=u1.T @ y, u2ty=p2 @ y,
        meta=dict(chrom=["1"] * M, pos=[1000 * (i + 1) for i in range(M)],
                  allele0=["A"] * M, allele1=["G"] * M),
        pvalue=rng.uniform(size=M), gpos=np.arange(1, M + 1, dtype=np.int64) * 1000, k_stack=kin[None])


def cov(a):
    """The covariates of `x` without its intercept column (the FaST-LMM scans add their own)."""
    return np.ascontiguousarray(a["x"][:, 1:])


def packed_record(d):
    return dict(packed=d["packed"], n_samples=N, row_flip=d["flip"], row_maf=d["maf"])


# Each entry: (name, call(d, args, out) with args the arrays that may be
# poisoned, the poisonable arguments with the sample-selection argument the
# message names (None: the entry has none), whether the call writes `out`).
def glm_dense(fn):
    return lambda d, a, out: fn(a["y"], a["x"], np.linalg.inv(d["x"].T @ d["x"]), d["g32"])


def glm_packed(fn):
    return lambda d, a, out: fn(a["y"], a["x"], np.linalg.inv(d["x"].T @ d["x"]), **packed_record(d))


def lm_stream(d, a, out):
    prefix = os.path.join(os.path.dirname(out), "set")
    write_plink(prefix, d["codes"])
    return qorvel.lm_stream_bed_to_tsv(prefix, a["y"], a["x"], None, out)


def driver(job):
    def call(d, a, out):
        full = dict(job(d, a), out_tsv=out)
        return qorvel.gwas_packed_unified_to_tsv([full], d["packed"], N, d["flip"], d["maf"],
                                                 **d["meta"], threads=1)
    return call


def bayes_packed(fn):
    def call(d, a, out):
        return fn(a["y"], d["packed"], N, d["flip"], d["maf"], np.ones(M, np.float32),
                  np.ones(M, np.float32), np.arange(N), x=a["x"], n_iter=4, burnin=1, seed=1)
    return call


ENTRIES = [
    ("glmf32", glm_dense(qorvel.glmf32), {"y": None, "x": None}, False),
    ("glmf32_full", glm_dense(qorvel.glmf32_full), {"y": None, "x": None}, False),
    ("glmf32_packed", glm_packed(qorvel.glmf32_packed), {"y": "sample_indices", "x": "sample_indices"}, False),
    ("glmf32_packed_assoc", glm_packed(qorvel.glmf32_packed_assoc),
     {"y": "sample_indices", "x": "sample_indices"}, False),
    ("glmf32_packed_assoc_to_tsv",
     lambda d, a, out: qorvel.glmf32_packed_assoc_to_tsv(a["y"], a["x"], None, **packed_record(d), **d["meta"],
                                                         out_tsv=out),
     {"y": "sample_indices", "x": "sample_indices"}, True),
    ("lm_stream_bed_to_tsv", lm_stream, {"y": "sample_ids", "x": "sample_ids"}, True),
    ("lmm_reml_null_f32", lambda d, a, out: qorvel.lmm_reml_null_f32(d["s"], a["xcov"], a["y_rot"], -5.0, 5.0),
     {"y_rot": None, "xcov": None}, False),
    ("ml_loglike_null_f32", lambda d, a, out: qorvel.ml_loglike_null_f32(d["s"], a["xcov"], a["y_rot"], 0.0),
     {"y_rot": None, "xcov": None}, False),
    ("lmm_reml_chunk_f32",
     lambda d, a, out: qorvel.lmm_reml_chunk_f32(d["s"], a["xcov"], a["y_rot"], -5.0, 5.0, d["g32"]),
     {"y_rot": None, "xcov": None}, False),
    ("lmm_reml_chunk_from_snp_f32",
     lambda d, a, out: qorvel.lmm_reml_chunk_from_snp_f32(d["s"], a["xcov"], a["y_rot"], -5.0, 5.0, d["g32"],
                                                          d["u_t"]),
     {"y_rot": None, "xcov": None}, False),
    ("lmm_assoc_chunk_f32",
     lambda d, a, out: qorvel.lmm_assoc_chunk_f32(d["s"], a["xcov"], a["y_rot"], 0.0, d["g32"]),
     {"y_rot": None, "xcov": None}, False),
    ("lmm_assoc_chunk_from_snp_f32",
     lambda d, a, out: qorvel.lmm_assoc_chunk_from_snp_f32(d["s"], a["xcov"], a["y_rot"], 0.0, d["g32"],
                                                           d["u_t"]),
     {"y_rot": None, "xcov": None}, False),
    ("lmm_rotate_x_y_with_ut_f64", lambda d, a, out: qorvel.lmm_rotate_x_y_with_ut_f64(d["u_t"], a["x"], a["y"]),
     {"y": None, "x": None}, False),
    ("lmm_reml_assoc_packed_f32",
     lambda d, a, out: qorvel.lmm_reml_assoc_packed_f32(**packed_record(d), s=d["s"], xcov=a["xcov"],
                                                        y_rot=a["y_rot"], u_t=d["u_t"]),
     {"y_rot": "sample_indices", "xcov": "sample_indices"}, False),
    ("lmm_reml_assoc_packed_f32_to_tsv",
     lambda d, a, out: qorvel.lmm_reml_assoc_packed_f32_to_tsv(**packed_record(d), s=d["s"], xcov=a["xcov"],
                                                               y_rot=a["y_rot"], u_t=d["u_t"], **d["meta"],
                                                               out_tsv=out),
     {"y_rot": "sample_indices", "xcov": "sample_indices"}, True),
    ("fastlmm_assoc_packed_f32",
     lambda d, a, out: qorvel.fastlmm_assoc_packed_f32(**packed_record(d), u=d["u"], s=d["s32"], y=a["y"],
                                                       x=cov(a)),
     {"y": "sample_indices", "x": "sample_indices"}, False),
    ("fastlmm_assoc_packed_f32_to_tsv",
     lambda d, a, out: qorvel.fastlmm_assoc_packed_f32_to_tsv(
         d["packed"], N, d["flip"], d["maf"], d["u"], d["s32"], a["y"], cov(a), None, -5.0, 5.0, 50, 0.01,
         0.0, 1, "add", d["meta"]["chrom"], d["meta"]["pos"], d["meta"]["allele0"], d["meta"]["allele1"],
         out, None, 0, None, None, None),
     {"y": "sample_indices", "x": "sample_indices"}, True),
    ("ai_reml_null_f64", lambda d, a, out: qorvel.ai_reml_null_f64(d["s"], a["xcov"], a["y_rot"]),
     {"y_rot": None, "xcov": None}, False),
    ("ai_reml_multi_f64", lambda d, a, out: qorvel.ai_reml_multi_f64(d["k_stack"], a["xcov"], a["y"], max_iter=3),
     {"y": None, "xcov": None}, False),
    ("gwas_lmm_lm_null_lrt_decision",
     lambda d, a, out: qorvel.gwas_lmm_lm_null_lrt_decision(a["y"], a["x_cov"], -30.0),
     {"y": None, "x_cov": None}, False),
    ("fastlmm_reml_null_f32",
     lambda d, a, out: qorvel.fastlmm_reml_null_f32(d["s1"], a["u1tx"], a["u2tx"], a["u1ty"], a["u2ty"], -5.0, 5.0),
     {"u1ty": None, "u2ty": None, "u1tx": None, "u2tx": None}, False),
    ("fastlmm_reml_chunk_f32",
     lambda d, a, out: qorvel.fastlmm_reml_chunk_f32(d["s1"], a["u1tx"], a["u2tx"], a["u1ty"], a["u2ty"],
                                                     d["g32"], d["u1t"], -5.0, 5.0),
     {"u1ty": None, "u2ty": None, "u1tx": None, "u2tx": None}, False),
    ("fastlmm_assoc_chunk_f32",
     lambda d, a, out: qorvel.fastlmm_assoc_chunk_f32(d["s1"], a["u1tx"], a["u2tx"], a["u1ty"], a["u2ty"], 0.0,
                                                      np.ones((2, 5), np.float32), np.ones((2, N), np.float32)),
     {"u1ty": None, "u2ty": None, "u1tx": None, "u2tx": None}, False),
    ("farmcpu_rem_dense",
     lambda d, a, out: qorvel.farmcpu_rem_dense(5000, 3, d["pvalue"], d["gpos"], d["g32"], a["y"], a["x"]),
     {"y": None, "x": None}, False),
    ("farmcpu_rem_packed",
     lambda d, a, out: qorvel.farmcpu_rem_packed(5000, 3, d["pvalue"], d["gpos"], **packed_record(d), y=a["y"],
                                                 x=a["x"]),
     {"y": "sample_indices", "x": "sample_indices"}, False),
    ("farmcpu_packed_to_tsv",
     lambda d, a, out: qorvel.farmcpu_packed_to_tsv(a["y"], a["x_cov"], **d["meta"], **packed_record(d),
                                                    out_tsv=out, max_iter=2),
     {"y": "sample_indices", "x_cov": "sample_indices"}, True),
    ("driver lm", driver(lambda d, a: dict(model="lm", y=a["y"], x=a["x"])),
     {"y": "sample_indices", "x": "sample_indices"}, True),
    ("driver lmm", driver(lambda d, a: dict(model="lmm", s=d["s"], xcov=a["xcov"], y_rot=a["y_rot"], u_t=d["u_t"])),
     {"y_rot": "sample_indices", "xcov": "sample_indices"}, True),
    ("driver fastlmm", driver(lambda d, a: dict(model="fastlmm", y=a["y"], u=d["u"], s=d["s32"], x=cov(a))),
     {"y": "sample_indices", "x": "sample_indices"}, True),
    ("driver farmcpu", driver(lambda d, a: dict(model="farmcpu", y=a["y"], x_cov=a["x_cov"], max_iter=2)),
     {"y": "sample_indices", "x_cov": "sample_indices"}, True),
    ("bayesa", lambda d, a, out: qorvel.bayesa(a["y"], d["g32"].astype(float), a["x"], n_iter=4, burnin=1, seed=1),
     {"y": None, "x": None}, False),
    ("bayesb", lambda d, a, out: qorvel.bayesb(a["y"], d["g32"].astype(float), a["x"], n_iter=4, burnin=1, seed=1),
     {"y": None, "x": None}, False),
    ("bayescpi",
     lambda d, a, out: qorvel.bayescpi(a["y"], d["g32"].astype(float), a["x"], n_iter=4, burnin=1, seed=1),
     {"y": None, "x": None}, False),
    ("bayesa_packed", bayes_packed(qorvel.bayesa_packed), {"y": "sample_indices", "x": "sample_indices"}, False),
    ("bayesb_packed", bayes_packed(qorvel.bayesb_packed), {"y": "sample_indices", "x": "sample_indices"}, False),
    ("bayescpi_packed", bayes_packed(qorvel.bayescpi_packed), {"y": "sample_indices", "x": "sample_indices"},
     False),
    ("bed_packed_signed_hash_ztz_stats_f64",
     lambda d, a, out: qorvel.bed_packed_signed_hash_ztz_stats_f64(**packed_record(d), n_buckets=4,
                                                                   train_sample_indices=np.arange(N),
                                                                   y_train=a["y_train"]),
     {"y_train": "train_sample_indices"}, False),
]

COVARIATES = {"x", "x_cov", "xcov", "u1tx", "u2tx"}
CASES = [(name, call, arg, sel, writes) for name, call, args, writes in ENTRIES for arg, sel in args.items()]


def poisoned(a, arg):
    """The arrays with `arg` spoilt: a phenotype gets a NaN and an infinity, a
    covariate design one -inf (in its last column)."""
    a = {k: np.array(v, copy=True) for k, v in a.items()}
    v = a[arg]
    if v.ndim == 1:
        v[[1, 4]] = [np.nan, np.inf]
    else:
        v[3, -1] = -np.inf
    return a


@pytest.mark.parametrize("name,call,arg,sel,writes", CASES, ids=[f"{c[0]}-{c[2]}" for c in CASES])
def test_nonfinite_phenotype_or_covariate_is_refused(d, tmp_path, name, call, arg, sel, writes):
    a = {k: d[k] for k in ("y", "x", "x_cov", "xcov", "y_rot", "u1tx", "u2tx", "u1ty", "u2ty")}
    a["y_train"] = d["y"]
    out = str(tmp_path / "out.tsv")
    call(d, a, out)                                      # the clean inputs run
    if writes:
        assert os.path.exists(out)
        os.remove(out)
    bad = poisoned(a, arg)
    count = int(np.count_nonzero(~np.isfinite(bad[arg])))
    msg = f"{arg} has {count} non-finite value{'' if count == 1 else 's'}"
    if sel:
        msg += (f"; select the samples whose covariates are known with {sel}" if arg in COVARIATES
                else f"; select the phenotyped samples with {sel}")
    if name.startswith("driver"):   # the driver names the job
        msg = "jobs[0]: " + msg
    with pytest.raises(ValueError) as ei:
        call(d, bad, out)
    assert str(ei.value) == msg
    assert not os.path.exists(out)
    assert sorted(os.listdir(tmp_path)) == (["set.bed", "set.bim", "set.fam"] if name == "lm_stream_bed_to_tsv" else [])


def test_selecting_the_phenotyped_samples_scans_them(d, tmp_path):
    # The remedy the message names: the samples with a phenotype, selected,
    # give the least-squares fit of those samples alone.
    y = d["y"].copy()
    y[[0, 5, 6]] = np.nan
    keep = np.flatnonzero(np.isfinite(y))
    x = d["x"][keep]
    res = qorvel.glmf32_packed_assoc(y[keep], x, np.linalg.inv(x.T @ x), **packed_record(d),
                                     sample_indices=keep)
    geno = np.choose(d["codes"], [0.0, 2 * d["maf"][:, None], 1.0, 2.0])
    geno = np.where(d["flip"][:, None] & (d["codes"] != 1), 2 - geno, geno)[:, keep]
    for j in range(M):
        design = np.c_[x, geno[j]]
        beta = np.linalg.lstsq(design, y[keep], rcond=None)[0]
        np.testing.assert_allclose(res[j, 0], beta[-1], rtol=1e-6)
