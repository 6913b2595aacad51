"""Genomic prediction: rrBLUP, GBLUP with REML and BayesCpi.

Simulates a trait on the genotypes of data/demo (h2 = 0.5 from 60 causal
markers), trains each method on 480 samples and predicts the other 120;
the accuracy is the correlation of the predictions with the simulated
genetic values of those 120 samples.
"""
import pathlib

import numpy as np

import qorvel

DATA = pathlib.Path(__file__).resolve().parent.parent / "data"
PREFIX = str(DATA / "demo")
H2, N_CAUSAL, N_TRAIN = 0.5, 60, 480


def standardized_rows(packed, n, row_flip, maf):
    """Markers x samples, (dosage - 2p) / sqrt(2p(1 - p)), missing calls 0."""
    g = qorvel.bed_packed_decode_rows_f32(packed, n, np.arange(len(maf)), row_flip, maf)
    mean = 2 * maf.astype(np.float64)
    return (g - mean[:, None]) / np.sqrt(mean * (1 - maf))[:, None], mean


def main():
    packed, _, maf, _, row_flip, site_keep, n, _ = qorvel.prepare_bed_2bit_packed(
        PREFIX, maf_threshold=0.01, max_missing_rate=0.05)
    z, row_mean = standardized_rows(packed, n, row_flip, maf)
    m = len(maf)

    rng = np.random.default_rng(7)
    causal = rng.choice(m, size=N_CAUSAL, replace=False)
    genetic = z[causal].T @ rng.normal(size=N_CAUSAL)
    genetic *= np.sqrt(H2) / genetic.std()
    y = 10.0 + genetic + rng.normal(scale=np.sqrt(1 - H2), size=n)
    order = rng.permutation(n)
    train, test = np.sort(order[:N_TRAIN]), np.sort(order[N_TRAIN:])
    y_train = y[train]

    def accuracy(pred):
        return np.corrcoef(np.ravel(pred), genetic[test])[0, 1]

    # GBLUP: REML search of lambda = var_e / var_g on the training samples.
    gb = qorvel.gblup_reml_packed_bed(PREFIX, train, y_train, test_sample_indices=test,
                                      site_keep=site_keep, return_variance_components=True)
    train_pred, test_pred, h2, lbd, ml, reml, eig_backend, _, m_kept, var_g, var_e, _ = gb
    print(f"GBLUP   h2 {h2:.3f} (simulated {H2}), lambda {lbd:.3f}, var_g {var_g:.3f}, "
          f"var_e {var_e:.3f}, {m_kept} markers; accuracy {accuracy(test_pred):.3f}")

    # rrBLUP: ridge marker effects by conjugate gradients; the ridge lambda of
    # standardised markers is the GBLUP lambda times the number of markers.
    rr = qorvel.rrblup_pcg_bed(PREFIX, train, y_train, test_sample_indices=test,
                               site_keep=site_keep, lambda_value=lbd * m_kept)
    _, rr_test, _, converged, iterations, rel_residual, *_, beta = rr
    print(f"rrBLUP  {iterations} CG iterations, converged {converged} "
          f"(relative residual {rel_residual:.1e}); accuracy {accuracy(rr_test):.3f}")

    # BayesCpi: Gibbs chain over the packed rows of the training samples,
    # markers standardised by the given row means and inverse deviations.
    inv_sd = (1 / np.sqrt(row_mean * (1 - maf))).astype(np.float32)
    beta_c, b, var_b, var_e_c, h2_c, _, pi, n_in = qorvel.bayescpi_packed(
        y_train, packed, n, row_flip, maf, row_mean.astype(np.float32), inv_sd, train,
        n_iter=1000, burnin=300, seed=11)
    bc_test = b[0] + z[:, test].T @ beta_c
    print(f"BayesCpi h2 {h2_c:.3f}, pi (share of markers with an effect) {pi:.3f}, "
          f"{n_in:.0f} markers in; accuracy {accuracy(bc_test):.3f}")

    acc = [accuracy(test_pred), accuracy(rr_test), accuracy(bc_test)]
    assert abs(h2 - H2) < 0.2
    assert converged and min(acc) > 0.5, acc
    # GBLUP and rrBLUP fit nearly the same model: their predictions agree.
    assert np.corrcoef(np.ravel(test_pred), np.ravel(rr_test))[0, 1] > 0.95


if __name__ == "__main__":
    main()
