"""Variance components: AI-REML with one and two kernels, and Haseman-Elston
regression.

Simulates on the genotypes of data/demo (a) a trait with var_g = 0.5 and
var_e = 0.5 on the standardised relationship matrix K, and (b) a trait that
adds a shared environment of the families (var_c = 0.2 on the family kernel
F, 1 for two members of one family). AI-REML estimates the components of (a)
from the eigen-decomposition of K and from K itself, Haseman-Elston from the
genotypes; the two-kernel AI-REML separates the family part of (b).
"""
import pathlib

import numpy as np

import qorvel

DATA = pathlib.Path(__file__).resolve().parent.parent / "data"
PREFIX = str(DATA / "demo")
VAR_G, VAR_C, VAR_E = 0.5, 0.2, 0.5


def main():
    packed, _, maf, _, row_flip, site_keep, n, _ = qorvel.prepare_bed_2bit_packed(
        PREFIX, maf_threshold=0.01, max_missing_rate=0.05)
    m = len(maf)
    k = qorvel.grm_packed_f32(packed, n, row_flip, maf, method=2).astype(np.float64)
    family = np.array([line.split()[0] for line in open(f"{PREFIX}.fam")])
    f = (family[:, None] == family[None, :]).astype(np.float64)

    # Genetic values with covariance var_g * K: K = Z'Z/m for the standardised
    # genotypes Z, so g = Z'b with b ~ N(0, var_g/m).
    g = qorvel.bed_packed_decode_rows_f32(packed, n, np.arange(m), row_flip, maf)
    z = (g - 2 * maf[:, None]) / np.sqrt(2 * maf * (1 - maf))[:, None]
    rng = np.random.default_rng(3)
    genetic = z.T @ rng.normal(scale=np.sqrt(VAR_G / m), size=m)
    y_a = 5.0 + genetic + rng.normal(scale=np.sqrt(VAR_E), size=n)
    shared = {fam: rng.normal(scale=np.sqrt(VAR_C)) for fam in np.unique(family)}
    y_b = y_a + np.array([shared[fam] for fam in family])
    x = np.ones((n, 1))

    # AI-REML with one kernel on the eigenbasis of K.
    s, u, *_ = qorvel.native_eigh_from_array_f64(k)
    xcov, y_rot = qorvel.lmm_rotate_x_y_with_ut_f64(np.ascontiguousarray(u.T, dtype=np.float32), x, y_a)
    lbd, ml, reml, vg, ve, iters, converged = qorvel.ai_reml_null_f64(s, xcov, y_rot[:, 0].copy())
    print(f"AI-REML, eigenbasis:  var_g {vg:.3f}  var_e {ve:.3f}  lambda = var_e/var_g {lbd:.3f}  "
          f"({iters} iterations, converged {converged})")

    # The same fit on K itself (n <= 768: exact traces whatever trace_probes).
    theta, ml1, reml1, iters1, conv1 = qorvel.ai_reml_multi_f64(k[None], x, y_a)
    print(f"AI-REML, kernel K:    var_g {theta[0]:.3f}  var_e {theta[1]:.3f}  "
          f"({iters1} iterations, converged {conv1})")

    # Haseman-Elston regression straight from the genotypes: the traces of the
    # moment equations from 256 random probes, then exactly (n unit vectors).
    he = qorvel.he_pcg_bed(PREFIX, np.arange(n), y_a, site_keep=site_keep, trace_samples=256)
    exact = qorvel.he_pcg_bed(PREFIX, np.arange(n), y_a, site_keep=site_keep,
                              exact_trace_debug=True, exact_trace_max_n=n)
    for label, (he_g, he_e, he_h2, he_conv, _, rel_residual, m_used, *_) in (("probes", he), ("exact", exact)):
        print(f"Haseman-Elston, {label:<6} var_g {he_g:.3f}  var_e {he_e:.3f}  h2 {he_h2:.3f}  "
              f"({m_used} markers, equations met {he_conv})")
    # The exact fit against the moment equations solved in NumPy (K centred
    # by P = I - 11'/n, which removes the intercept).
    p = np.eye(n) - 1.0 / n
    pkp, yp = p @ k @ p, p @ y_a
    moments = np.linalg.solve([[np.sum(pkp * pkp), np.trace(pkp)], [np.trace(pkp), n - 1]],
                              [yp @ k @ yp, yp @ yp])

    # Two kernels: K and the family kernel F, on trait (b).
    theta2, *_, conv2 = qorvel.ai_reml_multi_f64(np.stack([k, f]), x, y_b)
    print(f"AI-REML, K and F:     var_g {theta2[0]:.3f}  var_c {theta2[1]:.3f}  var_e {theta2[2]:.3f}  "
          f"(simulated {VAR_G}, {VAR_C}, {VAR_E})")
    one, *_ = qorvel.ai_reml_multi_f64(k[None], x, y_b)
    print(f"  K alone on trait (b) takes the family part as genetic: var_g {one[0]:.3f}")

    assert converged and conv1 and conv2
    assert abs(vg - VAR_G) < 0.15 and abs(ve - VAR_E) < 0.15
    assert np.allclose([vg, ve], theta, rtol=1e-3) and abs(ml - ml1) < 1e-3
    assert np.allclose(exact[:2], moments, rtol=1e-4)
    assert abs(he[2] - VAR_G / (VAR_G + VAR_E)) < 0.15 and abs(exact[2] - VAR_G / (VAR_G + VAR_E)) < 0.15
    assert abs(theta2[0] - VAR_G) < 0.2 and abs(theta2[1] - VAR_C) < 0.12
    assert one[0] > theta2[0]


if __name__ == "__main__":
    main()
