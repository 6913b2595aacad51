"""Genotype files: LD pruning -> VCF export -> re-import -> merge.

Prunes data/demo (4000 markers in linkage disequilibrium) to markers with
r2 <= 0.2 inside windows of 50 markers, exports the pruned set as two VCF
files (one per half of the samples, one of them gzip-compressed), reads
them back, and merges them into one PLINK set again, which holds the same
calls as the pruned set.

    python examples/ld_prune_vcf_merge.py [output folder]

Without a folder the files go to a temporary one, removed at the end.
"""
import pathlib
import sys
import tempfile

import numpy as np

import qorvel

DATA = pathlib.Path(__file__).resolve().parent.parent / "data"
WINDOW, R2_MAX = 50, 0.2


def read_all(reader, chunk_size=1000):
    """Every chunk of a chunk reader: (dosages markers x samples, sites)."""
    values, sites = [], []
    while (chunk := reader.next_chunk(chunk_size)) is not None:
        values.append(chunk[0])
        sites.extend(chunk[1])
    return np.concatenate(values), sites


def same_calls(a, a_sites, b, b_sites):
    """Whether two dosage matrices hold the same calls at the same sites,
    whichever allele each of them counts."""
    if [(s.chrom, s.pos) for s in a_sites] != [(s.chrom, s.pos) for s in b_sites]:
        return False
    for i, (sa, sb) in enumerate(zip(a_sites, b_sites)):
        row = b[i] if sa.alt_allele == sb.alt_allele else 2 - b[i]
        if not np.array_equal(a[i], row, equal_nan=True):
            return False
    return True


def largest_r2_in_windows(geno, chrom, rows):
    """The largest r2 of two markers of one chromosome less than WINDOW
    source rows apart, over the samples called in both (the pruner's r2)."""
    worst = 0.0
    for c in np.unique(chrom):
        x, r = geno[chrom == c], rows[chrom == c]
        called = (~np.isnan(x)).astype(np.float64)
        x = np.nan_to_num(x)
        n, s, q = called @ called.T, x @ called.T, (x * x) @ called.T
        cov = n * (x @ x.T) - s * s.T                # per pair, times n squared
        var = n * q - s * s                          # var[i, j]: of marker i over the pair
        den = var * var.T
        r2 = np.where(den > 0, cov * cov / np.where(den > 0, den, 1), 0.0)
        near = np.abs(r[:, None] - r[None, :]) < WINDOW
        np.fill_diagonal(near, False)
        worst = max(worst, r2[near].max())
    return worst


def main(out):
    source = str(DATA / "demo")
    pruned = str(out / "pruned")

    # 1. LD pruning into a new PLINK set (of a linked pair the variant with
    # the lower minor-allele frequency goes).
    kept, total = qorvel.bed_prune_to_plink_native(source, pruned, window_variants=WINDOW,
                                                   r2_threshold=R2_MAX)
    print(f"LD pruning: kept {kept} of {total} markers (r2 <= {R2_MAX} within {WINDOW} markers)")
    assert 0 < kept < total

    # Check: no two kept markers less than WINDOW source rows apart are linked.
    src_row = {line.split()[1]: i for i, line in enumerate(open(f"{source}.bim"))}
    bim = [line.split() for line in open(f"{pruned}.bim")]
    rows = np.array([src_row[b[1]] for b in bim])
    chrom = np.array([b[0] for b in bim])
    geno, sites = read_all(qorvel.BedChunkReader(pruned))
    worst = largest_r2_in_windows(geno.astype(np.float64), chrom, rows)
    print(f"  largest r2 left inside a window: {worst:.3f}")
    assert worst <= R2_MAX + 1e-9

    # 2. VCF export: the first half of the samples to a gzip VCF (one gzip
    # member), the second half to a plain one.
    ids = [line.split()[1] for line in open(f"{pruned}.fam")]
    halves = ids[:300], ids[300:]
    vcfs = [str(out / "half1.vcf.gz"), str(out / "half2.vcf")]
    for path, samples in zip(vcfs, halves):
        stats = qorvel.convert_genotypes(pruned, path, sample_ids=samples)
        print(f"  {stats.out}: {stats.n_samples} samples, {stats.n_sites_written} sites")
        assert stats.n_sites_written == kept

    # 3. Re-import: each VCF holds the calls of its samples.
    for path, samples in zip(vcfs, halves):
        reader = qorvel.VcfChunkReader(path)
        back, back_sites = read_all(reader)
        assert reader.sample_ids == list(samples)
        want, want_sites = read_all(qorvel.BedChunkReader(pruned, sample_ids=list(samples)))
        assert same_calls(back, back_sites, want, want_sites), path
    print("  re-imported VCF calls equal the pruned set's")

    # 4. Merge the two VCF files back into one PLINK set.
    merged = str(out / "merged")
    stats = qorvel.merge_genotypes(vcfs, merged)
    print(f"merge: {stats.n_samples_total} samples {stats.sample_counts}, "
          f"{stats.n_sites_written} sites written of {stats.n_sites_union_seen} seen")
    back, back_sites = read_all(qorvel.BedChunkReader(merged))
    assert [line.split()[1] for line in open(f"{merged}.fam")] == ids
    assert same_calls(back, back_sites, geno, sites)
    print(f"  merged set equals the pruned set; marker IDs now {open(f'{merged}.bim').readline().split()[1]}")


if __name__ == "__main__":
    if len(sys.argv) > 1:
        main(pathlib.Path(sys.argv[1]))
    else:
        with tempfile.TemporaryDirectory(prefix="qorvel-ld-") as tmp:
            main(pathlib.Path(tmp))
