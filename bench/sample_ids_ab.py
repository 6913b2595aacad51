"""Selecting PLINK samples by ID in two builds of the module side by side
(for example the build before a change to the sample selection and the one
after): each workload timed in a child process per build, the builds
alternating run by run (each child reports the median of its passes);
medians over the children and the ratio build / baseline.

Sets: the real panel mouse_hs1940 of Debian's gemma-doc (1,940 samples x
12,226 sites; --panels DIR, default its example folder), decompressed once
into bench/data/, and a `plink2 --dummy 50000 200` set, where the selection
of 50,000 IDs outweighs the rest of the opening.

  open     BedChunkReader(prefix): the opening without a selection (30 passes)
  by_id    BedChunkReader(prefix, sample_ids=every ID in reverse) (30 passes)
  select   by_id less the open before it in the same pass: the selection alone
  convert  convert_genotypes of the set to a PLINK set, by ID in reverse (3 passes)

usage: python bench/sample_ids_ab.py --baseline DIR [--build build/dev]
           [--repeats 5] [--panels /usr/share/doc/gemma/example]
"""
import os
import statistics
import tempfile

from common import ab_builds, ab_medians, ab_options, alternating_children, dummy_set
from gzip_readers_ab import panel_prefix

CHILD = r"""
import json, statistics, sys, time
import qorvel
prefix, out = sys.argv[1], sys.argv[2]
with open(prefix + ".fam") as f:
    ids = [line.split()[1] for line in f][::-1]

def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0

opens, by_ids, selects, converts = [], [], [], []
for rep in range(31):   # the first pass is not counted
    o = timed(lambda: qorvel.BedChunkReader(prefix))
    b = timed(lambda: qorvel.BedChunkReader(prefix, sample_ids=ids))
    if rep % 10 == 0:
        converts.append(timed(lambda: qorvel.convert_genotypes(prefix, out, sample_ids=ids)))
    if rep:
        opens.append(o)
        by_ids.append(b)
        selects.append(b - o)
print(json.dumps({"open": statistics.median(opens), "by_id": statistics.median(by_ids),
                  "select": statistics.median(selects), "convert": statistics.median(converts[1:])}))
"""


def main():
    a = ab_options().parse_args()
    sets = {}
    if os.path.exists(os.path.join(a.panels, "mouse_hs1940.bed.gz")):
        sets["mouse_hs1940"] = panel_prefix(a.panels, "mouse_hs1940")
    sets["dummy50k"] = dummy_set(50000, 200)
    builds = ab_builds(a)
    print(f"median of {a.repeats} alternating runs, one child process per run")
    print(f"{'set':<14}{'workload':<9}{'baseline ms':>12}{'build ms':>10}{'ratio':>8}")
    with tempfile.TemporaryDirectory() as tmp:
        for label, prefix in sets.items():
            times = alternating_children(builds, CHILD, [prefix, os.path.join(tmp, "out")], a.repeats)
            for name, b, n in ab_medians(times):
                print(f"{label:<14}{name:<9}{b * 1e3:12.3f}{n * 1e3:10.3f}{n / b:8.3f}", flush=True)
    print(f"load average {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
