"""Simulation, then an association scan.

Simulates 5000 markers for 100 families (sire, dam, two children) and 200
unrelated samples, with a polygenic trait drawn along the way (SimEngine:
a normal effect for every marker) and four planted markers added on top
(in four of the five chunks, the most common of its first 50 markers);
writes the genotypes chunk by chunk as a PLINK set and scans it with the
streamed linear model. The planted markers are the four strongest hits.

    python examples/simulate_and_scan.py [output folder]

Without a folder the files go to a temporary one, removed at the end.
"""
import pathlib
import sys
import tempfile

import numpy as np

import qorvel

N_FAMILIES, N_UNRELATED, N_MARKERS, CHUNK = 100, 200, 5000, 1000
PLANTED = {0: 0.5, 1: -0.5, 3: 0.5, 4: -0.5}     # chunk -> effect per copy of the planted marker


def main(out):
    # Columns: families first (sire, dam, child 1, child 2), then the unrelated.
    fam = np.arange(N_FAMILIES)
    sire, dam, child1, child2 = 4 * fam, 4 * fam + 1, 4 * fam + 2, 4 * fam + 3
    n = 4 * N_FAMILIES + N_UNRELATED
    unrelated = np.arange(4 * N_FAMILIES, n)
    ids = [f"F{i // 4:03d}_{'SDAB'[i % 4]}" for i in range(4 * N_FAMILIES)] + \
          [f"U{i:03d}" for i in range(N_UNRELATED)]

    engine = qorvel.SimEngine(N_MARKERS, n, chunk_size=CHUNK, maf_low=0.05, maf_high=0.5, seed=42,
                              sire_idx=sire.tolist(), dam_idx=dam.tolist(),
                              child_groups=[child1.tolist(), child2.tolist()],
                              unrelated_idx=unrelated.tolist(), beta_seed=7, beta_sd=0.01)
    polygenic = np.zeros(n, dtype=np.float32)
    planted = np.zeros(n, dtype=np.float32)
    prefix = str(out / "sim")
    writer = qorvel.PlinkStreamWriter(prefix, ids, None)
    planted_sites, start = {}, 0
    while (chunk := engine.next_chunk(polygenic)) is not None:   # adds this chunk's G'b to polygenic
        geno, sites = chunk                                         # int8 (markers x samples), SiteInfo
        number = start // CHUNK
        if number in PLANTED:
            freq = geno[:50].mean(axis=1) / 2
            j = int(np.argmax(np.minimum(freq, 1 - freq)))
            beta = np.zeros(len(sites), dtype=np.float32)
            beta[j] = PLANTED[number]
            qorvel.sim_trait_accumulate_i8_f32(planted, geno, beta)   # planted += G'beta
            planted_sites[(sites[j].chrom, sites[j].pos)] = start + j
        writer.write_chunk(geno, sites)
        start += len(sites)
    writer.close()
    del writer                                                      # releases the files
    print(f"simulated {engine.generated_snps} markers x {engine.n_samples} samples -> {prefix}.bed")

    rng = np.random.default_rng(3)
    y = polygenic + planted + rng.normal(size=n)
    print(f"trait variance: polygenic {polygenic.var():.3f}, planted {planted.var():.3f}, total {y.var():.3f}")

    tsv = str(out / "sim.assoc.tsv")
    written, scanned = qorvel.lm_stream_bed_to_tsv(prefix, y.astype(np.float64), np.ones((n, 1)), None, tsv,
                                                   maf_threshold=0.01)
    lines = [line.rstrip("\n").split("\t") for line in open(tsv)]
    header, body = lines[0], lines[1:]
    p = np.array([float(f[header.index("pwald")]) for f in body])
    order = np.argsort(p)
    print(f"scanned {scanned} markers, {written} tested; strongest hits:")
    print("  marker  " + "\t".join(header))
    for i in order[:6]:
        key = (body[i][0], int(body[i][1]))
        print(f"  {planted_sites.get(key, '-')!s:<7} " + "\t".join(body[i]))
    top = {(body[i][0], int(body[i][1])) for i in order[:len(PLANTED)]}
    assert top == set(planted_sites), top
    assert p[order[len(PLANTED) - 1]] < 0.05 / written


if __name__ == "__main__":
    if len(sys.argv) > 1:
        main(pathlib.Path(sys.argv[1]))
    else:
        with tempfile.TemporaryDirectory(prefix="qorvel-sim-") as tmp:
            main(pathlib.Path(tmp))
