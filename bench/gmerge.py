"""merge_genotypes of two sample halves into PLINK against `plink1.9
--bmerge`, on `plink2 --dummy 2000 100000 0.01 acgt`. Prints the medians and
their ratio (ours / peer). The conversion to VCF is timed by convert_vcf.py."""
import argparse
import os
import subprocess

import qorvel
from common import DATA, dummy_set, interleaved_medians, remove


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--samples", type=int, default=2000)
    ap.add_argument("--markers", type=int, default=100000)
    ap.add_argument("--reps", type=int, default=3)
    a = ap.parse_args()
    src = dummy_set(a.samples, a.markers, "0.01", "acgt")
    out = os.path.join(DATA, "gmerge_out")
    os.makedirs(out, exist_ok=True)

    # The two sample halves, made once.
    h1, h2 = os.path.join(out, "half1"), os.path.join(out, "half2")
    with open(src + ".fam") as f:
        fam = [l.split()[:2] for l in f]
    half = len(fam) // 2
    for name, rows in ((h1, fam[:half]), (h2, fam[half:])):
        with open(name + ".keep", "w") as f:
            f.writelines(f"{r[0]}\t{r[1]}\n" for r in rows)
        if not os.path.exists(name + ".bed"):
            subprocess.run(["plink2", "--bfile", src, "--keep", name + ".keep", "--make-bed", "--out", name],
                           check=True, capture_output=True)

    # Each run first removes its previous output (both sides alike): our
    # outputs are renamed into place, and replacing a large file by rename
    # makes the file system write the new one out before the call returns.
    def ours_merge():
        remove(*(os.path.join(out, "ours_merged" + e) for e in (".bed", ".bim", ".fam")))
        qorvel.merge_genotypes([h1, h2], os.path.join(out, "ours_merged"))

    def peer_merge():
        remove(*(os.path.join(out, "peer_merged" + e) for e in (".bed", ".bim", ".fam")))
        subprocess.run(["plink1.9", "--bfile", h1, "--bmerge", h2, "--make-bed",
                        "--out", os.path.join(out, "peer_merged")], check=True, capture_output=True)

    print(os.popen("uptime").read().strip())
    om, pm = interleaved_medians([ours_merge, peer_merge], a.reps)
    print(f"merge two halves -> PLINK: ours {om:.3f}s  plink1.9 {pm:.3f}s  ratio {om / pm:.2f}")
    print(os.popen("uptime").read().strip())


if __name__ == "__main__":
    main()
