"""The mixed-model families of two builds of the module side by side (for
example the build before a change and the one after): the "ours" workloads
of lmm_scan.py, fastlmm_scan.py and aireml.py on a real PLINK set, each
timed in a child process per build, the builds alternating run by run;
medians and the ratio build / baseline.

  lmm      lmm_rotate_x_y_with_ut_f64 + lmm_reml_null_f32 +
           lmm_reml_assoc_packed_f32_to_tsv (warm-started), all markers
  fastlmm  fastlmm_assoc_packed_f32_to_tsv (null fit, rotation, scan)
  null     lmm_reml_null_f32, 2,000 calls
  ai_null  ai_reml_null_f64, 500 calls
  ai_multi ai_reml_multi_f64 with two kernels (the two halves of the
           markers) on the first --multi-samples samples, exact traces

The relationship matrix Z Z'/m of the standardised markers, its eigen-
decomposition and the phenotype (simulated from 500 markers, h2 = 0.5; an
intercept and two normal covariates) are made once, untimed, under
bench/data/. Each child loads them, runs every workload once untimed, then
once timed.

usage: python bench/mixed_models_ab.py --bed /path/to/set --baseline DIR
           [--build build/dev] [--threads 4] [--repeats 5] [--multi-samples 1000]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

import numpy as np

from common import DATA

CHILD = r"""
import json, sys, time
import numpy as np
import qorvel
d = np.load(sys.argv[1])
t, out = int(sys.argv[2]), sys.argv[3]
packed, maf, n_samples = d["packed"], d["maf"], int(d["n_samples"])
flip = np.zeros(packed.shape[0], dtype=bool)
s, ut, y, x = d["s"], d["ut"], d["y"], d["x"]
u, s32 = np.ascontiguousarray(ut.T), s.astype(np.float32)
m = packed.shape[0]
meta = (["1"] * m, list(range(1, m + 1)), ["A"] * m, ["G"] * m)
xm, ym, k1, k2 = d["x_m"], d["y_m"], d["k1"], d["k2"]
xr, yr = qorvel.lmm_rotate_x_y_with_ut_f64(ut, x, y, threads=t)
yr = np.ascontiguousarray(yr[:, 0])

def lmm():
    a, b = qorvel.lmm_rotate_x_y_with_ut_f64(ut, x, y, threads=t)
    b = np.ascontiguousarray(b[:, 0])
    lbd, ml, _ = qorvel.lmm_reml_null_f32(s, a, b, -5.0, 5.0)
    qorvel.lmm_reml_assoc_packed_f32_to_tsv(packed, n_samples, flip, maf, s, a, b, ut, *meta, out,
                                            threads=t, init_log10_lbd=np.log10(lbd))

def fastlmm():
    qorvel.fastlmm_assoc_packed_f32_to_tsv(packed, n_samples, flip, maf, u, s32, y,
                                           np.ascontiguousarray(x[:, 1:]), None, -5.0, 5.0, 50,
                                           0.01, 0.0, t, "add", *meta, out, None, 0, None, None, None)

def null():
    for _ in range(2000):
        qorvel.lmm_reml_null_f32(s, xr, yr, -5.0, 5.0)

def ai_null():
    for _ in range(500):
        qorvel.ai_reml_null_f64(s, xr, yr)

def ai_multi():
    qorvel.ai_reml_multi_f64(np.stack([k1, k2]), xm, ym, trace_probes=0)

work = dict(lmm=lmm, fastlmm=fastlmm, null=null, ai_null=ai_null, ai_multi=ai_multi)
res = {}
for name, fn in work.items():
    fn()
    t0 = time.perf_counter()
    fn()
    res[name] = time.perf_counter() - t0
print(json.dumps(res))
"""


def prepare(bed, multi_samples):
    import qorvel
    name = os.path.basename(bed)
    path = os.path.join(DATA, f"mixed_ab_{name}_{multi_samples}.npz")
    if os.path.exists(path):
        return path
    os.makedirs(DATA, exist_ok=True)
    packed, _, maf, _, n = qorvel.load_bed_2bit_packed(bed)
    m = packed.shape[0]
    rows = np.arange(m, dtype=np.int64)
    flip = np.zeros(m, dtype=bool)
    dos = np.asarray(qorvel.bed_packed_decode_rows_f32(packed, n, rows, flip, maf), dtype=np.float64)
    sd = dos.std(1)
    ok = sd > 0
    z = (dos[ok] - dos[ok].mean(1, keepdims=True)) / sd[ok, None]
    rng = np.random.default_rng(1)
    causal = rng.choice(z.shape[0], 500, replace=False)
    g = z[causal].T @ rng.normal(size=500)
    x = np.column_stack([np.ones(n), rng.normal(size=(n, 2))])
    y = x @ [1.0, 0.3, -0.2] + g / g.std() * np.sqrt(0.5) + rng.normal(size=n) * np.sqrt(0.5)
    K = z.T @ z / z.shape[0]
    s, U = np.linalg.eigh(K)
    h = z.shape[0] // 2
    zm = z[:, :multi_samples]
    k1 = zm[:h].T @ zm[:h] / h
    k2 = zm[h:].T @ zm[h:] / (z.shape[0] - h)
    np.savez(path, packed=packed, maf=maf, n_samples=n, s=np.clip(s, 0, None),
             ut=np.ascontiguousarray(U.T, dtype=np.float32), y=y, x=x,
             x_m=x[:multi_samples], y_m=y[:multi_samples], k1=k1, k2=k2)
    return path


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bed", required=True)
    ap.add_argument("--baseline", required=True)
    ap.add_argument("--build", default="build/dev")
    ap.add_argument("--threads", type=int, default=4)
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--multi-samples", type=int, default=1000)
    a = ap.parse_args()
    path = prepare(a.bed, a.multi_samples)
    builds = {"baseline": os.path.abspath(a.baseline), "build": os.path.abspath(a.build)}
    times = {k: [] for k in builds}
    out = os.path.join(DATA, "mixed_ab_out.tsv")
    for _ in range(a.repeats):
        for key, mod in builds.items():
            env = dict(os.environ, PYTHONPATH=mod, OPENBLAS_NUM_THREADS=str(a.threads))
            r = subprocess.run([sys.executable, "-c", CHILD, path, str(a.threads), out], env=env,
                               check=True, capture_output=True, text=True)
            times[key].append(json.loads(r.stdout.strip().splitlines()[-1]))
    print(f"{a.bed}: threads={a.threads}, median of {a.repeats} alternating runs "
          f"(load average {os.getloadavg()[0]:.1f})")
    print(f"{'workload':<10}{'baseline s':>12}{'build s':>12}{'ratio':>8}")
    for name in times["baseline"][0]:
        b = statistics.median(t[name] for t in times["baseline"])
        c = statistics.median(t[name] for t in times["build"])
        print(f"{name:<10}{b:>12.3f}{c:>12.3f}{c / b:>8.3f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
