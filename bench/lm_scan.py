"""Linear-model association scans: this build against a baseline build (the
module of another folder), on the same PLINK set, covariates and thread
count, and both against `plink2 --glm`: medians of interleaved repeated runs
and their ratios.

  - glmf32_packed_assoc_to_tsv: the packed record already loaded in memory;
  - glmf32_packed_assoc: the same scan into an array;
  - glmf32_packed: the array with every coefficient's p-value;
  - glmf32: dense float32 rows (the first --dense-markers markers, decoded);
  - lm_stream_bed_to_tsv: straight from the .bed/.bim/.fam files;
  - plink2 --glm hide-covar: from the files (process start included).

The set (no missing genotypes, a scalar phenotype) is made once by
`plink2 --dummy` under bench/data/ (git-ignored), with three normal
covariates; every scan adds an intercept. Each build runs in a worker
process of its own that loads the set once and times one scan per request,
so that the runs of the two builds alternate and a busy machine slows both
alike. The two builds' files are compared (largest change in log10 p).

usage: python bench/lm_scan.py [--samples 5000] [--markers 200000]
                               [--threads 8] [--repeats 5] [--dense-markers 20000]
                               [--baseline DIR] [--module-dir DIR] [--no-plink] [--clock wall|cpu]
"""
import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import time

import numpy as np

from common import dummy_set

ROOT = pathlib.Path(__file__).resolve().parent
SCANS = ["packed_tsv", "packed_assoc", "packed_coef", "dense", "stream"]
LABELS = {
    "packed_tsv": "glmf32_packed_assoc_to_tsv (packed loaded)",
    "packed_assoc": "glmf32_packed_assoc (array)",
    "packed_coef": "glmf32_packed (array)",
    "dense": "glmf32 (dense rows)",
    "stream": "lm_stream_bed_to_tsv (from the files)",
}


def make_set(n, m):
    prefix = dummy_set(n, m, "acgt", "scalar-pheno")
    covar = pathlib.Path(f"{prefix}.covar")
    if not covar.exists():
        rng = np.random.default_rng(1)
        with open(covar, "w") as f:
            f.write("#FID\tIID\tc1\tc2\tc3\n")
            for line in open(f"{prefix}.fam"):
                fid, iid = line.split()[:2]
                f.write(f"{fid}\t{iid}\t" + "\t".join(f"{v:.6f}" for v in rng.normal(size=3)) + "\n")
    return prefix, covar


def worker(prefix, covar, threads, dense_markers, out_dir, clock):
    """Loads the set, answers "ready", then times one scan per line read
    from stdin (its name), answering with the seconds it took on `clock`."""
    import qorvel
    fam = [line.split() for line in open(f"{prefix}.fam")]
    y = np.array([float(f[5]) for f in fam])
    cov = np.array([[float(v) for v in line.split()[2:]] for line in list(open(covar))[1:]])
    x = np.column_stack([np.ones(len(y)), cov])
    ixx = np.linalg.inv(x.T @ x)
    bim = [line.split() for line in open(f"{prefix}.bim")]
    packed, _, maf, _, n_samples = qorvel.load_bed_2bit_packed(str(prefix))
    flip = np.asarray(qorvel.bed_packed_row_flip_mask(packed, n_samples), dtype=bool)
    chrom = [b[0] for b in bim]
    pos = [int(b[3]) for b in bim]
    # The counted allele is the second BIM allele, or the first on a flipped row.
    allele0 = [b[5] if f else b[4] for b, f in zip(bim, flip)]
    allele1 = [b[4] if f else b[5] for b, f in zip(bim, flip)]
    k = min(dense_markers, len(packed))
    g = qorvel.bed_packed_decode_rows_f32(packed[:k], n_samples, np.arange(k, dtype=np.int64),
                                          flip[:k], maf[:k])
    g = np.ascontiguousarray(g, dtype=np.float32)
    runs = {
        "packed_tsv": lambda: qorvel.glmf32_packed_assoc_to_tsv(
            y, x, None, packed, n_samples, flip, maf, chrom, pos, allele0, allele1,
            str(out_dir / "packed.tsv"), threads=threads),
        "packed_assoc": lambda: qorvel.glmf32_packed_assoc(y, x, ixx, packed, n_samples, flip, maf,
                                                           threads=threads),
        "packed_coef": lambda: qorvel.glmf32_packed(y, x, ixx, packed, n_samples, flip, maf,
                                                    threads=threads),
        "dense": lambda: qorvel.glmf32(y, x, ixx, g, threads=threads),
        "stream": lambda: qorvel.lm_stream_bed_to_tsv(str(prefix), y, x, None, str(out_dir / "stream.tsv"),
                                                      threads=threads),
    }
    print("ready", flush=True)
    for line in sys.stdin:
        name = line.strip()
        if name == "quit":
            break
        t0 = clock()
        runs[name]()
        print(f"{clock() - t0:.6f}", flush=True)


class Worker:
    def __init__(self, module_dir, args, out_dir):
        env = dict(os.environ)
        if module_dir:
            env["PYTHONPATH"] = os.path.abspath(module_dir)
        out_dir.mkdir(parents=True, exist_ok=True)
        self.p = subprocess.Popen(
            [sys.executable, __file__, "--worker", "--samples", str(args.samples), "--markers",
             str(args.markers), "--threads", str(args.threads), "--dense-markers",
             str(args.dense_markers), "--clock", args.clock, "--out", str(out_dir)],
            env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if self.p.stdout.readline().strip() != "ready":
            raise RuntimeError("worker failed to start")
        self.where = subprocess.run([sys.executable, "-c", "import qorvel; print(qorvel.__file__)"],
                                    env=env, capture_output=True, text=True).stdout.strip()

    def time(self, name):
        self.p.stdin.write(name + "\n")
        self.p.stdin.flush()
        return float(self.p.stdout.readline())

    def close(self):
        self.p.stdin.write("quit\n")
        self.p.stdin.close()
        self.p.wait()


def log10_p_change(a, b, col=7):
    pa = np.array([float(line.split("\t")[col]) for line in list(open(a))[1:]])
    pb = np.array([float(line.split("\t")[col]) for line in list(open(b))[1:]])
    ok = np.isfinite(pa) & np.isfinite(pb)
    assert (np.isnan(pa) == np.isnan(pb)).all(), "NaN rows differ"
    return float(np.max(np.abs(np.log10(pa[ok]) - np.log10(pb[ok])))) if ok.any() else 0.0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=5000)
    ap.add_argument("--markers", type=int, default=200000)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--dense-markers", type=int, default=20000)
    ap.add_argument("--baseline", default=None, help="folder of the module to compare with")
    ap.add_argument("--module-dir", default=None, help="folder of this build's module")
    ap.add_argument("--no-plink", action="store_true")
    ap.add_argument("--clock", choices=["wall", "cpu"], default="wall",
                    help="cpu: the worker's processor time, all threads (steadier on a busy machine)")
    ap.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--out", default=None, help=argparse.SUPPRESS)
    a = ap.parse_args()
    prefix, covar = make_set(a.samples, a.markers)
    if a.worker:
        clock = time.process_time if a.clock == "cpu" else time.perf_counter
        worker(prefix, covar, a.threads, a.dense_markers, pathlib.Path(a.out), clock)
        return 0
    out = ROOT / "data" / "out"
    builds = {"ours": Worker(a.module_dir, a, out / "ours")}
    if a.baseline:
        builds["baseline"] = Worker(a.baseline, a, out / "baseline")
    plink = not a.no_plink

    def run_plink():
        t0 = time.perf_counter()
        subprocess.run(["plink2", "--bfile", str(prefix), "--covar", str(covar), "--glm", "hide-covar",
                        "--threads", str(a.threads), "--out", str(out / "plink")],
                       check=True, capture_output=True)
        return time.perf_counter() - t0

    for name in SCANS:  # warm the page cache, the pools and the tables
        for w in builds.values():
            w.time(name)
    if plink:
        run_plink()
    times = {(b, s): [] for b in builds for s in SCANS}
    times[("plink2", "")] = []
    for _ in range(a.repeats):  # interleaved: load changes hit every side
        for s in SCANS:
            for b, w in builds.items():
                times[(b, s)].append(w.time(s))
        if plink:
            times[("plink2", "")].append(run_plink())
    for w in builds.values():
        w.close()
    med = {k: statistics.median(v) for k, v in times.items() if v}

    for b, w in builds.items():
        print(f"{b}: {w.where}")
    if a.baseline:
        for name in ("packed", "stream"):
            d = log10_p_change(out / "ours" / f"{name}.tsv", out / "baseline" / f"{name}.tsv")
            print(f"{name}.tsv: largest change in log10 p, ours against baseline: {d:.1e}")
    if plink:
        p_ref = [line.split("\t")[11] for line in list(open(out / "plink.PHENO1.glm.linear"))[1:]]
        p_ref = np.array([np.nan if v == "NA" else float(v) for v in p_ref])
        for name in ("packed", "stream"):
            p = np.array([float(line.split("\t")[7]) for line in list(open(out / "ours" / f"{name}.tsv"))[1:]])
            ok = np.isfinite(p_ref)
            print(f"{name}: largest relative p-value difference to plink2: {np.max(np.abs(p[ok] / p_ref[ok] - 1)):.1e}")

    print(f"{a.samples} samples x {a.markers} markers ({a.dense_markers} dense), 3 covariates + intercept, "
          f"threads={a.threads}, {a.clock} clock, median of {a.repeats} (load average {os.getloadavg()[0]:.1f})")
    head = f"{'scan':<44}{'ours s':>9}"
    if a.baseline:
        head += f"{'base s':>9}{'ours/base':>10}"
    if plink:
        head += f"{'x plink2':>10}"
    print(head)
    for s in SCANS:
        row = f"{LABELS[s]:<44}{med[('ours', s)]:>9.3f}"
        if a.baseline:
            row += f"{med[('baseline', s)]:>9.3f}{med[('ours', s)] / med[('baseline', s)]:>10.3f}"
        if plink:
            row += f"{med[('ours', s)] / med[('plink2', '')]:>10.2f}"
        print(row)
    if plink:
        print(f"{'plink2 --glm (from the files)':<44}{med[('plink2', '')]:>9.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
