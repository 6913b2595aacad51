"""Array layout on every road: each array argument of each function, given as
a strided view, is refused with TypeError "argument '{name}': The given array
is not contiguous", refused in its family's own words naming it, or read as
its values (the same result as the contiguous array). The functions come from
the type stub, so a new entry point joins the sweep by itself."""
import ast
import pathlib

import numpy as np
import pytest

import qorvel
from fixtures import pack_codes, write_bin01, write_plink

STUB = pathlib.Path(__file__).resolve().parent.parent / "stubs" / "qorvel.pyi"
DTYPES = {"np.float32": np.float32, "np.float64": np.float64, "np.uint8": np.uint8, "np.int8": np.int8,
          "np.int32": np.int32, "np.int64": np.int64, "np.uint64": np.uint64, "np.bool_": np.bool_}


def _array_params():
    """{function: {array parameter: dtype}} of the stub's module functions."""
    out = {}
    for node in ast.parse(STUB.read_text()).body:
        if not isinstance(node, ast.FunctionDef):
            continue
        arrays = {}
        for a in node.args.args:
            text = ast.unparse(a.annotation) if a.annotation is not None else ""
            dtype = [d for k, d in DTYPES.items() if f"NDArray[{k}]" in text]
            if dtype:
                arrays[a.arg] = dtype[0]
        if arrays:
            out[node.name] = arrays
    return out


ARRAYS = _array_params()

# Arguments refused with the named TypeError, per function.
FLAT = {
    "glmf32": "y", "glmf32_full": "y", "glm_ixx_from_x_qr": "y",
    "glmf32_packed": "y row_flip row_maf sample_indices",
    "glmf32_packed_assoc": "y row_flip row_maf sample_indices",
    "glmf32_packed_assoc_to_tsv": "y row_flip row_maf sample_indices row_indices",
    "lm_stream_bed_to_tsv": "y",
    "bed_packed_decode_rows_f32": "row_indices row_flip row_maf sample_indices",
    "bed_packed_decode_stats_f64": "sample_indices",
    "bed_packed_signed_hash_f32": "sample_indices",
    "bed_packed_signed_hash_ztz_stats_f64": "train_sample_indices",
    "bed_packed_signed_hash_kernels_f64": "train_sample_indices test_sample_indices",
    "cross_grm_times_alpha_packed_f64": "sample_indices",
    "packed_malpha_f64": "sample_indices", "packed_malpha_mode_f64": "sample_indices",
    "he_pcg_bed": "train_sample_indices",
    "rrblup_pcg_bed": "train_sample_indices test_sample_indices train_pred_local_indices",
    "gblup_reml_packed_bed": "train_sample_indices test_sample_indices train_pred_local_indices",
    "grm_packed_f32": "sample_indices", "grm_packed_f32_with_stats": "sample_indices",
    "grm_packed_f64_with_stats": "sample_indices", "packed_mtm_f64": "sample_indices",
    "farmcpu_q_packed_grm_pca_f32": "sample_indices",
    "farmcpu_rem_dense": "pvalue pos y",
    "farmcpu_rem_packed": "pvalue pos row_flip row_maf y sample_indices",
    "farmcpu_super_dense": "row_indices pvalue",
    "farmcpu_super_packed": "row_indices pvalue row_flip row_maf sample_indices",
    "farmcpu_packed_to_tsv": "y row_flip row_maf sample_indices row_indices",
    "gwas_packed_unified_to_tsv": "row_flip row_maf row_indices",
    "gwas_lmm_lm_null_lrt_decision": "y",
    "farmcpu_write_assoc_tsv": "maf beta se pwald qtn_idx",
    "lmm_reml_null_f32": "s y_rot", "ml_loglike_null_f32": "s y_rot", "ai_reml_null_f64": "s y_rot",
    "ai_reml_multi_f64": "y",
    "lmm_reml_chunk_f32": "s y_rot", "lmm_reml_chunk_from_snp_f32": "s y_rot",
    "lmm_assoc_chunk_f32": "s y_rot", "lmm_assoc_chunk_from_snp_f32": "s y_rot",
    "lmm_rotate_x_y_with_ut_f64": "y",
    "lmm_reml_assoc_packed_f32": "row_flip row_maf s y_rot sample_indices row_indices",
    "lmm_reml_assoc_packed_f32_to_tsv": "row_flip row_maf s y_rot sample_indices row_indices",
    "fastlmm_assoc_chunk_f32": "s u1ty u2ty",
    "fastlmm_assoc_packed_f32": "row_flip row_maf s y sample_indices row_indices",
    "fastlmm_assoc_packed_f32_to_tsv": "row_flip row_maf s y sample_indices row_indices",
    "bayesa_packed": "sample_indices", "bayesb_packed": "sample_indices", "bayescpi_packed": "sample_indices",
    "rsvd_packed_subset": "sample_indices",
}

# Layouts refused in the family's own words, per argument: the RuntimeError's
# message, or (exception, message).
_adam = {f"admx_adam_update_{w}": {f"{w}0": f"{w}0 not contiguous", f"{w}1": f"{w}1 not contiguous",
                                   f"m_{w}": f"m_{w} not contiguous", f"v_{w}": f"v_{w} not contiguous"}
         for w in "pq"}
_adam_inplace = {f"admx_adam_update_{w}_inplace{s}": {f"{w}0": f"{w}0 is not contiguous",
                                                        f"{w}1": f"{w}1 not contiguous",
                                                        f"m_{w}": f"m_{w} is not contiguous",
                                                        f"v_{w}": f"v_{w} is not contiguous"}
                 for w in "pq" for s in ("", "_f32")}
_em = {"p": "P not contiguous", "q": "Q not contiguous"}
_em_out = dict(_em, p_em="p_em is not contiguous", q_em="q_em is not contiguous")
_product = {"omega": "omega not contiguous", "f": "f not contiguous", "out": "output not contiguous"}
OWN_WORDS = {
    "bitand_assign": {"dst": "bitand_assign: dst must be contiguous"},
    "bitor_into": {"dst": "bitor_into: dst must be contiguous"},
    "bitnot_masked": {"words": "bitnot_masked: words must be contiguous"},
    "sim_trait_accumulate_i8_f32": {"y": (ValueError, "y must be contiguous float32 1D")},
    "native_eigh_from_array_f64_inplace": {"a": "native_eigh_from_array_f64_inplace expects writable contiguous "
                                                "float64 matrix"},
    "lmm_assoc_chunk_f32": {"xcov": "xcov must be contiguous (C-order)"},
    "lmm_assoc_chunk_from_snp_f32": {"xcov": "xcov must be contiguous (C-order)"},
    "fastlmm_assoc_chunk_f32": {k: f"{k} must be contiguous (C-order)"
                                for k in ("u1tx", "u2tx", "u1tsnp_chunk", "u2tsnp_chunk")},
    "fastlmm_assoc_packed_f32": {"u": "u must be contiguous (C-order)", "x": "x must be contiguous (C-order)"},
    "fastlmm_assoc_packed_f32_to_tsv": {"u": "u must be contiguous (C-order)", "x": "x must be contiguous (C-order)"},
    "admx_multiply_at_omega_inplace": _product, "admx_multiply_a_omega_inplace": _product,
    "admx_rsvd_power_step_inplace": {"omega": "omega not contiguous", "f": "f not contiguous",
                                     "y_out": "y_out not contiguous", "g_small_out": "g_small_out not contiguous"},
    "admx_em_step": _em, "admx_em_step_inplace": _em_out, "admx_em_step_inplace_f32": _em_out,
    "admx_adam_optimize_f32": {"p0": "P0 not contiguous", "q0": "Q0 not contiguous"},
    **_adam, **_adam_inplace,
}
# Result items that are timings; the relative tolerance of the admixture
# family, whose threaded sums are added in any order (and whose iterated fit
# carries that difference further).
TIMING = {"native_eigh_from_array_f64": {9}, "gblup_reml_packed_bed": {7}, "farmcpu_q_packed_grm_pca_f32": {3}}


def rtol(fn):
    return 1e-2 if fn == "admx_adam_optimize_f32" else 1e-9 if fn.startswith("admx_") else 0.0


N, M, K = 12, 8, 2


@pytest.fixture(scope="module")
def calls(tmp_path_factory):
    """{function: keyword arguments of a call that succeeds}, every array
    parameter given (an optional one too, so that its layout is tried)."""
    tmp = tmp_path_factory.mktemp("layout")
    rng = np.random.default_rng(3)
    codes = rng.integers(0, 3, size=(M, N)).astype(np.uint8)
    packed = pack_codes(codes)
    prefix = str(tmp / "set")
    write_plink(prefix, codes=codes)
    bin_path = write_bin01(tmp / "x.bin", (codes > 0).astype(np.uint8))
    (tmp / "x.bin.id").write_text("".join(f"i{k}\n" for k in range(N)))
    (tmp / "x.bin.site").write_text("".join(f"1\t{100 * (i + 1)}\tA\tC|S{i}\n" for i in range(M)))
    y, x, s = rng.normal(size=N), np.c_[np.ones(N), rng.normal(size=N)], np.linspace(0.5, 2.0, N)
    u = np.linalg.qr(rng.normal(size=(N, N)))[0]
    yb = (codes[0] > 0).astype(np.uint8)

    def idx(a, b=None):
        return np.arange(a, b, dtype=np.int64)

    rows, sites = dict(chrom=["1"] * M, pos=list(range(1000, 1000 * (M + 1), 1000)), allele0=["A"] * M,
                       allele1=["G"] * M), [qorvel.SiteInfo("1", 100 * (i + 1), "A", "G") for i in range(M)]
    record = dict(packed=packed, n_samples=N, row_flip=rng.random(M) < 0.3, row_maf=np.full(M, 0.3))
    shared = dict(
        record, sample_indices=idx(N), row_indices=idx(M), y=y, x=x, ixx=np.linalg.inv(x.T @ x), s=s, xcov=x,
        y_rot=y, u_t=u, u=u, u2tx=x, u2ty=y, low=-2.0, high=2.0, log10_lbd=0.0, prefix=prefix, **rows,
        train_sample_indices=idx(8), y_train=y[:8], test_sample_indices=idx(8, N),
        train_pred_local_indices=idx(2), x_cov=x[:, 1:], n_buckets=4, row_missing=np.zeros(M),
        alpha=rng.normal(size=N), m_alpha=rng.normal(size=M), m_mean=np.full(M, 0.6), alpha_sum=1.0,
        mean_sq=1.0, mean_malpha=1.0, m_var_sum=1.0, k=2, qdim=2, pvalue=np.linspace(0.01, 0.5, M), sz=2,
        n_lead=2, row_mean=np.full(M, 0.6), row_inv_sd=np.ones(M), m=rng.normal(size=(M, N)),
        g=rng.normal(size=(M, N)), g_rot_chunk=rng.normal(size=(3, N)), snp_chunk=rng.normal(size=(3, N)),
        beta=np.zeros(M), se=np.ones(M), pwald=np.full(M, 0.5), n_obs=N, df=N - 2, lmm_ml0=-10.0,
        qtn_idx=np.array([0, 3]), k_stack=np.stack([np.eye(N)] * 2), chrom_codes=np.ones(M),
        positions=idx(M) * 1000, seed=1, maf=np.full(M, 0.3), site_keep=np.ones(M, bool),
        words=np.arange(1, 6), lhs=np.arange(1, 6), rhs=np.arange(3, 8), dst=np.arange(1, 6), src=np.arange(3, 8),
        n_valid_bits=300, bits=np.array([0b101101101101, 0b110]), block=rng.uniform(0, 2, size=(M, N)),
        a=np.eye(4) * 2 + 0.1, bin_path=bin_path, snp_indices=[0, 1, 2], groups=[[("1", 0, 500)]],
        p=rng.uniform(0.1, 0.9, (M, K)), q=np.full((N, K), 0.5), p0=rng.uniform(0.1, 0.9, (M, K)),
        q0=np.full((N, K), 0.5), p1=rng.uniform(0.1, 0.9, (M, K)), q1=np.full((N, K), 0.5),
        m_p=np.zeros((M, K)), v_p=np.zeros((M, K)), m_q=np.zeros((N, K)), v_q=np.zeros((N, K)),
        q2=np.full((N, K), 0.4), p_em=np.zeros((M, K)), q_em=np.zeros((N, K)), f=np.full(M, 0.3),
        beta1=0.9, beta2=0.999, epsilon=1e-8, t=1, max_iter=5, tol=0.1, tau=0.0, threads=0, model="add",
        geno=codes.astype(np.float32), ref_codes=np.zeros(M), alt_codes=np.full(M, 2), sites=sites,
        ref_alleles=["A"] * M, alt_alleles=["G"] * M, aln=rng.integers(0, 4, size=(5, 20)),
        sample_ids=list("abcde"), dist=np.add.outer(np.arange(5.0), np.arange(5.0)) * (1 - np.eye(5)),
        progress_callback=None, progress_every=0, fixed_lbd=None, fixed_ml0=None)
    train_ids, traits = [f"s{i}" for i in range(N)], ["t1", "t2"]
    y2 = rng.normal(size=(N, 2))
    model = qorvel.top_fit_model(train_ids, traits, y2, y2 + rng.normal(size=(N, 2)), mode="exact-newton")
    top = dict(model=model, sample_ids=train_ids, train_sample_ids=train_ids, trait_names=traits, y_true_raw=y2,
               y_pred_oof_raw=y2 + 0.5, candidate_ids=["c1", "c2"], y_candidate_pred_raw=rng.normal(size=(2, 2)),
               target_sample_id="s1", target_values=[0.1, 0.2])
    kt = dict(g=codes)
    own = {
        "sim_trait_accumulate_i8_f32": dict(y=np.zeros(N), g=rng.integers(0, 3, (M, N)), beta=np.ones(M)),
        "farmcpu_q_packed_grm_pca_f32": dict(threads=1),
        "he_pcg_bed": dict(train_sample_indices=idx(N), y_train=y, packed_n_samples=N),
        "rrblup_pcg_bed": dict(packed_n_samples=N),
        "bed_packed_ld_prune_maf_priority": dict(window_variants=3),
        "top_fit_model": top, "top_rank_to_target_sample": top, "top_rank_to_target_values": top,
        "fastlmm_reml_null_f32": dict(s=s[:2], u1tx=x[:2], u1ty=y[:2]),
        "fastlmm_reml_chunk_f32": dict(s=s[:2], u1tx=x[:2], u1ty=y[:2], u1t=u[:2]),
        "fastlmm_assoc_chunk_f32": dict(s=s[:2], u1tx=x[:2], u1ty=y[:2], u1tsnp_chunk=rng.normal(size=(3, 2)),
                                        u2tsnp_chunk=rng.normal(size=(3, N))),
        "fastlmm_assoc_packed_f32_to_tsv": dict(x=x, tau=0.0, sample_indices=idx(N), row_indices=idx(M)),
        "gwas_packed_unified_to_tsv": dict(jobs=[dict(model="lm", out_tsv=str(tmp / "u.tsv"), y=y, x=x)]),
        "bayesa": dict(m=rng.normal(size=(M, N))), "bayesb": dict(m=rng.normal(size=(M, N))),
        "bayescpi": dict(m=rng.normal(size=(M, N))),
        "admx_multiply_at_omega": dict(kt, omega=rng.normal(size=(M, K))),
        "admx_multiply_at_omega_inplace": dict(kt, omega=rng.normal(size=(M, K)), out=np.zeros((N, K))),
        "admx_multiply_a_omega": dict(kt, omega=rng.normal(size=(N, K))),
        "admx_multiply_a_omega_inplace": dict(kt, omega=rng.normal(size=(N, K)), out=np.zeros((M, K))),
        "admx_rsvd_power_step_inplace": dict(kt, omega=rng.normal(size=(N, K)), y_out=np.zeros((N, K)),
                                             g_small_out=np.zeros((M, K))),
        "admx_allele_frequency": kt, "admx_em_step": kt, "admx_em_step_inplace": kt,
        "admx_em_step_inplace_f32": kt, "admx_loglikelihood": kt, "admx_loglikelihood_f32": kt,
        "admx_adam_optimize_f32": kt,
        "tulvane_ml_feature_scores": dict(x=codes), "tulvane_ml_select_topk": dict(x=codes),
        "score_binary_ba": dict(y=yb), "score_binary_mcc": dict(y=yb),
        "score_binary_ba_mcc_batch": dict(y=yb, bits=np.array([[0b101101101101], [0b110]])),
        "score_cont_mean_diff_corr_batch": dict(bits=np.array([[0b101101101101], [0b110]])),
        "beam_search_and_binary_mcc_bin": dict(y=yb), "beam_search_and_binary_mcc_bin_indices": dict(y=yb),
        "beam_scan_windows_binary_mcc_bin": dict(y=yb), "tulvane_scan_groups_bin": dict(y_train=y),
        "tulvane_scan_windows_bin": dict(y_train=y),
    }
    for fn in ("admx_adam_update_p", "admx_adam_update_p_inplace", "admx_adam_update_p_inplace_f32",
               "admx_adam_update_q", "admx_adam_update_q_inplace", "admx_adam_update_q_inplace_f32"):
        own[fn] = dict(alpha=0.01)
    out = {}
    for fn, arrays in ARRAYS.items():
        sig = qorvel.__dict__[fn].__text_signature__.strip("()").split(",")
        kw = {}
        for part in (p.strip() for p in sig):
            name, has_default = part.split("=")[0].strip(), "=" in part
            values = {**shared, **own.get(fn, {})}
            if name.startswith("out_") or name == "pseudo_tsv":
                kw[name] = str(tmp / f"{fn}.{name}")
            elif has_default and not (name in arrays or name in own.get(fn, {}) or name == "seed"):
                continue
            elif name in values:
                value = values[name]
                kw[name] = np.ascontiguousarray(value, arrays[name]) if name in arrays else value
            elif not has_default:
                raise KeyError(f"{fn}: no value for {name}")
        out[fn] = kw
    return out


def strided(a):
    """The same values as a view that is neither C- nor Fortran-contiguous."""
    view = np.repeat(a, 2, axis=-1)[..., ::2]
    assert np.array_equal(view, a) and not view.flags.c_contiguous and not view.flags.f_contiguous
    return view


def same(fn, a, b):
    if isinstance(a, np.ndarray):
        if rtol(fn):
            return a.shape == b.shape and np.allclose(a, b, rtol=rtol(fn), atol=rtol(fn) * 1e-2)
        return a.shape == b.shape and a.dtype == b.dtype and np.array_equal(a, b, equal_nan=True)
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(
            i in TIMING.get(fn, ()) or same(fn, x, y) for i, (x, y) in enumerate(zip(a, b)))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(fn, a[k], b[k]) for k in a)
    if isinstance(a, float) and rtol(fn):
        return a == pytest.approx(b, rel=rtol(fn))
    return a == b or (a != a and b != b)


@pytest.mark.parametrize("fn", sorted(ARRAYS))
def test_every_array_argument_given_strided(fn, calls):
    assert set(FLAT.get(fn, "").split()) <= set(ARRAYS[fn]) and set(OWN_WORDS.get(fn, {})) <= set(ARRAYS[fn])
    f = getattr(qorvel, fn)
    kw = calls[fn]
    expected = f(**kw)
    for name in ARRAYS[fn]:
        args = dict(kw, **{name: strided(kw[name])})
        if name in FLAT.get(fn, "").split():
            prefix = "jobs[0]: " if fn == "gwas_packed_unified_to_tsv" else ""
            with pytest.raises(TypeError) as e:
                f(**args)
            assert str(e.value) == f"{prefix}argument '{name}': The given array is not contiguous", (fn, name)
        elif name in OWN_WORDS.get(fn, {}):
            own = OWN_WORDS[fn][name]
            exc, msg = own if isinstance(own, tuple) else (RuntimeError, own)
            with pytest.raises(exc) as e:
                f(**args)
            assert str(e.value) == msg, (fn, name)
        else:
            assert same(fn, expected, f(**args)), (fn, name)


JOB_FLAT = [
    ("lm", "y"), ("lm", "sample_indices"), ("lmm", "s"), ("lmm", "y_rot"), ("fastlmm", "y"), ("fastlmm", "s"),
    ("farmcpu", "y"), ("farmcpu", "sample_indices"),
]


@pytest.mark.parametrize("model, key", JOB_FLAT)
def test_a_strided_array_of_a_job_names_its_key(model, key, calls, tmp_path):
    kw = calls["gwas_packed_unified_to_tsv"]
    y, x, s, u = calls["lmm_reml_null_f32"]["y_rot"], calls["glmf32"]["x"], calls["lmm_reml_null_f32"]["s"], \
        calls["lmm_reml_assoc_packed_f32"]["u_t"]
    jobs = dict(lm=dict(y=y, x=x, sample_indices=np.arange(N, dtype=np.int64)),
                lmm=dict(s=s, xcov=x, y_rot=y, u_t=u),
                fastlmm=dict(y=y, u=u, s=s.astype(np.float32)),
                farmcpu=dict(y=y, x_cov=x[:, 1:].copy(), sample_indices=np.arange(N, dtype=np.int64)))
    job = dict(jobs[model], model=model, out_tsv=str(tmp_path / "o.tsv"))
    job[key] = strided(job[key])
    with pytest.raises(TypeError, match=rf"^jobs\[0\]: argument '{key}': The given array is not contiguous$"):
        qorvel.gwas_packed_unified_to_tsv([job], **{k: v for k, v in kw.items() if k != "jobs"})
