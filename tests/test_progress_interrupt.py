"""Ctrl+C met at the first progress point of every family that reports
progress ends the call with KeyboardInterrupt, whatever route the family uses
for its callback's other exceptions."""
import signal

import numpy as np
import pytest

import qorvel as q
from fixtures import DOSAGE_OF_CODE, pack_codes, random_codes, write_plink

N, M = 24, 40


@pytest.fixture(scope="module")
def data(tmp_path_factory):
    rng = np.random.default_rng(21)
    codes = random_codes(rng, M, N, p_missing=0.0)
    tmp = tmp_path_factory.mktemp("ctrl_c")
    prefix = tmp / "set"
    write_plink(prefix, codes=codes)
    dos = DOSAGE_OF_CODE[codes]
    dc = dos - dos.mean(axis=1, keepdims=True)
    s, u = np.linalg.eigh(dc.T @ dc / M + 0.1 * np.eye(N))
    y = rng.normal(size=N)
    return dict(packed=pack_codes(codes), flip=np.zeros(M, bool),
                maf=(dos.mean(axis=1) / 2).astype(np.float32), prefix=str(prefix), tmp=tmp,
                y=y, x=np.ones((N, 1)), s=s, u=u.astype(np.float32), u_t=np.ascontiguousarray(u.T, np.float32),
                xcov=u.T @ np.ones((N, 1)), y_rot=u.T @ y,
                meta=dict(chrom=["1"] * M, pos=[1000 * (i + 1) for i in range(M)], allele0=["A"] * M,
                          allele1=["G"] * M))


def _rec(d):
    return (d["packed"], N, d["flip"], d["maf"])


def _train():
    return np.arange(N, dtype=np.int64)


# (name, call taking (data, callback)): threads=0, so the points run on the
# calling (main) thread, where Ctrl+C is noticed.
CALLS = [
    ("packed_mtm_f64", lambda d, cb: q.packed_mtm_f64(*_rec(d), progress_callback=cb, progress_every=1)),
    ("rrblup_pcg_bed", lambda d, cb: q.rrblup_pcg_bed(d["prefix"], _train(), d["y"], progress_callback=cb,
                                                      progress_every=1)),
    ("bed_packed_signed_hash_f32", lambda d, cb: q.bed_packed_signed_hash_f32(*_rec(d), 64, progress_callback=cb,
                                                                              progress_every=1)),
    ("bed_packed_signed_hash_ztz_stats_f64",
     lambda d, cb: q.bed_packed_signed_hash_ztz_stats_f64(*_rec(d), 64, _train(), d["y"], progress_callback=cb,
                                                          progress_every=1)),
    ("bed_packed_signed_hash_kernels_f64",
     lambda d, cb: q.bed_packed_signed_hash_kernels_f64(*_rec(d), 64, _train(), progress_callback=cb,
                                                        progress_every=1)),
    ("bed_prune_to_plink_native", lambda d, cb: q.bed_prune_to_plink_native(
        d["prefix"], str(d["tmp"] / "pruned"), window_variants=5, progress_callback=cb, progress_every=1)),
    ("grm_packed_f32", lambda d, cb: q.grm_packed_f32(*_rec(d), progress_callback=cb, progress_every=1)),
    ("grm_packed_f64_with_stats", lambda d, cb: q.grm_packed_f64_with_stats(*_rec(d), progress_callback=cb,
                                                                            progress_every=1)),
    ("grm_stream_bed_f32", lambda d, cb: q.grm_stream_bed_f32(d["prefix"], maf_threshold=0.0, max_missing_rate=1.0,
                                                              progress_callback=cb, progress_every=1)),
    ("farmcpu_q_packed_grm_pca_f32", lambda d, cb: q.farmcpu_q_packed_grm_pca_f32(*_rec(d), 2, progress_callback=cb,
                                                                                  progress_every=1)),
    ("glmf32_packed_assoc", lambda d, cb: q.glmf32_packed_assoc(d["y"], d["x"], np.linalg.inv(d["x"].T @ d["x"]), *_rec(d), step=1,
                                                                progress_callback=cb, progress_every=1)),
    ("lm_stream_bed_to_tsv", lambda d, cb: q.lm_stream_bed_to_tsv(
        d["prefix"], d["y"], d["x"], None, str(d["tmp"] / "lm.tsv"), chunk_size=1, progress_callback=cb,
        progress_every=1)),
    ("lmm_reml_assoc_packed_f32", lambda d, cb: q.lmm_reml_assoc_packed_f32(
        *_rec(d), d["s"], d["xcov"], d["y_rot"], d["u_t"], progress_callback=cb, progress_every=1)),
    ("fastlmm_assoc_packed_f32", lambda d, cb: q.fastlmm_assoc_packed_f32(
        *_rec(d), d["u"], d["s"].astype(np.float32), d["y"], progress_callback=cb, progress_every=1)),
    ("farmcpu_packed_to_tsv", lambda d, cb: q.farmcpu_packed_to_tsv(
        d["y"], np.zeros((N, 0)), **d["meta"], packed=d["packed"], n_samples=N, row_flip=d["flip"],
        row_maf=d["maf"], out_tsv=str(d["tmp"] / "farm.tsv"), progress_callback=cb)),
    ("gwas_packed_unified_to_tsv", lambda d, cb: q.gwas_packed_unified_to_tsv(
        [dict(model="lm", y=d["y"], x=d["x"], out_tsv=str(d["tmp"] / "job.tsv"))], *_rec(d), **d["meta"], step=1,
        progress_callback=cb, progress_every=1)),
    ("convert_genotypes", lambda d, cb: q.convert_genotypes(d["prefix"], str(d["tmp"] / "conv.vcf"),
                                                            progress_callback=cb, progress_every=1)),
]


@pytest.mark.parametrize("name,call", CALLS, ids=[c[0] for c in CALLS])
def test_ctrl_c_at_the_first_progress_point(data, name, call):
    seen = []

    def cb(*args):
        seen.append(args)
        if len(seen) == 1:
            signal.raise_signal(signal.SIGINT)

    with pytest.raises(KeyboardInterrupt):
        call(data, cb)
    assert len(seen) == 1
