"""A site exactly at a QC threshold (MAF, missing rate, heterozygosity band) is
kept, on every road that filters sites, the way the threshold was written:
1/20 missing at geno 0.05, a MAF of 2/40 at maf 0.05, a het rate of 2/20 or
18/20 at het 0.1. The reference decides in exact rational arithmetic; plink2
decides --maf and --geno on the same PLINK set."""
import os
import subprocess
from fractions import Fraction

import numpy as np
import pytest

import qorvel
import fixtures as fx
from gset_helpers import write_vcf_dosages

N = 20
IDS = [f"s{i}" for i in range(N)]


def site_table():
    """Dosage rows (NaN missing) of three groups: MAF steps of 1/40 (some of
    them turned), missing counts 0..6 of 20, heterozygote counts 1..19."""
    rows = []
    for a in [1, 2, 3, 4, 5, 6, 7, 8, 11, 12, 13]:  # a hets: alt count a
        rows.append([1.0] * a + [0.0] * (N - a))
    for a in [2, 4, 6, 12]:  # a hets and the rest 2: alt count 40 - a
        rows.append([1.0] * a + [2.0] * (N - a))
    for k in range(7):  # k missing, the called ones alternate 0 and 2
        rows.append([np.nan] * k + [0.0 if j % 2 else 2.0 for j in range(N - k)])
    for h in [1, 2, 3, 4, 5, 6, 8, 10, 12, 14, 15, 16, 17, 18, 19]:  # h hets among homozygotes of both kinds
        rest = N - h
        rows.append([1.0] * h + [0.0] * (rest // 2) + [2.0] * (rest - rest // 2))
    rng = np.random.default_rng(5)
    d = np.array(rows)
    return d[:, rng.permutation(N)]  # samples mixed: the groups' layout is not what is tested


D = site_table()
M = len(D)
POS = [1000 * (i + 1) for i in range(M)]
BIM_SITES = [("1", f"rs{i}", "0", str(POS[i]), "A", "C") for i in range(M)]
VCF_SITES = [("1", POS[i], "A", "C") for i in range(M)]
CODES = np.where(np.isnan(D), 1, np.where(D == 0, 0, np.where(D == 1, 2, 3))).astype(np.uint8)


def exact_keep(maf=0.0, geno=1.0, het=None):
    """Positions of the sites the rule keeps, thresholds taken as written."""
    maf, geno = Fraction(str(maf)), Fraction(str(geno))
    kept = []
    for i, row in enumerate(D):
        called = row[~np.isnan(row)]
        c = len(called)
        if Fraction(N - c, N) > geno or c == 0:
            continue
        if het is not None:
            t = Fraction(str(het))
            h = Fraction(int((called == 1).sum()), c)
            if h < t or h > 1 - t:
                continue
        s = int(called.sum())
        if Fraction(min(s, 2 * c - s), 2 * c) < maf:
            continue
        kept.append(POS[i])
    return kept


# (kind, threshold): kind "maf", "geno", or "het" (the dominance model).
CASES = [("maf", t) for t in (0.05, 0.1, 0.15, 0.2, 0.3)] + \
        [("geno", t) for t in (0.05, 0.1, 0.15, 0.2, 0.3)] + \
        [("het", t) for t in (0.1, 0.2, 0.3, 0.4)]


def write_inputs(d):
    p = {"dir": d, "bed": str(d / "g"), "vcf": str(d / "g.vcf"), "hmp": str(d / "g.hmp.txt"),
         "txt": str(d / "m.txt"), "vcf_a": str(d / "a.vcf"), "vcf_b": str(d / "b.vcf")}
    fx.write_plink(p["bed"], CODES, sample_ids=IDS, sites=BIM_SITES, padding="random",
                   rng=np.random.default_rng(1))
    write_vcf_dosages(p["vcf"], IDS, VCF_SITES, D)
    fx.write_hapmap(p["hmp"], CODES, BIM_SITES, IDS)
    write_vcf_dosages(p["vcf_a"], IDS[:10], VCF_SITES, D[:, :10])
    write_vcf_dosages(p["vcf_b"], IDS[10:], VCF_SITES, D[:, 10:])
    with open(p["txt"], "w") as f:
        for row in D:
            f.write(" ".join("NA" if np.isnan(x) else str(int(x)) for x in row) + "\n")
    with open(str(d / "m.id"), "w") as f:
        f.write("\n".join(IDS) + "\n")
    with open(str(d / "m.bim"), "w") as f:
        f.writelines("\t".join(s) + "\n" for s in BIM_SITES)
    return p


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    return write_inputs(tmp_path_factory.mktemp("bounds"))


def reader_qc(kind, t):
    return {"maf": dict(maf_threshold=t), "geno": dict(max_missing_rate=t),
            "het": dict(model="dom", het_threshold=t)}[kind]


def convert_qc(kind, t):
    return {"maf": dict(maf=t), "geno": dict(geno=t), "het": dict(model="dom", het=t)}[kind]


def chunk_positions(reader):
    out = []
    while (chunk := reader.next_chunk(7)) is not None:
        out += [s.pos for s in chunk[1]]
    return out


def bim_positions(prefix):
    with open(prefix + ".bim") as f:
        return [int(l.split()[3]) for l in f if l.strip()]


def vcf_positions(path):
    with open(path) as f:
        return [int(l.split("\t")[1]) for l in f if not l.startswith("#")]


def out_prefix(inputs, name):
    os.makedirs(inputs["dir"] / "out", exist_ok=True)
    return str(inputs["dir"] / "out" / name)


def road_convert(src, fmt):
    def run(inputs, kind, t, name):
        o = out_prefix(inputs, name) + (".vcf" if fmt == "vcf" else "")
        qorvel.convert_genotypes(inputs[src], o, out_fmt=fmt, **convert_qc(kind, t))
        return vcf_positions(o) if fmt == "vcf" else bim_positions(o)
    return run


def road_prepare(src):
    def run(inputs, kind, t, name):
        o = out_prefix(inputs, name) + ".bin"
        kw = {"maf": dict(maf=t), "geno": dict(geno=t)}[kind]
        qorvel.tulvane_prepare_input_bin(inputs[src], o, het=1.0, **kw)
        with open(o[:-4] + ".bin.site") as f:
            return [int(l.split("\t")[1]) for l in f]
    return run


def road_rsvd(src, packed):
    def run(inputs, kind, t, name, monkeypatch):
        monkeypatch.setenv("QORVEL_RSVD_BED_PACKED", "1" if packed else "0")
        kw = {"maf": dict(maf=t, missing_rate=1.0), "geno": dict(maf=0.0, missing_rate=t)}[kind]
        _, vec = qorvel.admx_rsvd_stream(inputs[src], 2, **kw)
        return vec.shape[0]  # one row per kept site
    return run


def road_bed_filter(fn):
    def run(inputs, kind, t, name):
        o = out_prefix(inputs, name)
        if fn is qorvel.bed_mmap_filter_to_plink_native:
            kw = {"maf": dict(maf_threshold=t), "geno": dict(max_missing_rate=t), "het": dict(het_threshold=t)}[kind]
        else:
            kw = reader_qc(kind, t)
        fn(inputs["bed"], o, **kw)
        return bim_positions(o)
    return run


def road_lm_stream(inputs, kind, t, name):
    o = out_prefix(inputs, name) + ".tsv"
    kw = {"maf": dict(maf_threshold=t), "geno": dict(max_missing_rate=t),
          "het": dict(genetic_model="dom", het_threshold=t)}[kind]
    y = np.arange(N, dtype=np.float64) % 3
    qorvel.lm_stream_bed_to_tsv(inputs["bed"], y, np.ones((N, 1)), None, o, **kw)
    with open(o) as f:
        return [int(l.split("\t")[1]) for l in f.readlines()[1:]]


def road_prepared_chunks(inputs, kind, t, name):
    r = qorvel.BedChunkReader(inputs["bed"], **reader_qc(kind, t))
    out = []
    while (chunk := r.next_chunk_prepared(7, coding="dom" if kind == "het" else "add")) is not None:
        out += [s.pos for s in chunk[1]]
    return out


def packed_keep(inputs, kind, t, name):
    kw = {"maf": dict(maf_threshold=t), "geno": dict(max_missing_rate=t), "het": dict(het_threshold=t)}[kind]
    keep = qorvel.prepare_bed_2bit_packed(inputs["bed"], **kw)[5]
    return [p for p, k in zip(POS, keep) if k]


def mmap_filter_count(inputs, kind, t, name):
    kw = {"maf": dict(maf_threshold=t), "geno": dict(max_missing_rate=t), "het": dict(het_threshold=t)}[kind]
    return qorvel.BedMmapReader(inputs["bed"]).scan_rows_filter_counts(**kw)[0]


def u8_rows(inputs, kind, t, name):
    kw = {"maf": dict(maf_threshold=t), "geno": dict(max_missing_rate=t)}[kind]
    return qorvel.load_bed_u8_matrix(inputs["bed"], **kw).shape[0]


def grm_markers(fn, env=None):
    def run(inputs, kind, t, name):
        kw = {"maf": dict(maf_threshold=t, max_missing_rate=1.0),
              "geno": dict(maf_threshold=0.0, max_missing_rate=t)}[kind]
        saved = {k: os.environ.get(k) for k in env or {}}
        os.environ.update(env or {})
        try:
            return fn(inputs["bed"], **kw)[1]
        finally:
            for k, v in saved.items():
                if v is None:
                    os.environ.pop(k)
                else:
                    os.environ[k] = v
    return run


def merge(inputs, kind, t, name):
    o = out_prefix(inputs, name)
    kw = {"maf": dict(maf=t), "geno": dict(geno=t)}[kind]
    qorvel.merge_genotypes([inputs["vcf_a"], inputs["vcf_b"]], o, out_fmt="plink", **kw)
    return bim_positions(o)


# name -> (kinds, road); a road returns the kept positions, or their count.
ROADS = {
    "BedChunkReader": ("maf geno het", lambda i, k, t, n: chunk_positions(qorvel.BedChunkReader(i["bed"], **reader_qc(k, t)))),
    "BedChunkReader windowed": ("maf geno het", lambda i, k, t, n: chunk_positions(
        qorvel.BedChunkReader(i["bed"], mmap_window_mb=1, **reader_qc(k, t)))),
    "BedChunkReader prepared": ("maf geno het", road_prepared_chunks),
    "VcfChunkReader": ("maf geno het", lambda i, k, t, n: chunk_positions(qorvel.VcfChunkReader(i["vcf"], **reader_qc(k, t)))),
    "HmpChunkReader": ("maf geno het", lambda i, k, t, n: chunk_positions(qorvel.HmpChunkReader(i["hmp"], **reader_qc(k, t)))),
    "TxtChunkReader": ("maf geno het", lambda i, k, t, n: chunk_positions(qorvel.TxtChunkReader(i["txt"], **reader_qc(k, t)))),
    "convert vcf->plink": ("maf geno het", road_convert("vcf", "plink")),
    "convert hmp->plink": ("maf geno het", road_convert("hmp", "plink")),
    "convert bed->plink": ("maf geno het", road_convert("bed", "plink")),
    "convert bed->vcf": ("maf geno het", road_convert("bed", "vcf")),
    "merge_genotypes": ("maf geno", merge),
    "prepare bed": ("maf geno", road_prepare("bed")),
    "prepare vcf": ("maf geno", road_prepare("vcf")),
    "bed_filter_to_plink_native": ("maf geno het", road_bed_filter(qorvel.bed_filter_to_plink_native)),
    "bed_mmap_filter_to_plink_native": ("maf geno het", road_bed_filter(qorvel.bed_mmap_filter_to_plink_native)),
    "bed_filter_stream_to_plink_native": ("maf geno het", road_bed_filter(qorvel.bed_filter_stream_to_plink_native)),
    "prepare_bed_2bit_packed": ("maf geno het", packed_keep),
    "lm_stream_bed_to_tsv": ("maf geno het", road_lm_stream),
    "BedMmapReader filter counts": ("maf geno het", mmap_filter_count),
    "load_bed_u8_matrix": ("maf geno", u8_rows),
    "grm_packed_bed_f32": ("maf geno", grm_markers(qorvel.grm_packed_bed_f32)),
    "grm_stream_bed_f32": ("maf geno", grm_markers(qorvel.grm_stream_bed_f32)),
    "grm_stream_bed_f32 parallel decode": ("maf geno", grm_markers(
        qorvel.grm_stream_bed_f32, {"QV_GRM_STREAM_PAR_DECODE": "1"})),
    "grm_stream_bed_f32 row statistics first": ("maf geno", grm_markers(
        qorvel.grm_stream_bed_f32, {"QV_GRM_STREAM_PRESTAT_CORE": "1"})),
}
RSVD_ROADS = {
    "admx_rsvd_stream bed packed": road_rsvd("bed", True),
    "admx_rsvd_stream bed streamed": road_rsvd("bed", False),
    "admx_rsvd_stream vcf": road_rsvd("vcf", False),
}


def test_the_table_has_sites_at_every_bound():
    # Each case has a site exactly at its bound: keeping or dropping it changes the answer.
    for kind, t in CASES:
        kw = {kind: t}
        stricter = {"maf": t + 1e-9, "geno": t - 1e-9, "het": t + 1e-9}[kind]
        assert exact_keep(**kw) != exact_keep(**{kind: stricter}), (kind, t)


@pytest.mark.parametrize("kind,t", CASES)
@pytest.mark.parametrize("road", ROADS)
def test_site_at_the_bound_is_kept(inputs, road, kind, t):
    kinds, run = ROADS[road]
    if kind not in kinds.split():
        pytest.skip(f"{road} has no {kind} filter")
    want = exact_keep(**{kind: t})
    got = run(inputs, kind, t, f"{road.replace(' ', '_').replace('>', '')}_{kind}_{t}")
    assert got == (len(want) if isinstance(got, (int, np.integer)) else want)


@pytest.mark.parametrize("kind,t", [c for c in CASES if c[0] != "het"])
@pytest.mark.parametrize("road", RSVD_ROADS)
def test_rsvd_streams_keep_the_site_at_the_bound(inputs, road, kind, t, monkeypatch):
    assert RSVD_ROADS[road](inputs, kind, t, road, monkeypatch) == len(exact_keep(**{kind: t}))


@pytest.mark.parametrize("kind,t", [c for c in CASES if c[0] != "het"])
def test_plink2_keeps_the_same_sites(inputs, kind, t):
    o = out_prefix(inputs, f"plink2_{kind}_{t}")
    subprocess.run(["plink2", "--bfile", inputs["bed"], f"--{kind}", str(t), "--write-snplist", "--out", o],
                   check=True, capture_output=True)
    with open(o + ".snplist") as f:
        ids = f.read().split()
    assert [POS[int(s[2:])] for s in ids] == exact_keep(**{kind: t})


# A NaN threshold is refused on every road that takes one, with a ValueError
# naming the argument, before any file is opened or written. Roads with a range
# rule refuse it by that rule ("{arg} must be within ..."); the others by
# "{arg} must be a number, got nan". Each row: road, input kind, argument,
# whether the road has a range rule, the call (input, output path, threshold).
NAN = float("nan")
READER_ARGS = [("maf_threshold", False), ("max_missing_rate", False), ("het_threshold", True)]
FILTER_ARGS = [("maf_threshold", True), ("max_missing_rate", True), ("het_threshold", True)]
CONVERT_ARGS = [("maf", True), ("geno", True), ("het", True)]
GRM_ARGS = [("maf_threshold", False), ("max_missing_rate", False)]
RSVD_ARGS = [("maf", True), ("missing_rate", True)]
HASH_ARGS = [("min_maf", True), ("max_missing", True)]


def hash_call(fn, *extra):
    codes = np.array([[0, 2, 3, 0, 2], [3, 3, 0, 2, 0]], np.uint8)
    packed = fx.pack_codes(codes)
    return lambda src, out, kw: fn(packed, 5, np.zeros(2, bool), np.full(2, 0.3, np.float32), 4, *extra, **kw)


NAN_ROADS = [
    ("BedChunkReader", "bed", READER_ARGS, lambda s, o, kw: qorvel.BedChunkReader(s, **kw)),
    ("BedChunkReader windowed", "bed", READER_ARGS,
     lambda s, o, kw: qorvel.BedChunkReader(s, mmap_window_mb=1, **kw)),
    ("VcfChunkReader", "vcf", READER_ARGS, lambda s, o, kw: qorvel.VcfChunkReader(s, **kw)),
    ("HmpChunkReader", "hmp", READER_ARGS, lambda s, o, kw: qorvel.HmpChunkReader(s, **kw)),
    ("TxtChunkReader", "txt", READER_ARGS, lambda s, o, kw: qorvel.TxtChunkReader(s, **kw)),
    ("load_bed_u8_matrix", "bed", GRM_ARGS, lambda s, o, kw: qorvel.load_bed_u8_matrix(s, **kw)),
    ("prepare_bed_2bit_packed", "bed", FILTER_ARGS, lambda s, o, kw: qorvel.prepare_bed_2bit_packed(s, **kw)),
    ("BedMmapReader.scan_rows_filter_counts", "open bed", FILTER_ARGS,
     lambda s, o, kw: qorvel.BedMmapReader(s).scan_rows_filter_counts(**kw)),
    ("bed_filter_to_plink_native", "bed", FILTER_ARGS,
     lambda s, o, kw: qorvel.bed_filter_to_plink_native(s, o, **kw)),
    ("bed_filter_stream_to_plink_native", "bed", FILTER_ARGS,
     lambda s, o, kw: qorvel.bed_filter_stream_to_plink_native(s, o, **kw)),
    ("bed_mmap_filter_to_plink_native", "bed", FILTER_ARGS,
     lambda s, o, kw: qorvel.bed_mmap_filter_to_plink_native(s, o, **kw)),
    ("lm_stream_bed_to_tsv", "bed", FILTER_ARGS, lambda s, o, kw: qorvel.lm_stream_bed_to_tsv(
        s, np.arange(N, dtype=np.float64) % 3, np.ones((N, 1)), None, o + ".tsv", **kw)),
    ("grm_packed_bed_f32", "bed", GRM_ARGS, lambda s, o, kw: qorvel.grm_packed_bed_f32(s, **kw)),
    ("grm_stream_bed_f32", "bed", GRM_ARGS, lambda s, o, kw: qorvel.grm_stream_bed_f32(s, **kw)),
    ("grm_stream_bed_f32 windowed", "bed", GRM_ARGS,
     lambda s, o, kw: qorvel.grm_stream_bed_f32(s, mmap_window_mb=1, **kw)),
    ("grm_stream_bed_f32_to_npy", "bed", GRM_ARGS,
     lambda s, o, kw: qorvel.grm_stream_bed_f32_to_npy(s, o + ".npy", **kw)),
    ("convert bed->plink", "bed", CONVERT_ARGS, lambda s, o, kw: qorvel.convert_genotypes(s, o, **kw)),
    ("convert vcf->vcf", "vcf", CONVERT_ARGS, lambda s, o, kw: qorvel.convert_genotypes(s, o + ".vcf", **kw)),
    ("merge_genotypes", "vcf pair", CONVERT_ARGS[:2], lambda s, o, kw: qorvel.merge_genotypes(s, o, **kw)),
    ("prepare bed", "bed", CONVERT_ARGS, lambda s, o, kw: qorvel.tulvane_prepare_input_bin(s, o + ".bin", **kw)),
    ("prepare hmp", "hmp", CONVERT_ARGS, lambda s, o, kw: qorvel.tulvane_prepare_input_bin(s, o + ".bin", **kw)),
    ("admx_rsvd_stream", "bed", RSVD_ARGS, lambda s, o, kw: qorvel.admx_rsvd_stream(s, 2, **kw)),
    ("admx_rsvd_stream text", "txt", RSVD_ARGS, lambda s, o, kw: qorvel.admx_rsvd_stream(s, 2, **kw)),
    ("admx_rsvd_stream_sample", "vcf", RSVD_ARGS, lambda s, o, kw: qorvel.admx_rsvd_stream_sample(s, 2, **kw)),
    ("bed_packed_signed_hash_f32", "arrays", HASH_ARGS, hash_call(qorvel.bed_packed_signed_hash_f32)),
    ("bed_packed_signed_hash_ztz_stats_f64", "arrays", HASH_ARGS,
     hash_call(qorvel.bed_packed_signed_hash_ztz_stats_f64, np.arange(5), np.arange(5.0))),
    ("bed_packed_signed_hash_kernels_f64", "arrays", HASH_ARGS,
     hash_call(qorvel.bed_packed_signed_hash_kernels_f64, np.arange(5))),
]
NAN_CASES = [(road, kind, arg, ranged, call) for road, kind, args, call in NAN_ROADS for arg, ranged in args]


@pytest.fixture(scope="module")
def nan_inputs(tmp_path_factory):
    d = tmp_path_factory.mktemp("nan")
    p = write_inputs(d)
    os.makedirs(d / "out")
    return p


def tree(d):
    return sorted(str(f.relative_to(d)) for f in d.rglob("*"))


@pytest.mark.parametrize("road,kind,arg,ranged,call", NAN_CASES, ids=[f"{c[0]}-{c[2]}" for c in NAN_CASES])
def test_nan_threshold_is_refused_before_any_file(nan_inputs, road, kind, arg, ranged, call):
    d = nan_inputs["dir"]
    src = {"bed": nan_inputs["bed"], "open bed": nan_inputs["bed"], "vcf": nan_inputs["vcf"],
           "hmp": nan_inputs["hmp"], "txt": nan_inputs["txt"], "arrays": None,
           "vcf pair": [nan_inputs["vcf_a"], nan_inputs["vcf_b"]]}[kind]
    out = str(d / "out" / road.replace(" ", "_").replace(">", ""))
    before = tree(d)
    with pytest.raises(ValueError) as e:
        call(src, out, {arg: NAN})
    msg = str(e.value)
    if ranged:
        assert msg.startswith(f"{arg} must be ") and "[0, " in msg, msg
    else:
        assert msg == f"{arg} must be a number, got nan"
    assert tree(d) == before  # no output, no text cache, no temporary file left
    # The check comes before the input is opened: a missing input still gives it.
    if kind not in ("arrays", "open bed"):
        gone = [str(d / "gone.vcf")] * 2 if kind == "vcf pair" else str(d / f"gone.{kind}")
        with pytest.raises(ValueError, match=f"^{arg} must be "):
            call(gone, out, {arg: NAN})


@pytest.mark.parametrize("road", [r for r in ROADS if r.split()[0] in (
    "BedChunkReader", "VcfChunkReader", "HmpChunkReader", "TxtChunkReader", "load_bed_u8_matrix",
    "grm_packed_bed_f32", "grm_stream_bed_f32")])
def test_infinite_thresholds_pass_where_no_range_rule(inputs, road):
    # Only NaN is refused there: a MAF threshold of -inf and a missing-rate
    # threshold of +inf filter nothing, like 0 and 1.
    run = ROADS[road][1]
    name = road.replace(" ", "_")
    for kind, t, same in (("maf", -np.inf, 0.0), ("geno", np.inf, 1.0)):
        got = run(inputs, kind, t, f"{name}_{kind}_inf")
        want = exact_keep(**{kind: same})
        assert got == (len(want) if isinstance(got, (int, np.integer)) else want), (kind, t)
