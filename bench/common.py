"""Helpers shared by the benchmarks: timing and the PLINK sets they run on."""
import argparse
import json
import os
import statistics
import subprocess
import sys
import time

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")


def dummy_set(n_samples, n_markers, *options, seed=1):
    """Prefix of a PLINK set made once by `plink2 --dummy n m [options]` under
    bench/data/ (git-ignored). The file name carries every option, so sets
    made with other options never stand in for each other."""
    tag = "_".join((f"{n_samples}x{n_markers}",) + options + (f"seed{seed}",))
    prefix = os.path.join(DATA, "dummy_" + tag.replace(".", "p"))
    if not all(os.path.exists(prefix + ext) for ext in (".bed", ".bim", ".fam")):
        os.makedirs(DATA, exist_ok=True)
        print(f"making {prefix} with plink2 --dummy ...", flush=True)
        subprocess.run(["plink2", "--dummy", str(n_samples), str(n_markers), *options,
                        "--seed", str(seed), "--make-bed", "--out", prefix],
                       check=True, capture_output=True)
    return prefix


# The end of the child script of an A/B bench (one child per build and run):
# after one untimed pass, times three passes of each workload of the dict
# `works` (name: function) and prints the medians as one JSON line.
CHILD_TIMES = r"""
import json as _json, time as _time
_res = {}
for _name, _fn in works.items():
    _fn()
    _times = []
    for _ in range(3):
        _t0 = _time.perf_counter()
        _fn()
        _times.append(_time.perf_counter() - _t0)
    _res[_name] = sorted(_times)[1]
print(_json.dumps(_res))
"""


def remove(*paths):
    """Removes the files that exist among `paths`."""
    for p in paths:
        if os.path.exists(p):
            os.remove(p)


def median_time(fn, reps):
    """Median wall time of `reps` calls of fn."""
    times = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def interleaved_medians(fns, reps, sync=False):
    """Median wall time of each function; the runs alternate between the
    functions so that a busy machine slows every side alike. With `sync`,
    each run starts once what the runs before it wrote is on disk (os.sync,
    untimed), so that no side pays for the writeback of the one before it."""
    for fn in fns:
        fn()  # warm-up (page cache, first-use tables)
    times = [[] for _ in fns]
    for _ in range(reps):
        for k, fn in enumerate(fns):
            if sync:
                os.sync()
            t0 = time.perf_counter()
            fn()
            times[k].append(time.perf_counter() - t0)
    return [statistics.median(t) for t in times]


def ab_medians(times):
    """(name, baseline median, build median) of each workload of an A/B run,
    {"baseline": [{name: s}, ...], "build": [...]} (alternating_children)."""
    for name in times["baseline"][0]:
        yield (name, statistics.median(t[name] for t in times["baseline"]),
               statistics.median(t[name] for t in times["build"]))


def print_ab_table(times, first="workload"):
    """The medians of an A/B run, one row per name with the ratio build /
    baseline."""
    print(f"{first:<14}{'baseline s':>12}{'build s':>12}{'ratio':>8}")
    for name, b, c in ab_medians(times):
        print(f"{name:<14}{b:>12.3f}{c:>12.3f}{c / b:>8.3f}")


def ab_options():
    """The options of an A/B bench of two builds on the real panels:
    --baseline and --build (folders of the two modules), --repeats (child
    processes per build) and --panels (the folder of the panels)."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--baseline", required=True)
    ap.add_argument("--build", default="build/dev")
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--panels", default="/usr/share/doc/gemma/example")
    return ap


def ab_builds(args):
    """{"baseline": folder, "build": folder} of parsed ab_options."""
    return {"baseline": os.path.abspath(args.baseline), "build": os.path.abspath(args.build)}


def print_file_ab(args, code, cases, first="file"):
    """Runs the child program `code` of an A/B bench (parsed ab_options) on
    each case (label, file, further arguments; the file is the program's first
    argument) and prints the medians of each workload with the file's size
    and the ratio build / baseline."""
    builds = ab_builds(args)
    print(f"median of {args.repeats} alternating runs, one child process per run")
    print(f"{first:<20}{'workload':<10}{'MiB':>7}{'baseline s':>12}{'build s':>10}{'ratio':>8}")
    for label, path, extra in cases:
        times = alternating_children(builds, code, [path, *extra], args.repeats)
        mib = os.path.getsize(path) / 2**20
        for name, b, n in ab_medians(times):
            print(f"{label:<20}{name:<10}{mib:7.1f}{b:12.3f}{n:10.3f}{n / b:8.3f}", flush=True)
    print(f"load average {os.getloadavg()[0]:.1f}")


def least_times(work, runs=3):
    """{name: least wall time of `runs` calls} of each function of the dict
    `work`, after one untimed call; on a shared machine the least is the run
    that others slowed least. For the child processes of the A/B benches."""
    least = {}
    for name, fn in work.items():
        fn()
        times = []
        for _ in range(runs):
            t0 = time.perf_counter()
            fn()
            times.append(time.perf_counter() - t0)
        least[name] = min(times)
    return least


def alternating_children(builds, code, args, repeats):
    """Runs the Python program `code` (with `args`; it prints one JSON object
    as its last line) in a child process per build and run, the builds
    (name -> module folder) alternating run by run. Returns {name: [that
    object of each run]}."""
    results = {k: [] for k in builds}
    for _ in range(repeats):
        for key, mod in builds.items():
            r = subprocess.run([sys.executable, "-c", code, *args], env=dict(os.environ, PYTHONPATH=mod),
                               check=True, capture_output=True, text=True)
            results[key].append(json.loads(r.stdout.strip().splitlines()[-1]))
    return results
