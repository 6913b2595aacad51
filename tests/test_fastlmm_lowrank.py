"""Low-rank mixed model: likelihoods, null fit and marker chunk scans, checked
against dense NumPy evaluations on V = U1 S U1' + lambda I."""
import numpy as np
import pytest

import qorvel
import lmm_ref as ref


def lowrank(n=36, k=10, p=2, seed=4, zero_complement=False):
    """A rank-k kernel K = U1 S U1', the projections of X and y, and the raw
    genotype rows of a few markers."""
    rng = np.random.default_rng(seed)
    md = ref.model(rng, n=n, q0=p)
    s_all, U = np.linalg.eigh(md["K"])
    U1, s = U[:, ::-1][:, :k].copy(), s_all[::-1][:k].copy()
    X, y = md["X"], md["y"]
    if zero_complement:                       # k = n: nothing outside span(U1)
        assert k == n
    P2 = np.eye(n) - U1 @ U1.T
    u2tx, u2ty = P2 @ X, P2 @ y
    if zero_complement:
        u2tx, u2ty = np.zeros_like(u2tx), np.zeros_like(u2ty)
    G = rng.binomial(2, 0.35, size=(7, n)).astype(np.float32)
    G[2, :5] = 0.5                            # non-integer dosages
    return dict(K=(U1 * s) @ U1.T, U1=U1, s=s, X=X, y=y, u1tx=U1.T @ X, u2tx=u2tx,
                u1ty=U1.T @ y, u2ty=u2ty, G=G, n=n, k=k, p=p)


def proj(lr):
    return lr["s"], lr["u1tx"], lr["u2tx"], lr["u1ty"], lr["u2ty"]


def code(G, model):
    G = G.astype(np.float32)
    return {"add": G, "dom": (G > 0), "rec": np.abs(G - 2) < 1e-6,
            "het": np.abs(G - 1) < 1e-6}[model].astype(np.float64)


@pytest.mark.parametrize("k,zero", [(10, False), (36, True)])
def test_null_fit_equals_dense_likelihoods(k, zero):
    lr = lowrank(k=k, zero_complement=zero)
    lbd, ml, reml = qorvel.fastlmm_reml_null_f32(*proj(lr), -5.0, 5.0, max_iter=200, tol=1e-10)
    x = np.log10(lbd)
    K, X, y = lr["K"], lr["X"], lr["y"]
    np.testing.assert_allclose(reml, ref.dense_reml(K, X, y, x), rtol=1e-9)
    np.testing.assert_allclose(ml, ref.dense_ml(K, X, y, x), rtol=1e-9)
    np.testing.assert_allclose(x, ref.reml_argmax(lambda t: ref.dense_reml(K, X, y, t), -5, 5),
                               atol=1e-4)
    # Fortran-ordered projections, an upper-case model: the same fit.
    s, a, b, c, d = proj(lr)
    again = qorvel.fastlmm_reml_null_f32(s, np.asfortranarray(a), np.asfortranarray(b), c, d,
                                         -5.0, 5.0, 200, 1e-10, "DOM")
    assert again == (lbd, ml, reml)
    # max_iter 0: the midpoint; a bracket where every lambda is invalid gives the sentinels.
    assert qorvel.fastlmm_reml_null_f32(*proj(lr), -3.0, 1.0, max_iter=0)[0] == 10.0 ** -1
    bad = qorvel.fastlmm_reml_null_f32(-np.full(k, 1e6), *proj(lr)[1:], -5.0, 5.0)
    assert np.isnan(bad[1]) and bad[2] == -1e100


@pytest.mark.parametrize("model", ["add", "dom", "rec", "het"])
def test_reml_chunk_equals_dense_per_marker_fit(model):
    lr = lowrank()
    K, X, y = lr["K"], lr["X"], lr["y"]
    null = qorvel.fastlmm_reml_null_f32(*proj(lr), -5.0, 5.0, 200, 1e-10)
    u1t = lr["U1"].T.astype(np.float32)
    got = qorvel.fastlmm_reml_chunk_f32(*proj(lr), lr["G"], u1t, -5.0, 5.0, max_iter=200,
                                        tol=1e-10, nullml=null[1], model=model, threads=2)
    assert got.shape == (len(lr["G"]), 4)
    for i, g in enumerate(code(lr["G"], model)):
        if np.ptp(g) == 0:
            continue
        Xg = np.c_[X, g]
        x = ref.reml_argmax(lambda t: ref.dense_reml(K, Xg, y, t), -5, 5)
        beta, se = ref.dense_beta_se(K, Xg, y, x)
        want = [beta, se, ref.wald_p(beta, se), ref.lrt_p(ref.dense_ml(K, Xg, y, x), null[1])]
        np.testing.assert_allclose(got[i], want, rtol=2e-3, atol=1e-8)
    assert qorvel.fastlmm_reml_chunk_f32(*proj(lr), lr["G"][:0], u1t, -5.0, 5.0).shape == (0, 3)


def test_fixed_lambda_chunk_at_the_reml_optimum():
    lr = lowrank(p=3)
    K, X, y, U1 = lr["K"], lr["X"], lr["y"], lr["U1"]
    G = lr["G"].astype(np.float64)
    g1 = np.ascontiguousarray((U1.T @ G.T).T, dtype=np.float32)
    g2 = np.ascontiguousarray(G - (U1 @ (U1.T @ G.T)).T, dtype=np.float32)
    u1t = U1.T.astype(np.float32)
    for i in range(len(G)):
        Xg = np.c_[X, G[i]]
        x = ref.reml_argmax(lambda t: ref.dense_reml(K, Xg, y, t), -5, 5)
        reml = qorvel.fastlmm_reml_chunk_f32(*proj(lr), lr["G"][i:i + 1], u1t, x - 1e-12,
                                             x + 1e-12, max_iter=0)
        fixed = qorvel.fastlmm_assoc_chunk_f32(*proj(lr), x, g1[i:i + 1], g2[i:i + 1],
                                               nullml=-50.0)
        np.testing.assert_allclose(fixed[0, :3], reml[0], rtol=1e-5)
        beta, se = ref.dense_beta_se(K, Xg, y, x)
        want = [beta, se, ref.wald_p(beta, se), ref.lrt_p(ref.dense_ml(K, Xg, y, x), -50.0)]
        np.testing.assert_allclose(fixed[0], want, rtol=1e-4)
    # threads 0 / 3 identical, p = 0 accepted, m = 0.
    args = (*proj(lr), 0.1, g1, g2)
    np.testing.assert_array_equal(qorvel.fastlmm_assoc_chunk_f32(*args, threads=3),
                                  qorvel.fastlmm_assoc_chunk_f32(*args))
    s, _, _, u1ty, u2ty = proj(lr)
    assert qorvel.fastlmm_assoc_chunk_f32(s, np.zeros((lr["k"], 0)), np.zeros((lr["n"], 0)), u1ty,
                                          u2ty, 0.1, g1, g2).shape == (len(G), 3)
    assert qorvel.fastlmm_assoc_chunk_f32(*proj(lr), 0.1, g1[:0], g2[:0], nullml=1.0).shape == (0, 4)


@pytest.mark.parametrize("case", ["constant", "covariate_line"])
def test_phenotype_fitted_exactly_by_covariates(case):
    """The covariates fit y exactly (NumPy leaves no residual): the ridge's
    own residual is no likelihood, and every low-rank entry refuses the
    phenotype instead of returning an invalid fit or rows of NaN."""
    lr = lowrank(p=2)
    X, U1, n = lr["X"], lr["U1"], lr["n"]
    y = np.full(n, 5.0) if case == "constant" else X @ [2.0, -3.0]
    assert np.allclose(X @ np.linalg.lstsq(X, y, rcond=None)[0], y, rtol=1e-14)
    lr.update(u1ty=U1.T @ y, u2ty=(np.eye(n) - U1 @ U1.T) @ y)
    G = np.vstack([lr["G"], X[:, 1]]).astype(np.float32)
    g1 = np.ascontiguousarray((U1.T @ G.T).T, dtype=np.float32)
    g2 = np.ascontiguousarray(G - (U1 @ (U1.T @ G.T)).T, dtype=np.float32)
    name = "the phenotype (u1ty, u2ty)"
    for call in (lambda: qorvel.fastlmm_reml_null_f32(*proj(lr), -5.0, 5.0),
                 lambda: qorvel.fastlmm_reml_chunk_f32(*proj(lr), G, U1.T.astype(np.float32), -5.0,
                                                       5.0, nullml=-50.0),
                 lambda: qorvel.fastlmm_assoc_chunk_f32(*proj(lr), 0.1, g1, g2, nullml=-50.0)):
        with pytest.raises(ValueError) as e:
            call()
        # A phrase for a name still reads as a sentence: "it" stands for it.
        assert str(e.value) == (f"{name} is fitted exactly by the covariates (it is constant beside an "
                                "intercept, or the covariates reproduce it, up to the rounding of its "
                                "values): it leaves no variance for the mixed model")


def test_validation_messages_in_order():
    lr = lowrank(n=12, k=4, p=2)
    s, u1tx, u2tx, u1ty, u2ty = proj(lr)
    n, k = 12, 4
    G = lr["G"][:, :n]
    # Covariate projections of full rank (n is judged against the rank).
    wide = np.random.default_rng(1).normal(size=(k, 12)), np.random.default_rng(2).normal(size=(n, 12))
    u1t = lr["U1"].T.astype(np.float32)
    null_cases = [
        (dict(low=1.0, high=1.0, model="x"), "low must be < high"),
        (dict(model="x"), "model must be one of: add, dom, rec, het"),
        (dict(s=np.zeros(0)), "empty s"),
        (dict(u1tx=u1tx[:3]), "u1tx rows must equal len(s)"),
        (dict(u1ty=u1ty[:3]), "u1ty len must equal len(s)"),
        (dict(u1tx=np.zeros((k, 0))), "u1tx must have at least 1 column"),
        (dict(u2tx=u2tx[:, :1]), "u1tx and u2tx must have same column count"),
        (dict(u2ty=u2ty[:11]), "u2tx rows must equal len(u2ty)"),
        (dict(s=np.ones(13), u1tx=np.ones((13, 2)), u1ty=np.ones(13)), "k must not exceed n: k=13, n=12"),
        (dict(u1tx=wide[0][:, :12], u2tx=wide[1][:, :12]), "n must be > p"),
    ]
    base = dict(s=s, u1tx=u1tx, u2tx=u2tx, u1ty=u1ty, u2ty=u2ty, low=-5.0, high=5.0)
    for over, msg in null_cases:
        with pytest.raises(RuntimeError) as e:
            qorvel.fastlmm_reml_null_f32(**dict(base, **over))
        assert str(e.value) == msg, over
    qorvel.fastlmm_reml_null_f32(**dict(base, u1tx=wide[0][:, :11], u2tx=wide[1][:, :11]))
    chunk_cases = null_cases[:8] + [
        (dict(u1t=u1t[:, :11]), "u1t must have shape (k, n) where k=len(s), n=len(u2ty)"),
        (dict(snp_chunk=G[:, :11]), "snp_chunk must have shape (m, n) where n=len(u2ty)"),
        (dict(s=np.ones(13), u1tx=np.ones((13, 2)), u1ty=np.ones(13), u1t=np.ones((13, 12), np.float32)),
         "k must not exceed n: k=13, n=12"),
        (dict(u1tx=wide[0][:, :11], u2tx=wide[1][:, :11]), "n must be > p+1"),
    ]
    base_c = dict(base, snp_chunk=G, u1t=u1t)
    for over, msg in chunk_cases:
        with pytest.raises(RuntimeError) as e:
            qorvel.fastlmm_reml_chunk_f32(**dict(base_c, **over))
        assert str(e.value) == msg, over
    with pytest.raises(OverflowError):
        qorvel.fastlmm_reml_chunk_f32(**dict(base_c, threads=-1))
    g1 = np.zeros((3, k), np.float32)
    g2 = np.zeros((3, n), np.float32)
    assoc_cases = [
        (dict(s=np.ones(2 * k)[::2]), "argument 's': The given array is not contiguous"),
        (dict(u2ty=np.ones(2 * n)[::2]), "argument 'u2ty': The given array is not contiguous"),
        (dict(s=np.zeros(0)), "empty s"),
        (dict(u1tx=u1tx[:3]), "u1tx rows must equal len(s)"),
        (dict(u1ty=u1ty[:3]), "u1ty len must equal len(s)"),
        (dict(u2tx=u2tx[:, :1]), "u1tx/u2tx must have same column count"),
        (dict(u2ty=u2ty[:11]), "u2ty len must equal u2tx rows"),
        (dict(u1tsnp_chunk=g1[:, :3]), "u1tsnp_chunk must be (m, k)"),
        (dict(u2tsnp_chunk=g2[:, :3]), "u2tsnp_chunk must be (m, n)"),
        (dict(u2tsnp_chunk=g2[:2]), "u1tsnp_chunk and u2tsnp_chunk must have same row count"),
        (dict(s=np.ones(13), u1tx=np.ones((13, 2)), u1ty=np.ones(13), u1tsnp_chunk=np.ones((3, 13), np.float32)),
         "k must not exceed n: k=13, n=12"),
        (dict(u1tx=wide[0][:, :11], u2tx=wide[1][:, :11]), "n must be > p+1"),
        (dict(u1tx=np.asfortranarray(u1tx)), "u1tx must be contiguous (C-order)"),
        (dict(u2tx=np.asfortranarray(u2tx)), "u2tx must be contiguous (C-order)"),
        (dict(u1tsnp_chunk=np.asfortranarray(g1)), "u1tsnp_chunk must be contiguous (C-order)"),
        (dict(u2tsnp_chunk=np.asfortranarray(g2)), "u2tsnp_chunk must be contiguous (C-order)"),
        (dict(log10_lbd=400.0), "invalid log10_lbd"),
        (dict(s=-np.full(k, 10.0)), "non-positive s[i]+lbd"),
    ]
    base_a = dict(s=s, u1tx=u1tx, u2tx=u2tx, u1ty=u1ty, u2ty=u2ty, log10_lbd=0.0,
                  u1tsnp_chunk=g1, u2tsnp_chunk=g2)
    for over, msg in assoc_cases:
        exc = TypeError if "The given" in msg else RuntimeError
        with pytest.raises(exc) as e:
            qorvel.fastlmm_assoc_chunk_f32(**dict(base_a, **over))
        assert str(e.value) == msg, over
