"""Genome-wide association with relatedness and population structure:
QC -> relationship matrix -> principal components -> mixed-model scans
(per-marker REML and FaST-LMM) -> both traits and models in one driver run.

Input: data/demo.{bed,bim,fam} (600 samples in three populations, with
families) and data/demo_pheno.tsv (sex, trait_a, trait_b). trait_a has the
planted markers rs500, rs1700 and rs3200, trait_b rs900 and rs2500 (see
data/make_demo.py).

    python examples/gwas_mixed_model.py [output folder]

The association tables go to the folder, or to a temporary one removed at
the end.
"""
import pathlib
import sys
import tempfile

import numpy as np

import qorvel

DATA = pathlib.Path(__file__).resolve().parent.parent / "data"
PREFIX = str(DATA / "demo")
PLANTED = {"trait_a": {"rs500", "rs1700", "rs3200"}, "trait_b": {"rs900", "rs2500"}}


def read_table(path):
    lines = [line.rstrip("\n").split("\t") for line in open(path)]
    return lines[0], lines[1:]


def top_hits(tsv, names, k):
    """The k lines of an association TSV with the smallest pwald, as
    (marker name, pwald, beta)."""
    header, body = read_table(tsv)
    p = np.array([float(f[header.index("pwald")]) for f in body])
    beta = [f[header.index("beta")] for f in body]
    order = np.argsort(p, kind="stable")[:k]
    return [(names[i], p[i], beta[i]) for i in order]


def main(out):
    # 1. QC: keep markers with MAF >= 1% and at most 5% missing calls.
    packed, _, maf, _, row_flip, site_keep, n, n_all = qorvel.prepare_bed_2bit_packed(
        PREFIX, maf_threshold=0.01, max_missing_rate=0.05)
    bim = [line.split() for line in open(f"{PREFIX}.bim")]
    kept = [b for b, keep in zip(bim, site_keep) if keep]
    names = [b[1] for b in kept]
    chrom, pos = [b[0] for b in kept], [int(b[3]) for b in kept]
    # Packed codes count the second .bim allele; a flipped row counts the
    # first. The TSV's allele1 column is the counted allele, so beta is per
    # copy of allele1.
    allele0 = [b[5] if f else b[4] for b, f in zip(kept, row_flip)]
    allele1 = [b[4] if f else b[5] for b, f in zip(kept, row_flip)]
    m = len(kept)
    print(f"QC: kept {m} of {n_all} markers, {n} samples")
    # data/make_demo.py gave rs130, rs230, ... 15% missing calls and made
    # rs170, rs270, ... nearly monomorphic.
    removed = {b[1] for b, keep in zip(bim, site_keep) if not keep}
    assert {f"rs{j}" for j in range(130, n_all, 100)} | {f"rs{j}" for j in range(170, n_all, 100)} <= removed

    # Phenotypes and sex, in .fam order.
    iids = [line.split()[1] for line in open(f"{PREFIX}.fam")]
    header, body = read_table(DATA / "demo_pheno.tsv")
    by_id = {f[0]: f for f in body}
    col = {name: np.array([float(by_id[i][header.index(name)]) for i in iids])
           for name in ("sex", "trait_a", "trait_b")}

    # 2. Relationship matrix (standardised) and its eigen-decomposition.
    grm = qorvel.grm_packed_f32(packed, n, row_flip, maf, method=2)
    eigvals, eigvecs, *_ = qorvel.native_eigh_from_array_f64(grm.astype(np.float64))
    print(f"GRM: {grm.shape}, mean diagonal {np.mean(np.diag(grm)):.3f}")

    # 3. Principal components: the leading eigenvectors separate the populations.
    pcs = eigvecs[:, ::-1][:, :2]
    groups = np.array([i.split("_")[0] for i in iids])
    for g in ("P1", "P2", "P3", "ADX"):
        print(f"  {g:<4} mean PC1 {pcs[groups == g, 0].mean():+.3f}  PC2 {pcs[groups == g, 1].mean():+.3f}")
    # Every P1, P2, P3 sample lies nearest to its own population's centre.
    labels = np.array(["P1", "P2", "P3"])
    centres = np.array([pcs[groups == g].mean(axis=0) for g in labels])
    pure = np.isin(groups, labels)
    nearest = labels[np.argmin(np.linalg.norm(pcs[pure, None] - centres[None], axis=2), axis=1)]
    assert (nearest == groups[pure]).all()

    # 4. Mixed model of trait_a: rotate into the eigenbasis, fit the null model.
    x = np.column_stack([np.ones(n), col["sex"] == 2])
    u_t = np.ascontiguousarray(eigvecs.T, dtype=np.float32)      # U': one eigenvector per row
    xcov, y_rot = qorvel.lmm_rotate_x_y_with_ut_f64(u_t, x, col["trait_a"])
    y_rot = y_rot[:, 0].copy()
    lbd, ml0, _ = qorvel.lmm_reml_null_f32(eigvals, xcov, y_rot, -5.0, 5.0)
    print(f"null model of trait_a: lambda = var_e/var_g = {lbd:.3f}, h2 ~ {1 / (1 + lbd):.2f}")

    lmm_tsv = str(out / "trait_a.lmm.tsv")
    written = qorvel.lmm_reml_assoc_packed_f32_to_tsv(
        packed, n, row_flip, maf, eigvals, xcov, y_rot, u_t,
        chrom, pos, allele0, allele1, lmm_tsv, nullml=ml0)
    assert written == m

    # FaST-LMM: the null fit and the rotation happen inside the call; an
    # intercept is added to x, so pass the covariates alone.
    lbd_f, _, _, fast = qorvel.fastlmm_assoc_packed_f32(
        packed, n, row_flip, maf, eigvecs.astype(np.float32), eigvals.astype(np.float32),
        col["trait_a"], x[:, 1:].copy())
    print(f"FaST-LMM null lambda {lbd_f:.3f}; columns beta, se, pwald, plrt: {fast.shape}")

    bonferroni = 0.05 / m
    print("trait_a, per-marker REML, strongest associations:")
    for name, p, beta in top_hits(lmm_tsv, names, 5):
        print(f"  {name:<7} pwald {p:.2e}  beta {beta}")
    lmm_top = {name for name, p, _ in top_hits(lmm_tsv, names, 5) if p < bonferroni}
    fast_top = {names[i] for i in np.argsort(fast[:, 2])[:5] if fast[i, 2] < bonferroni}
    assert PLANTED["trait_a"] <= lmm_top, lmm_top
    assert PLANTED["trait_a"] <= fast_top, fast_top

    # 5. Both traits, linear model with PCs and FaST-LMM, in one driver run.
    plan = qorvel.gwas_trait_model_dispatch_v2(["lm", "fastlmm"], ["trait_a", "trait_b"])
    x_pc = np.column_stack([x, pcs])
    jobs = []
    for step in plan:
        y = col[step["trait"]]
        job = dict(model=step["model"], trait=step["trait"],
                   out_tsv=str(out / f"{step['trait']}.{step['model']}.tsv"))
        if step["model"] == "lm":
            job.update(y=y, x=x_pc)
        else:
            job.update(y=y, u=eigvecs.astype(np.float32), s=eigvals.astype(np.float32),
                       x=x_pc[:, 1:].copy())
        jobs.append(job)
    events = []
    results = qorvel.gwas_packed_unified_to_tsv(
        jobs, packed, n, row_flip, maf, chrom, pos, allele0, allele1,
        progress_callback=lambda event, i, total, model, trait, *_: events.append((event, model, trait)))
    print(f"driver: {len(results)} jobs, {len(events)} events")
    for res in results:
        hits = top_hits(res["out_tsv"], names, len(PLANTED[res["trait"]]))
        print(f"  {res['trait']} {res['model']:<8}", ", ".join(f"{h[0]} ({h[1]:.1e})" for h in hits))
        assert {h[0] for h in hits} == PLANTED[res["trait"]], (res["trait"], res["model"], hits)


if __name__ == "__main__":
    if len(sys.argv) > 1:
        main(pathlib.Path(sys.argv[1]))
    else:
        with tempfile.TemporaryDirectory(prefix="qorvel-gwas-") as tmp:
            main(pathlib.Path(tmp))
