"""VCF.gz decoding throughput: the VCF source against `bcftools view` to /dev/null.

Builds the C++ driver bench/cpp/vcf_decode.cpp (through the CTest build tree),
writes a VCF of random phased genotypes, compresses it as BGZF (bcftools -Oz)
and as plain multi-member gzip, then times the driver (open, decode every row
to dosages) and `bcftools view FILE > /dev/null` on the same files. Prints the
medians and the ratio ours / bcftools (below 1 is faster).
"""
import argparse
import gzip
import os
import pathlib
import shutil
import statistics
import subprocess
import tempfile
import time

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD = ROOT / "build" / "ctest"


def build_driver():
    subprocess.run(["cmake", "-S", str(ROOT), "-B", str(BUILD), "-G", "Ninja", "-DQV_BUILD_TESTS=ON",
                    "-DQV_BUILD_MODULE=OFF", "-DCMAKE_BUILD_TYPE=Release"], check=True, capture_output=True)
    subprocess.run(["cmake", "--build", str(BUILD), "--target", "bench_vcf_decode"], check=True,
                   capture_output=True)
    return BUILD / "bench_vcf_decode"


def write_vcf(path, n_sites, n_samples, seed=11):
    rng = np.random.default_rng(seed)
    codes = np.array(["0|0", "0|1", "1|0", "1|1", "./."])
    with open(path, "w") as f:
        f.write("##fileformat=VCFv4.2\n##contig=<ID=1>\n")
        f.write('##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n')
        f.write("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t"
                + "\t".join(f"S{i}" for i in range(n_samples)) + "\n")
        block = 500
        for start in range(0, n_sites, block):
            m = min(block, n_sites - start)
            p = rng.uniform(0.05, 0.5, m)[:, None]
            g = (rng.random((m, n_samples)) < p).astype(int) + 2 * (rng.random((m, n_samples)) < p)
            g[rng.random((m, n_samples)) < 0.01] = 4
            txt = codes[g]
            lines = [f"1\t{start + i + 1}\trs{start + i}\tA\tG\t.\tPASS\t.\tGT\t" + "\t".join(txt[i])
                     for i in range(m)]
            f.write("\n".join(lines) + "\n")


def median_time(cmd, repeat, **kw):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        subprocess.run(cmd, check=True, **kw)
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sites", type=int, default=20000)
    ap.add_argument("--samples", type=int, default=2000)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    bcftools = shutil.which("bcftools")
    if not bcftools:
        raise SystemExit("bcftools not found")
    driver = build_driver()
    with tempfile.TemporaryDirectory() as d:
        plain = os.path.join(d, "g.vcf")
        write_vcf(plain, args.sites, args.samples)
        bgzf = os.path.join(d, "g.bgzf.vcf.gz")
        subprocess.run([bcftools, "view", "-Oz", "-o", bgzf, plain], check=True)
        multi = os.path.join(d, "g.multi.vcf.gz")
        with open(plain, "rb") as f, open(multi, "wb") as g:
            while chunk := f.read(8 << 20):
                g.write(gzip.compress(chunk, compresslevel=6))
        mb = os.path.getsize(plain) / 1e6
        print(f"sites={args.sites} samples={args.samples} text={mb:.1f} MB "
              f"bgzf={os.path.getsize(bgzf) / 1e6:.1f} MB repeat={args.repeat}")
        out = subprocess.run([str(driver), bgzf], check=True, capture_output=True, text=True).stdout.split()
        assert int(out[0]) == args.sites and int(out[1]) == args.sites * args.samples, out
        for label, path in (("bgzf", bgzf), ("multi-member gzip", multi)):
            ours = median_time([str(driver), path], args.repeat, stdout=subprocess.DEVNULL)
            with open(os.devnull, "wb") as null:
                theirs = median_time([bcftools, "view", path], args.repeat, stdout=null)
            print(f"{label:18s} ours {ours:.3f} s ({mb / ours:.0f} MB/s of text)   "
                  f"bcftools view {theirs:.3f} s ({mb / theirs:.0f} MB/s)   ratio ours/bcftools {ours / theirs:.2f}")


if __name__ == "__main__":
    main()
