"""AI-REML with two kernels: ai_reml_multi_f64 (the default, probe traces far
from the optimum and exact traces to finish, and exact traces throughout)
against `gemma -vc 2 -mk` on the same two relationship matrices, runs
interleaved, medians and ratios of wall time. bench/aireml_traces.py compares
the two modes over sizes and phenotypes.

The kernels are `gemma -gk 1` on the two halves of the markers of a
`plink2 --dummy` set; the phenotype is simulated with h^2 = 0.5 split evenly
between them. gemma's wall time includes reading the two kernel text files;
the line "gemma compute" is the computation time gemma logs itself.

usage: python bench/aireml.py [--threads k] [--reps r] [n_samples [n_markers]]
       (defaults: 4 threads, 3 repetitions, 2000 samples, 20000 markers)

--threads k sets OPENBLAS_NUM_THREADS=k for this process (before OpenBLAS is
loaded) and for gemma.
"""
import os
import subprocess
import sys
import tempfile
import time

THREADS = "4"
REPS = 3
if __name__ == "__main__":
    for flag in ("--threads", "--reps"):
        if flag in sys.argv:
            _i = sys.argv.index(flag)
            if flag == "--threads":
                THREADS = sys.argv[_i + 1]
            else:
                REPS = int(sys.argv[_i + 1])
            del sys.argv[_i:_i + 2]
    os.environ["OPENBLAS_NUM_THREADS"] = THREADS

import numpy as np  # noqa: E402

import qorvel  # noqa: E402
from common import DATA, dummy_set  # noqa: E402


def half_kernels(prefix):
    """The two gemma -gk 1 kernels of the first and second half of the
    markers, cached as text (for gemma) and .npy (for the module)."""
    out = []
    with open(prefix + ".bim") as f:
        ids = [line.split()[1] for line in f]
    halves = [ids[: len(ids) // 2], ids[len(ids) // 2:]]
    for h, keep in enumerate(halves):
        sub = f"{prefix}_half{h}"
        txt = os.path.join(DATA, "output", os.path.basename(sub) + ".cXX.txt")
        npy = sub + ".cXX.npy"
        if not os.path.exists(npy):
            with open(sub + ".snps", "w") as f:
                f.write("\n".join(keep) + "\n")
            subprocess.run(["plink2", "--bfile", prefix, "--extract", sub + ".snps", "--make-bed",
                            "--out", sub], check=True, capture_output=True)
            # gemma reads phenotypes from the .fam; give every sample one.
            fam = open(sub + ".fam").read().splitlines()
            with open(sub + ".fam", "w") as f:
                for line in fam:
                    f.write(" ".join(line.split()[:5] + ["1"]) + "\n")
            subprocess.run(["gemma", "-bfile", sub, "-gk", "1", "-o", os.path.basename(sub)],
                           cwd=DATA, check=True, capture_output=True)
            np.save(npy, np.loadtxt(txt))
        out.append((txt, np.load(npy)))
    return out


def gemma_vc(kernel_files, pheno_file, workdir):
    mk = os.path.join(workdir, "mk.txt")
    with open(mk, "w") as f:
        f.write("\n".join(kernel_files) + "\n")
    subprocess.run(["gemma", "-p", pheno_file, "-mk", mk, "-vc", "2", "-o", "vc"], cwd=workdir,
                   check=True, capture_output=True)
    sigma2, minutes = None, None
    for line in open(os.path.join(workdir, "output", "vc.log.txt")):
        if line.startswith("## sigma2 estimates ="):
            sigma2 = np.array([float(t) for t in line.split("=")[1].split()])
        if line.startswith("## total computation time ="):
            minutes = float(line.split("=")[1].split()[0])
    return sigma2, minutes * 60


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    m = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    prefix = dummy_set(n, m)
    (f1, k1), (f2, k2) = half_kernels(prefix)
    rng = np.random.default_rng(2026)
    cov = 0.25 * k1 + 0.25 * k2 + 0.5 * np.eye(n)
    w, v = np.linalg.eigh(cov)
    y = 10.0 + v @ (np.sqrt(np.maximum(w, 0)) * rng.standard_normal(n))
    ks, x = np.stack([k1, k2]), np.ones((n, 1))
    with tempfile.TemporaryDirectory() as work:
        pheno = os.path.join(work, "y.txt")
        np.savetxt(pheno, y, fmt="%.17g")
        est = {}
        runs = {
            "probes": lambda: est.__setitem__("probes", qorvel.ai_reml_multi_f64(ks, x, y)),
            "exact": lambda: est.__setitem__("exact", qorvel.ai_reml_multi_f64(ks, x, y, trace_probes=0)),
            "gemma": lambda: est.__setitem__("gemma", gemma_vc([f1, f2], pheno, work)),
        }
        times = {k: [] for k in runs}
        for _ in range(REPS):
            for k, fn in runs.items():
                t0 = time.perf_counter()
                fn()
                times[k].append(time.perf_counter() - t0)
    med = {k: float(np.median(t)) for k, t in times.items()}
    print(f"n={n} markers={m} OPENBLAS_NUM_THREADS={THREADS} reps={REPS} load: "
          f"{open('/proc/loadavg').read().split()[:3]}")
    g_sigma, g_compute = est["gemma"]
    print(f"{'':14}{'median s':>10}{'ratio':>8}  components (iterations, converged, REML)")
    print(f"{'gemma -vc 2':14}{med['gemma']:10.2f}{1.0:8.2f}  {np.round(g_sigma, 5)}")
    print(f"{'gemma compute':14}{g_compute:10.2f}")
    for k in ("probes", "exact"):  # "probes": the default
        theta, ml, reml, it, conv = est[k]
        print(f"{'qorvel ' + k:14}{med[k]:10.2f}{med[k] / med['gemma']:8.3f}  {np.round(theta, 5)} "
              f"({it}, {conv}, {reml:.3f})")


if __name__ == "__main__":
    main()
