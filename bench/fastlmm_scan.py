"""Packed fixed-lambda scan against single_snp of the fastlmm package on the
same PLINK set, kernel and thread count: medians of interleaved runs and their
ratio.

  - ours: native_eigh_from_array_f64 of the kernel +
    fastlmm_assoc_packed_f32_to_tsv (null fit, rotation and scan), given the
    packed record and the kernel in memory;
  - single_snp(Bed, y, K0=the same kernel), in a process of its own with
    BLAS limited to the same threads (interpreter start and imports not
    counted: the child times the call itself).

The set is `plink2 --dummy` (no missing genotypes) under bench/data/, its
phenotype simulated from 500 of its markers with h2 = 0.5 (shared with
lmm_scan.py); the kernel is Z Z'/m of the standardised markers.

usage: python bench/fastlmm_scan.py [--samples 2000] [--markers 50000]
                                    [--threads 8] [--repeats 3]
"""
import argparse
import json
import os
import subprocess
import sys

import numpy as np

import qorvel
from common import interleaved_medians
from lmm_scan import prepare

PEER = r"""
import json, sys, time, warnings
import numpy as np
warnings.filterwarnings("ignore")
from fastlmm.association import single_snp
from pysnptools.kernelreader import KernelData
from pysnptools.snpreader import Bed, SnpData
work, prefix = sys.argv[1], sys.argv[2]
K = np.load(work + "/K.npy")
y = np.load(work + "/y.npy")
bed = Bed(prefix, count_A1=False)
pheno = SnpData(iid=bed.iid, sid=["y"], val=y[:, None])
t0 = time.perf_counter()
res = single_snp(bed, pheno, K0=KernelData(iid=bed.iid, val=K), leave_out_one_chrom=False,
                 count_A1=False)
dt = time.perf_counter() - t0
res[["SNP", "SnpWeight", "SnpWeightSE"]].to_csv(work + "/peer.tsv", sep="\t", index=False)
print(json.dumps(dt))
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=2000)
    ap.add_argument("--markers", type=int, default=50000)
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--repeats", type=int, default=3)
    a = ap.parse_args()
    work, prefix, packed, n_samples, flip, maf, s, U, y = prepare(a.samples, a.markers, a.threads)
    K = (U * s) @ U.T
    K = (K + K.T) / 2
    np.save(work / "K.npy", K)
    np.save(work / "y.npy", y)
    bim = [line.split() for line in open(f"{prefix}.bim")]
    chrom, pos = [b[0] for b in bim], [int(b[3]) for b in bim]
    allele0, allele1 = [b[4] for b in bim], [b[5] for b in bim]
    out_tsv = str(work / "fastlmm_ours.tsv")

    def ours():
        s2, U2 = qorvel.native_eigh_from_array_f64(K, threads=a.threads)[:2]
        qorvel.fastlmm_assoc_packed_f32_to_tsv(
            packed, n_samples, flip, maf, np.ascontiguousarray(U2, dtype=np.float32),
            s2.astype(np.float32), y, None, None, -5.0, 5.0, 50, 1e-2, 0.0, a.threads, "add",
            chrom, pos, allele0, allele1, out_tsv, None, 0, None, None, None)

    env = dict(os.environ, OPENBLAS_NUM_THREADS=str(a.threads), OMP_NUM_THREADS=str(a.threads),
               MKL_NUM_THREADS=str(a.threads))
    peer_times = []

    def peer():
        r = subprocess.run([sys.executable, "-c", PEER, str(work), str(prefix)], env=env,
                           check=True, capture_output=True, text=True)
        peer_times.append(json.loads(r.stdout.strip().splitlines()[-1]))

    t_ours, _ = interleaved_medians([ours, peer], a.repeats)
    t_peer = float(np.median(peer_times[1:]))  # the first run is the warm-up

    got = np.genfromtxt(out_tsv, names=True, dtype=None, encoding=None)
    ref = np.genfromtxt(work / "peer.tsv", names=True, dtype=None, encoding=None)
    z_ours = got["beta"] / got["se"]
    z_peer = ref["SnpWeight"] / ref["SnpWeightSE"]
    order = {name: i for i, name in enumerate(ref["SNP"])}
    ids = [b[1] for b in bim]
    z_peer = z_peer[[order[i] for i in ids]]
    ok = np.abs(z_peer) > 0.5   # 4-decimal TSV: compare where z is not tiny
    dz = np.max(np.abs(np.abs(z_ours[ok]) - np.abs(z_peer[ok])) / np.abs(z_peer[ok]))
    print(f"markers compared: {ok.sum()}; max relative |z| difference = {dz:.2e} (4-decimal TSV)")
    print(f"{a.samples} samples x {a.markers} markers, intercept, threads={a.threads}, "
          f"median of {a.repeats} (load average {os.getloadavg()[0]:.1f})")
    print(f"{'run':<58}{'median s':>10}{'x peer':>10}")
    print(f"{'eigh of the kernel + fastlmm_assoc_packed_f32_to_tsv':<58}{t_ours:>10.3f}"
          f"{t_ours / t_peer:>10.3f}")
    print(f"{'single_snp(K0=kernel), call only':<58}{t_peer:>10.3f}{1.0:>10.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
