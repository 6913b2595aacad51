"""The roads that filter sites and write PLINK rows, in two builds of the
module side by side (for example the build before a change to the per-site
filter or the PLINK writers and the one after): each workload timed in a
child process per build, the builds alternating run by run (each child runs
every workload once untimed, then three timed passes, and reports their
median; each timed pass starts once earlier writes are on disk, untimed);
medians over the children and the ratio build / baseline.

Data, made once under bench/data/ (git-ignored): `plink2 --dummy 2001 100000
0.01 acgt` (an odd sample count: every row has a partial last byte), its two
sample halves, its VCF (convert_genotypes) and a 501 x 20,000 text matrix.
Thresholds maf 0.05, missing rate 0.05 wherever a road takes them.

  bed_chunks     BedChunkReader.next_chunk over the whole set (QC and fill)
  vcf_chunks     VcfChunkReader.next_chunk over the VCF
  txt_open_read  TxtChunkReader over the text matrix, its cache built
  convert_bed    convert_genotypes PLINK -> PLINK
  convert_vcf    convert_genotypes VCF -> PLINK
  merge          merge_genotypes of the two PLINK halves -> PLINK
  filter         bed_filter_to_plink_native
  filter_mmap    bed_mmap_filter_to_plink_native
  filter_stream  bed_filter_stream_to_plink_native
  plink_writer   PlinkStreamWriter over the decoded set (int8, chunks of 10,000)
  grm_stream     grm_stream_bed_f32 on the first 20,000 markers

usage: python bench/site_qc_ab.py --baseline DIR [--build build/rel] [--repeats 5] [--only w1,w2]
"""
import argparse
import json
import os
import statistics
import sys

from common import DATA, alternating_children, dummy_set

CHILD = r"""
import json, os, shutil, sys, tempfile, time
import numpy as np
import qorvel
d = json.loads(sys.argv[1])
tmp = tempfile.mkdtemp(dir=d["tmp"])
QC = dict(maf_threshold=0.05, max_missing_rate=0.05)

def drain(r):
    while r.next_chunk(10000) is not None:
        pass

def txt():
    for f in os.listdir(d["txt_dir"]):
        if f.startswith("~"):
            os.remove(os.path.join(d["txt_dir"], f))
    drain(qorvel.TxtChunkReader(d["txt"], **QC))

reader = qorvel.BedChunkReader(d["bed"], fill_missing=False)
chunks = []
while (c := reader.next_chunk(10000)) is not None:
    chunks.append((np.where(c[0] < 0, -9, c[0]).astype(np.int8), c[1]))
ids = list(reader.sample_ids)

def writer():
    w = qorvel.PlinkStreamWriter(os.path.join(tmp, "w"), ids, None)
    for g, s in chunks:
        w.write_chunk(g, s)
    w.close()
    del w

out = lambda name: os.path.join(tmp, name)
work = {
    "bed_chunks": lambda: drain(qorvel.BedChunkReader(d["bed"], **QC)),
    "vcf_chunks": lambda: drain(qorvel.VcfChunkReader(d["vcf"], **QC)),
    "txt_open_read": txt,
    "convert_bed": lambda: qorvel.convert_genotypes(d["bed"], out("cb"), out_fmt="plink", maf=0.05, geno=0.05),
    "convert_vcf": lambda: qorvel.convert_genotypes(d["vcf"], out("cv"), out_fmt="plink", maf=0.05, geno=0.05),
    "merge": lambda: qorvel.merge_genotypes([d["half_a"], d["half_b"]], out("m"), out_fmt="plink", maf=0.05, geno=0.05),
    "filter": lambda: qorvel.bed_filter_to_plink_native(d["bed"], out("f"), **QC),
    "filter_mmap": lambda: qorvel.bed_mmap_filter_to_plink_native(d["bed"], out("fm"), **QC),
    "filter_stream": lambda: qorvel.bed_filter_stream_to_plink_native(d["bed"], out("fs"), **QC),
    "plink_writer": writer,
    "grm_stream": lambda: qorvel.grm_stream_bed_f32(d["grm"], **QC),
}
res = {}
for name, fn in work.items():
    if d["only"] and name not in d["only"]:
        continue
    fn()
    times = []
    for _ in range(3):
        os.sync()
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    res[name] = sorted(times)[1]
shutil.rmtree(tmp)
print(json.dumps(res))
"""


def data_files():
    """The inputs of the workloads, made once with the build found first on
    the path (or PYTHONPATH) of this process."""
    import numpy as np
    import qorvel
    bed = dummy_set(2001, 100000, "0.01", "acgt")
    grm = dummy_set(2001, 20000, "0.01", "acgt")
    d = {"bed": bed, "grm": grm, "vcf": bed + ".vcf", "half_a": bed + ".a", "half_b": bed + ".b",
         "txt_dir": os.path.join(DATA, "site_qc_txt"), "tmp": DATA}
    d["txt"] = os.path.join(d["txt_dir"], "m.txt")
    if not os.path.exists(d["vcf"]):
        qorvel.convert_genotypes(bed, d["vcf"], out_fmt="vcf")
    for key, keep in (("half_a", slice(0, 1000)), ("half_b", slice(1000, None))):
        if not os.path.exists(d[key] + ".bed"):
            ids = qorvel.BedChunkReader(bed).sample_ids[keep]
            qorvel.bed_filter_to_plink_native(bed, d[key], sample_ids=ids)
    if not os.path.exists(d["txt"]):
        os.makedirs(d["txt_dir"], exist_ok=True)
        rng = np.random.default_rng(1)
        x = rng.integers(0, 3, size=(20000, 501))
        with open(d["txt"], "w") as f:
            f.writelines(" ".join(map(str, row)) + "\n" for row in x)
        with open(os.path.join(d["txt_dir"], "m.id"), "w") as f:
            f.writelines(f"s{j}\n" for j in range(501))
    return d


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--baseline", required=True)
    ap.add_argument("--build", default="build/rel")
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--only", default="", help="comma-separated workloads (default: all)")
    a = ap.parse_args()
    builds = {"baseline": os.path.abspath(a.baseline), "build": os.path.abspath(a.build)}
    sys.path.insert(0, builds["baseline"])
    d = json.dumps(dict(data_files(), only=[w for w in a.only.split(",") if w]))
    print(f"median of {a.repeats} alternating runs, one child process per run; "
          f"load average {os.getloadavg()[0]:.1f}")
    times = alternating_children(builds, CHILD, [d], a.repeats)
    print(f"{'workload':<16}{'baseline s':>12}{'build s':>10}{'ratio':>8}{'spread b/a':>14}")
    for name in times["baseline"][0]:
        b = [t[name] for t in times["baseline"]]
        n = [t[name] for t in times["build"]]
        spread = f"{min(n) / max(n):.2f}/{min(b) / max(b):.2f}"
        print(f"{name:<16}{statistics.median(b):12.3f}{statistics.median(n):10.3f}"
              f"{statistics.median(n) / statistics.median(b):8.3f}{spread:>14}", flush=True)
    print(f"load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
