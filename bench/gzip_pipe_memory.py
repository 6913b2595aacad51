"""Peak resident memory of the member check on a pipe: a `.vcf.gz` of one
plain gzip member whose first data line has a sample column too few, read
by VcfChunkReader from a FIFO. The reader meets that line at once and, since
a pipe cannot be read twice, keeps the decoded text until the decoder reaches
the member's end (up to the documented 256 MiB) before it decides; it then
reads the rest of the file in chunks of 10,000 rows. Each run is a child
process of its own (the FIFO fed by `dd`), which reports its own peak
resident set (ru_maxrss) and wall time; the same file read as a regular file
(decoded a second time from the file, nothing kept) and the bare interpreter
with NumPy and the module loaded are shown beside it.

With --baseline DIR the module of that build runs too, the builds
alternating run by run; medians over --repeats runs.

Files (made once under bench/data/, git-ignored): 100 samples per row, as
many rows as the text size asks, compressed at level 1 as one member.

usage: python bench/gzip_pipe_memory.py [--build build/rel] [--baseline DIR]
           [--sizes 100,200,260,600] [--repeats 3]
"""
import argparse
import gzip
import json
import os
import statistics
import subprocess
import sys
import tempfile

import numpy as np

from common import DATA

N_SAMPLES = 100

CHILD = r"""
import json, resource, sys, time
import qorvel
path = sys.argv[1]
t0 = time.perf_counter()
rows = 0
if path != "-":
    r = qorvel.VcfChunkReader(path)
    try:
        r.next_chunk(1000)
        raise SystemExit("the damaged line was not met")
    except RuntimeError as e:
        assert "sample columns" in str(e), e
    while (c := r.next_chunk(10000)) is not None:
        rows += c[0].shape[0]
print(json.dumps(dict(mib=resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024,
                      s=time.perf_counter() - t0, rows=rows)))
"""


def member_file(mib):
    """bench/data/pipe_{mib}.vcf.gz: about `mib` MiB of VCF text in one gzip
    member, its first data line one sample column short."""
    path = os.path.join(DATA, f"pipe_{mib}.vcf.gz")
    if os.path.exists(path):
        return path
    os.makedirs(DATA, exist_ok=True)
    print(f"making {path} ...", flush=True)
    rng = np.random.default_rng(mib)
    calls = np.array(["0/0", "0/1", "1/1"])
    block = ["\t".join(calls[g]) for g in rng.integers(0, 3, (4096, N_SAMPLES))]
    head = ("##fileformat=VCFv4.2\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\t" +
            "\t".join(f"s{i}" for i in range(N_SAMPLES)) + "\n")
    with gzip.open(path + ".tmp", "wt", compresslevel=1) as f:
        f.write(head)
        f.write("1\t1\t.\tA\tG\t.\t.\t.\tGT\t" + block[0].rsplit("\t", 1)[0] + "\n")
        size, i = 0, 1
        while size < mib << 20:
            line = f"1\t{i + 1}\t.\tA\tG\t.\t.\t.\tGT\t{block[i % len(block)]}\n"
            f.write(line)
            size += len(line)
            i += 1
    os.replace(path + ".tmp", path)
    return path


def run(module_dir, path, fifo):
    """(peak MiB, seconds, rows) of one child reading `path`, through a FIFO
    when `fifo` is given ("-": the bare interpreter)."""
    env = dict(os.environ, PYTHONPATH=os.path.abspath(module_dir))
    feeder = None
    target = path
    if fifo:
        os.mkfifo(fifo)
        feeder = subprocess.Popen(["dd", f"if={path}", f"of={fifo}", "bs=1M", "status=none"])
        target = fifo
    try:
        r = subprocess.run([sys.executable, "-c", CHILD, target], env=env, capture_output=True, text=True)
    finally:
        if feeder:
            feeder.wait()
            os.remove(fifo)
    if r.returncode != 0:
        raise RuntimeError(r.stderr[-2000:])
    d = json.loads(r.stdout.strip().splitlines()[-1])
    return d["mib"], d["s"], d["rows"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build/rel")
    ap.add_argument("--baseline", default=None)
    ap.add_argument("--sizes", default="100,200,260,600")
    ap.add_argument("--repeats", type=int, default=3)
    a = ap.parse_args()
    builds = [("this", a.build)] + ([("base", os.path.join(a.baseline, "build/rel")
                                      if os.path.isdir(os.path.join(a.baseline, "build/rel")) else a.baseline)]
                                    if a.baseline else [])
    print(os.popen("uptime").read().strip())
    tmp = tempfile.mkdtemp()
    fifo = os.path.join(tmp, "in.vcf.gz")
    for name, d in builds:
        print(f"{name:5s} bare interpreter: {run(d, '-', None)[0]:7.1f} MiB", flush=True)
    for mib in (int(x) for x in a.sizes.split(",")):
        path = member_file(mib)
        for how in ("pipe", "file"):
            res = {name: [] for name, _ in builds}
            rows = set()
            for _ in range(a.repeats):
                for name, d in builds:
                    m, s, n = run(d, path, fifo if how == "pipe" else None)
                    res[name].append((m, s))
                    rows.add(n)
            assert len(rows) == 1, rows
            line = f"{mib:4d} MiB member, {how}:"
            for name, _ in builds:
                m = statistics.median(x[0] for x in res[name])
                s = statistics.median(x[1] for x in res[name])
                line += f"  {name} {m:7.1f} MiB {s:6.2f} s"
            if len(builds) == 2:
                ratio = lambda k: (statistics.median(x[k] for x in res["this"]) /
                                   statistics.median(x[k] for x in res["base"]))
                line += f"  this/base mem {ratio(0):5.2f} time {ratio(1):5.2f}"
            print(line, flush=True)
    os.rmdir(tmp)
    print(os.popen("uptime").read().strip())


if __name__ == "__main__":
    main()
