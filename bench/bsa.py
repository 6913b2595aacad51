"""preprocess_bsa on a 1,000,000-row two-bulk table (12 chromosomes, window
1 Mb, step 0.1 Mb) against a pandas + NumPy + SciPy pipeline of the same
steps, outputs compared, side by side in one run."""
import os
import sys

import numpy as np
import pandas as pd
from scipy.special import xlogy

import qorvel
from common import DATA, interleaved_medians

N_ROWS, N_CHR = 1_000_000, 12
ARGS = dict(min_dp=5, min_gq=10, total_dp_min=20, total_dp_max=200, ref_allele_freq=0.05,
            depth_difference=60, window_mb=1.0, step_mb=0.1)


def make_table(path):
    rng = np.random.default_rng(1)
    chrom = np.repeat(np.arange(1, N_CHR + 1), N_ROWS // N_CHR + 1)[:N_ROWS]
    pos = np.concatenate([np.sort(rng.integers(1, 30_000_000, (chrom == c).sum())) for c in range(1, N_CHR + 1)])
    dp1, dp2 = rng.integers(0, 100, N_ROWS), rng.integers(0, 100, N_ROWS)
    a1 = rng.binomial(dp1, 0.5)
    a2 = rng.binomial(dp2, rng.uniform(0.2, 0.8, N_ROWS))
    df = pd.DataFrame({"CHROM": ["chr%02d" % c for c in chrom], "POS": pos,
                       "L.DP": dp1, "L.AD": [f"{d - a},{a}" for d, a in zip(dp1, a1)],
                       "L.GQ": rng.integers(0, 99, N_ROWS),
                       "H.DP": dp2, "H.AD": [f"{d - a},{a}" for d, a in zip(dp2, a2)],
                       "H.GQ": rng.integers(0, 99, N_ROWS)})
    df.to_csv(path, sep="\t", index=False)


def pipeline(path, out):
    a = ARGS
    df = pd.read_csv(path, sep="\t", dtype={"CHROM": str})
    dp1, dp2, gq1, gq2 = (df[c].to_numpy(np.int64) for c in ("L.DP", "H.DP", "L.GQ", "H.GQ"))
    keep = (dp1 >= a["min_dp"]) & (dp2 >= a["min_dp"]) & (gq1 >= a["min_gq"]) & (gq2 >= a["min_gq"])
    tot = dp1 + dp2
    keep &= (tot >= a["total_dp_min"]) & (tot <= a["total_dp_max"]) & (np.abs(dp1 - dp2) <= a["depth_difference"])
    keep &= (dp1 > 0) & (dp2 > 0)
    df = df[keep]
    dp1, dp2 = df["L.DP"].to_numpy(np.int64), df["H.DP"].to_numpy(np.int64)
    alt1 = df["L.AD"].str.rsplit(",", n=1).str[-1].astype(np.int64).to_numpy()
    alt2 = df["H.AD"].str.rsplit(",", n=1).str[-1].astype(np.int64).to_numpy()
    s1, s2 = alt1 / dp1, alt2 / dp2
    r = a["ref_allele_freq"]
    k2 = ~(((s1 < r) & (s2 < r)) | ((s1 > 1 - r) & (s2 > 1 - r)))
    df, s1, s2, alt1, alt2, dp1, dp2 = df[k2], s1[k2], s2[k2], alt1[k2], alt2[k2], dp1[k2], dp2[k2]
    key = df["CHROM"].str.upper().str.replace("^CHR", "", regex=True).astype(float).astype(np.int64).to_numpy()
    pos = df["POS"].to_numpy(float)
    ref1, ref2 = np.maximum(dp1 - alt1, 0).astype(float), np.maximum(dp2 - alt2, 0).astype(float)
    alt1, alt2 = alt1.astype(float), alt2.astype(float)
    b1, b2, rr, aa = alt1 + ref1, alt2 + ref2, ref1 + ref2, alt1 + alt2
    d = b1 + b2 + 1e-10
    g = np.zeros(len(pos))
    for o, e in ((ref1, b1 * rr / d), (alt1, b1 * aa / d), (ref2, rr * b2 / d), (alt2, aa * b2 / d)):
        o, e = np.maximum(o, 1e-10), np.maximum(e, 1e-10)
        g += xlogy(o, o / e)
    g *= 2
    delta = s2 - s1
    ed = np.sqrt(2 * delta * delta)
    chroms = np.unique(key)
    order = np.lexsort((pos, key))
    key, pos, s1, s2, delta, ed, g = (x[order] for x in (key, pos, s1, s2, delta, ed, g))
    last = np.array([pos[key == c][-1] for c in chroms])
    gap = np.floor(0.02 * last.sum())
    offs = np.concatenate([[0.0], np.cumsum(last + gap)[:-1]])
    off_of = dict(zip(chroms, offs))
    offv = np.array([off_of[c] for c in key])
    raw = pd.DataFrame({"chr": key, "pos": pos + offv, "pos_raw": pos, "L.SNPindex": s1, "H.SNPindex": s2,
                        "Delta.SNPindex(H-L)": delta, "ED": ed, "G": g})
    raw.to_csv(out + "_raw.tsv", sep="\t", index=False, float_format="%.6f")
    window, step = a["window_mb"] * 1e6, a["step_mb"] * 1e6
    half, min_sites = window / 2, max(5, int(window * 1e-4))
    rows = []
    for c in chroms:
        m = key == c
        p, v = pos[m], [s1[m], s2[m], delta[m], ed[m] ** 4]
        gg = g[m]
        cs = [np.concatenate([[0.0], np.cumsum(x)]) for x in v]
        centres = np.arange(p[0] + step, p[-1], step)
        lo, hi = np.searchsorted(p, centres - half, "left"), np.searchsorted(p, centres + half, "right")
        for cc, l, h in zip(centres, lo, hi):
            if h - l < min_sites:
                continue
            u = np.abs(p[l:h] - cc) / half
            w = np.where(u <= 1, (1 - u ** 3) ** 3, 0.0)
            gp = (w * gg[l:h]).sum() / w.sum() if w.sum() > 0 else np.nan
            rows.append((c, cc + off_of[c], cc, *[(x[h] - x[l]) / (h - l) for x in cs], gp))
    sm = pd.DataFrame(rows, columns=["chr", "pos", "pos_raw", "L.SNPindex", "H.SNPindex",
                                     "Delta.SNPindex(H-L)", "ED_power", "Gprime"])
    sm.to_csv(out + "_smooth.tsv", sep="\t", index=False, float_format="%.6f")


def main():
    reps = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    os.makedirs(DATA, exist_ok=True)
    path = os.path.join(DATA, "bsa_1m.tsv")
    if not os.path.exists(path):
        make_table(path)
    ours, peer = os.path.join(DATA, "bsa_qv"), os.path.join(DATA, "bsa_pd")
    t_q, t_p = interleaved_medians([lambda: qorvel.preprocess_bsa(path, "L", "H", ours, **ARGS),
                                    lambda: pipeline(path, peer)], reps)
    for suf in ("_raw.tsv", "_smooth.tsv"):
        a = pd.read_csv(ours + suf, sep="\t")
        b = pd.read_csv(peer + suf, sep="\t")
        assert a.shape == b.shape, (suf, a.shape, b.shape)
        diff = np.nanmax(np.abs(a.to_numpy(float) - b.to_numpy(float)) / (1 + np.abs(b.to_numpy(float))))
        print(f"{suf}: {len(a)} rows, max relative difference {diff:.2e}")
    print(f"preprocess_bsa {t_q:.3f} s, pandas pipeline {t_p:.3f} s, ratio {t_q / t_p:.3f} (goal <= 0.2)")
    print("load:", os.getloadavg())


if __name__ == "__main__":
    main()
