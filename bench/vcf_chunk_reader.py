"""VcfChunkReader.next_chunk over a BGZF .vcf.gz against `bcftools view -Ov
-o /dev/null` of the same file.

The VCF is written once under bench/data/ (git-ignored) by `plink2 --export
vcf bgz` from a `plink2 --dummy n m 0.01 acgt` set (1% missing calls). Our
side reads every site with the reader's default arguments (QC with fill of
missing values) in chunks of `chunk` sites; bcftools decodes and re-formats
every record. The runs alternate; reported: the median wall time of a whole
pass and the ratio of medians.

usage: python bench/vcf_chunk_reader.py [n_samples] [n_markers] [chunk] [reps]
"""
import os
import resource
import subprocess
import sys

import qorvel
from common import dummy_set, interleaved_medians


def main():
    n_samples = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    n_markers = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    chunk = int(sys.argv[3]) if len(sys.argv) > 3 else 10000
    reps = int(sys.argv[4]) if len(sys.argv) > 4 else 3

    prefix = dummy_set(n_samples, n_markers, "0.01", "acgt")
    vcf = prefix + ".vcf.gz"
    if not os.path.exists(vcf):
        subprocess.run(["plink2", "--bfile", prefix, "--export", "vcf", "bgz", "id-paste=iid", "--out", prefix],
                       check=True, capture_output=True)
    size_mb = os.path.getsize(vcf) / 2**20
    print(f"VCF: {n_samples} samples x {n_markers} sites, {size_mb:.1f} MiB BGZF, chunks of {chunk}, "
          f"load {os.getloadavg()[0]:.2f}")

    def ours():
        r = qorvel.VcfChunkReader(vcf)
        total = 0
        while (c := r.next_chunk(chunk)) is not None:
            total += c[0].shape[0]
        return total

    def peer():
        subprocess.run(["bcftools", "view", "-Ov", "-o", "/dev/null", vcf], check=True)

    assert ours() == n_markers
    t_ours, t_peer = interleaved_medians([ours, peer], reps)
    print(f"{'VcfChunkReader.next_chunk':<28}{t_ours:8.3f} s")
    print(f"{'bcftools view -Ov':<28}{t_peer:8.3f} s")
    print(f"ratio (ours / bcftools): {t_ours / t_peer:.3f}   load {os.getloadavg()[0]:.2f}")
    # CPU time of one more pass of each side (user + system, every thread),
    # which the machine's load disturbs less than wall time.
    def cpu(fn, who):
        before = resource.getrusage(who)
        fn()
        after = resource.getrusage(who)
        return after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime

    c_ours, c_peer = cpu(ours, resource.RUSAGE_SELF), cpu(peer, resource.RUSAGE_CHILDREN)
    print(f"CPU time: ours {c_ours:.3f} s, bcftools {c_peer:.3f} s, ratio {c_ours / c_peer:.3f}")


if __name__ == "__main__":
    main()
