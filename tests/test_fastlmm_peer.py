"""Packed fixed-lambda scan against single_snp of the fastlmm package given the
same kernel. That tool standardises markers, so effects are compared as z."""
import warnings

import numpy as np
import pytest

import qorvel
from fixtures import pack_codes

pytest.importorskip("fastlmm")
from fastlmm.association import single_snp  # noqa: E402
from pysnptools.kernelreader import KernelData  # noqa: E402
from pysnptools.snpreader import SnpData  # noqa: E402


def test_z_scores_agree_with_single_snp():
    rng = np.random.default_rng(1)
    n, m = 200, 60
    G = rng.binomial(2, rng.uniform(0.1, 0.5, m), size=(n, m)).astype(float)
    Z = (G - G.mean(0)) / G.std(0)
    K = Z @ Z.T / m
    y = Z[:, :20] @ rng.normal(size=20) * 0.15 + rng.normal(size=n)   # polygenic
    iid = np.array([["f", str(i)] for i in range(n)])
    sid = np.array([f"s{j}" for j in range(m)])
    snps = SnpData(iid=iid, sid=sid, val=G, pos=np.c_[np.ones(m), np.arange(m), np.arange(m)])
    pheno = SnpData(iid=iid, sid=["y"], val=y[:, None])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        peer = single_snp(snps, pheno, K0=KernelData(iid=iid, val=K), count_A1=False,
                          leave_out_one_chrom=False).set_index("SNP").loc[sid]
    codes = np.where(G == 0, 0, np.where(G == 1, 2, 3)).T.astype(np.uint8)
    s, U = qorvel.native_eigh_from_array_f64(K, threads=1)[:2]
    lbd, _, _, out = qorvel.fastlmm_assoc_packed_f32(
        pack_codes(codes, padding="missing"), n, np.zeros(m, bool), np.full(m, 0.3, np.float32),
        U.astype(np.float32), s.astype(np.float32), y, tol=1e-6, max_iter=200)
    h2 = peer["Nullh2"].iloc[0]
    np.testing.assert_allclose(lbd, (1 - h2) / h2, rtol=1e-3)
    np.testing.assert_allclose(out[:, 0] / out[:, 1],
                               peer["SnpWeight"].values / peer["SnpWeightSE"].values, rtol=2e-3)
