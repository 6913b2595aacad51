"""Multi-trait job driver, trait/model plans and the LM-versus-LMM null
likelihood-ratio decision."""
import math
import os

import numpy as np
import pytest
import scipy.stats
import statsmodels.api as sm

import qorvel
from conftest import run_py
from fixtures import pack_codes, random_codes

N, M = 40, 25


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(5)
    codes = random_codes(rng, M, N, p_missing=0.05)
    packed = pack_codes(codes, padding="missing")
    flip = rng.random(M) < 0.3
    maf = rng.uniform(0.05, 0.5, M).astype(np.float32)
    g = np.where(codes == 1, np.nan, codes).astype(float)   # rough dosages for a kinship
    g = np.nan_to_num(g - np.nanmean(g, axis=1, keepdims=True))
    k = g.T @ g / M + 0.1 * np.eye(N)
    s, u = np.linalg.eigh(k)
    x = np.c_[np.ones(N), rng.normal(size=N)]
    y = rng.normal(size=N) + 0.5 * g[3]
    xi = np.linalg.inv(x.T @ x)
    return dict(
        packed=packed, flip=flip, maf=maf, y=y, x=x, ixx=xi,
        s=s, xcov=u.T @ x, y_rot=u.T @ y, u_t=np.ascontiguousarray(u.T, dtype=np.float32),
        u=u.astype(np.float32), s32=s.astype(np.float32), x_cov=x[:, 1:].copy(),
        chrom=["1"] * 12 + ["2"] * 13, pos=[1000 * (i + 1) for i in range(M)],
        a0=["A"] * M, a1=["G"] * M)


def shared(d):
    return (d["packed"], N, d["flip"], d["maf"], d["chrom"], d["pos"], d["a0"], d["a1"])


def jobs_for(d, out):
    return [
        dict(model="lm", trait="t0", out_tsv=out("lm"), y=d["y"], x=d["x"], ixx=d["ixx"], step=7),
        dict(model="lmm", trait="t1", out_tsv=out("lmm"), s=d["s"], xcov=d["xcov"],
             y_rot=d["y_rot"], u_t=d["u_t"], low=-4.0, high=4.0, max_iter=40, tol=0.02,
             genetic_model="dom", nullml=-60.0, rotate_block_rows=8),
        dict(model="fastlmm", trait="t2", out_tsv=out("fastlmm"), y=d["y"], u=d["u"],
             s=d["s32"], x=d["x_cov"], tau=0.1, genetic_model="add"),
        dict(model="farmcpu", trait="t3", out_tsv=out("farmcpu"), y=d["y"], x_cov=d["x_cov"],
             threshold=0.2, max_iter=5, nbin=2, szbin=[5e3, 5e4], pseudo_tsv=out("qtn")),
    ]


def single_calls(d, out):
    """The four single-model calls with the options of jobs_for."""
    args = shared(d)
    pk, n, fl, mf, ch, po, a0, a1 = args
    lm = qorvel.glmf32_packed_assoc_to_tsv(d["y"], d["x"], d["ixx"], pk, n, fl, mf, ch, po, a0, a1,
                                           out("lm"), step=7, threads=1)
    lmm = qorvel.lmm_reml_assoc_packed_f32_to_tsv(
        pk, n, fl, mf, d["s"], d["xcov"], d["y_rot"], d["u_t"], ch, po, a0, a1, out("lmm"),
        None, None, -4.0, 4.0, 40, 0.02, 1, "dom", None, 0, -60.0, None, 8)
    fast = qorvel.fastlmm_assoc_packed_f32_to_tsv(
        pk, n, fl, mf, d["u"], d["s32"], d["y"], d["x_cov"], None, -5.0, 5.0, 50, 0.01, 0.1, 1,
        "add", ch, po, a0, a1, out("fastlmm"), None, 0, None, None, None)
    farm = qorvel.farmcpu_packed_to_tsv(d["y"], d["x_cov"], ch, po, a0, a1, pk, n, fl, mf,
                                        out("farmcpu"), threshold=0.2, max_iter=5, nbin=2,
                                        szbin=[5e3, 5e4], threads=1, pseudo_tsv=out("qtn"))
    return lm, lmm, fast, farm


def read(path):
    with open(path, "rb") as f:
        return f.read()


def test_every_route_writes_the_single_model_file(data, tmp_path):
    a = lambda k: str(tmp_path / f"job_{k}.tsv")
    b = lambda k: str(tmp_path / f"one_{k}.tsv")
    events = []
    res = qorvel.gwas_packed_unified_to_tsv(jobs_for(data, a), *shared(data), threads=1,
                                            progress_callback=lambda *e: events.append(e))
    lm, lmm, fast, farm = single_calls(data, b)
    for k in ("lm", "lmm", "fastlmm", "farmcpu", "qtn"):
        assert read(a(k)) == read(b(k)), k
    assert [list(r) for r in res] == [
        ["model", "trait", "out_tsv", "written_rows"],
        ["model", "trait", "out_tsv", "written_rows"],
        ["model", "trait", "out_tsv", "lbd", "ml0", "reml0"],
        ["model", "trait", "out_tsv", "qtn_count", "pseudo_rows", "written_rows"]]
    assert res[0] == dict(model="lm", trait="t0", out_tsv=a("lm"), written_rows=lm)
    assert res[1]["written_rows"] == lmm == M
    assert (res[2]["lbd"], res[2]["ml0"], res[2]["reml0"]) == fast
    written, pseudo, qtn = farm
    assert (res[3]["qtn_count"], res[3]["pseudo_rows"], res[3]["written_rows"]) == (qtn, pseudo, written)
    assert [e[:3] for e in events] == [("start", 0, 4), ("done", 1, 4), ("start", 1, 4), ("done", 2, 4),
                                       ("start", 2, 4), ("done", 3, 4), ("start", 3, 4), ("done", 4, 4)]


def test_events_and_callback_failures(data, tmp_path):
    lm = lambda name, **kw: dict(dict(model="lm", out_tsv=str(tmp_path / name), y=data["y"], x=data["x"]), **kw)
    events = []
    qorvel.gwas_packed_unified_to_tsv([lm("a.tsv", trait="h"), lm("b.tsv", model=" LM ", trait="w")],
                                      *shared(data), progress_callback=lambda *e: events.append(e))
    assert events == [("start", 0, 2, "lm", "h", 0, 0), ("done", 1, 2, "lm", "h", 0, 0),
                      ("start", 1, 2, "lm", "w", 0, 0), ("done", 2, 2, "lm", "w", 0, 0)]
    assert qorvel.gwas_packed_unified_to_tsv([], *shared(data), progress_callback=events.append) == []

    class Stop(Exception):
        pass

    def boom(ev, *rest):
        if ev == "start":
            raise Stop(ev)
    with pytest.raises(Stop):
        qorvel.gwas_packed_unified_to_tsv([lm("c.tsv")], *shared(data), progress_callback=boom)
    assert not (tmp_path / "c.tsv").exists()

    # A scan's own callback error ends the call unchanged.
    def scan_boom(done, total):
        raise Stop("scan")
    with pytest.raises(Stop, match="scan"):
        qorvel.gwas_packed_unified_to_tsv([lm("d.tsv", scan_progress_callback=scan_boom)], *shared(data))

    # A callback that empties the list ends the run after the current job.
    jobs = [lm("e.tsv"), lm("f.tsv")]
    res = qorvel.gwas_packed_unified_to_tsv(jobs, *shared(data),
                                            progress_callback=lambda ev, *r: ev == "done" and jobs.clear())
    assert len(res) == 1 and not (tmp_path / "f.tsv").exists()


MISSING = "gwas_packed_unified_to_tsv job missing required key '{}'"


def test_job_errors(data, tmp_path):
    out = str(tmp_path / "o.tsv")
    base = dict(model="lm", out_tsv=out, y=data["y"], x=data["x"])
    d = data
    cases = [
        # (jobs, exception, message)
        ((base,), ValueError, "jobs must be a list of dict task objects"),
        ([{k: v for k, v in base.items() if k != "model"}], ValueError, MISSING.format("model")),
        ([{k: v for k, v in base.items() if k != "out_tsv"}], ValueError, MISSING.format("out_tsv")),
        ([{k: v for k, v in base.items() if k != "y"}], ValueError, MISSING.format("y")),
        ([dict(model="lmm", out_tsv=out)], ValueError, MISSING.format("s")),
        ([dict(model="lmm", out_tsv=out, s=d["s"], xcov=d["xcov"], u_t=d["u_t"])],
         ValueError, MISSING.format("y_rot")),
        ([dict(model="fastlmm", out_tsv=out, y=d["y"], s=d["s32"])], ValueError, MISSING.format("u")),
        ([dict(model="farmcpu", out_tsv=out, y=d["y"])], ValueError, MISSING.format("x_cov")),
        ([dict(base, model="glm")], ValueError,
         "jobs[0] has unsupported model 'glm'; expected one of: lm, lmm, fastlmm, farmcpu"),
        ([dict(base, model=3)], TypeError, "jobs[0]['model']: 'int' object cannot be converted to 'PyString'"),
        ([dict(base, out_tsv=b"o.tsv")], TypeError,
         "jobs[0]['out_tsv']: 'bytes' object cannot be converted to 'PyString'"),
        ([dict(base, out_tsv=out + "\0x")], ValueError, "jobs[0]['out_tsv']: embedded null byte"),
        ([dict(base, y=d["y"].astype(np.float32))], TypeError,
         "jobs[0]['y']: expected a float64 ndarray of 1 dimension, got float32 with 1 dimension"),
        ([dict(base, x=d["y"])], TypeError,
         "jobs[0]['x']: expected a float64 ndarray of 2 dimensions, got float64 with 1 dimension"),
        ([dict(base, ixx=[[1.0]])], TypeError,
         "jobs[0]['ixx']: expected a float64 ndarray of 2 dimensions, got a 'list' object"),
        ([dict(model="fastlmm", out_tsv=out, y=d["y"], u=d["u"], s=d["s"])], TypeError,
         "jobs[0]['s']: expected a float32 ndarray of 1 dimension, got float64 with 1 dimension"),
        ([dict(base, sample_indices=np.arange(3, dtype=np.int32))], TypeError,
         "jobs[0]['sample_indices']: expected an int64 ndarray of 1 dimension, got int32 with 1 dimension"),
        ([base, "job"], ValueError, "jobs[1] must be a dict task object"),
    ]
    for jobs, exc, msg in cases:
        # Every job is checked before the first one runs: no event, no file.
        events = []
        with pytest.raises(exc) as ei:
            qorvel.gwas_packed_unified_to_tsv(jobs, *shared(data), progress_callback=lambda *e: events.append(e))
        assert str(ei.value) == msg, (jobs, str(ei.value))
        assert not str(ei.value).startswith("argument")
        assert events == [] and not os.path.exists(out), msg

    # n_samples is checked before the job list.
    with pytest.raises(RuntimeError, match=r"^n_samples must be > 0$"):
        qorvel.gwas_packed_unified_to_tsv("not a list", data["packed"], 0, *shared(data)[2:])
    with pytest.raises(TypeError, match=r"^argument 'chrom': "):
        qorvel.gwas_packed_unified_to_tsv([], data["packed"], N, data["flip"], data["maf"], "1",
                                          data["pos"], data["a0"], data["a1"])
    with pytest.raises(OverflowError):
        qorvel.gwas_packed_unified_to_tsv([], *shared(data), step=-1)


def test_unknown_job_keys_are_refused_before_the_scan(data, tmp_path):
    """A key that is neither common nor the model's is refused, naming it,
    before any job's event or scan; the keys of a dispatch plan entry are let
    through."""
    d = data
    out = lambda k: str(tmp_path / f"{k}.tsv")
    lm = dict(model="lm", out_tsv=out("lm"), y=d["y"], x=d["x"])
    lmm = dict(model="lmm", out_tsv=out("lmm"), s=d["s"], xcov=d["xcov"], y_rot=d["y_rot"], u_t=d["u_t"])
    fast = dict(model="fastlmm", out_tsv=out("fast"), y=d["y"], u=d["u"], s=d["s32"])
    farm = dict(model="farmcpu", out_tsv=out("farm"), y=d["y"], x_cov=d["x_cov"], max_iter=3)
    cases = [  # job, the key named, the model named
        (dict(lm, ixxx=d["ixx"]), "'ixxx'", "lm"),
        (dict(lm, tol=0.1), "'tol'", "lm"),                     # an option of other models only
        (dict(lmm, y=d["y"]), "'y'", "lmm"),
        (dict(fast, rotate_block_rows=8), "'rotate_block_rows'", "fastlmm"),
        (dict(farm, genetic_model="dom"), "'genetic_model'", "farmcpu"),
        (dict(lm, **{"Step": 3}), "'Step'", "lm"),
        ({**lm, 7: "x"}, "7", "lm"),
    ]
    for job, key, model in cases:
        events = []
        with pytest.raises(ValueError) as e:
            qorvel.gwas_packed_unified_to_tsv([job], *shared(d), progress_callback=lambda *a: events.append(a))
        assert str(e.value) == f"jobs[0] has unknown key {key} for model '{model}'"
        assert events == []
        assert not os.path.exists(job["out_tsv"]), key
    # Common keys are every model's; a job made from a plan entry runs.
    entry = qorvel.gwas_trait_model_dispatch_v2(["lm"], ["t"])[0]
    res = qorvel.gwas_packed_unified_to_tsv([dict(entry, **lm), dict(farm, step=5, progress_every=2, trait="u")],
                                            *shared(d), threads=1)
    assert [r["model"] for r in res] == ["lm", "farmcpu"] and res[0]["trait"] == "t"
    # A later job's refusal comes before the jobs before it run: the file an
    # earlier call wrote stays as it was.
    before = read(out("lm"))
    with open(out("lm"), "ab") as f:
        f.write(b"# earlier\n")
    with pytest.raises(ValueError, match=r"^jobs\[1\] has unknown key 'maxiter' for model 'lmm'$"):
        qorvel.gwas_packed_unified_to_tsv([lm, dict(lmm, maxiter=3)], *shared(d))
    assert read(out("lm")) == before + b"# earlier\n" and not os.path.exists(out("lmm"))


def test_a_bad_key_in_the_last_of_many_jobs_writes_nothing(data, tmp_path):
    # Many jobs of every model; the last one misspells a key. Nothing is
    # written, no event is sent, and a file an earlier call wrote is kept.
    d = data
    jobs = [dict(j, out_tsv=str(tmp_path / f"{k}_{j['model']}.tsv"), pseudo_tsv=str(tmp_path / f"{k}.qtn"))
            if j["model"] == "farmcpu" else dict(j, out_tsv=str(tmp_path / f"{k}_{j['model']}.tsv"))
            for k in range(50) for j in jobs_for(d, lambda m: "")]
    (tmp_path / "0_lm.tsv").write_text("earlier\n")
    jobs[-1] = dict(jobs[-1], nbins=3)
    events = []
    with pytest.raises(ValueError, match=r"^jobs\[199\] has unknown key 'nbins' for model 'farmcpu'$"):
        qorvel.gwas_packed_unified_to_tsv(jobs, *shared(d), progress_callback=lambda *e: events.append(e))
    assert events == [] and os.listdir(tmp_path) == ["0_lm.tsv"]
    assert (tmp_path / "0_lm.tsv").read_text() == "earlier\n"
    # The same list with the key mended runs every job.
    jobs[-1].pop("nbins")
    res = qorvel.gwas_packed_unified_to_tsv(jobs[-8:], *shared(d), threads=1)
    assert [r["model"] for r in res] == ["lm", "lmm", "fastlmm", "farmcpu"] * 2


def test_a_job_whose_arrays_do_not_fit_is_refused_before_any_scan(data, tmp_path):
    """The arrays of every job meet their scan's own checks before the first
    scan: a last job whose phenotype or design does not fit the shared
    inputs, or whose phenotype the covariates fit exactly (a constant y),
    raises its scan's message, with no event and no file."""
    d = data
    good = jobs_for(d, lambda m: str(tmp_path / f"{m}.tsv"))
    lm, lmm, fast, farm = good
    bad = [dict(lm, x=d["x"][:-1]), dict(lm, y=d["y"][:-1], x=d["x"][:-1], ixx=None),
           dict(lmm, xcov=d["xcov"][:-1]), dict(fast, s=d["s32"][:-1]),
           dict(farm, x_cov=d["x_cov"][:-1]), dict(farm, threshold=-1.0),
           dict(lmm, y_rot=5.0 * d["xcov"][:, 0]), dict(fast, y=np.full(N, 5.0)), dict(farm, y=np.full(N, 5.0))]
    for job in bad:
        job = {k: v for k, v in job.items() if v is not None}
        job["out_tsv"] = str(tmp_path / "bad.tsv")
        if "pseudo_tsv" in job:
            job["pseudo_tsv"] = str(tmp_path / "bad.qtn")
        with pytest.raises(Exception) as alone:
            qorvel.gwas_packed_unified_to_tsv([job], *shared(d))
        events = []
        with pytest.raises(type(alone.value)) as last:
            qorvel.gwas_packed_unified_to_tsv(good + [job], *shared(d), progress_callback=lambda *e: events.append(e))
        # The same message, naming the job.
        assert str(alone.value).startswith("jobs[0]: "), str(alone.value)
        assert str(last.value) == f"jobs[{len(good)}]: " + str(alone.value)[len("jobs[0]: "):], job["model"]
        assert events == [] and os.listdir(tmp_path) == [], (job["model"], str(last.value))


def test_up_front_errors_name_the_job_and_the_true_cause(data, tmp_path):
    """The scan's message of the last of 500 jobs, prefixed with the job;
    a short phenotype without sample_indices blames the phenotype, not a
    selection that was not given."""
    d = data
    lm = dict(model="lm", y=d["y"], x=d["x"])
    jobs = [dict(lm, out_tsv=str(tmp_path / f"j{k}.tsv")) for k in range(499)]
    short = "len({})=39 must equal n_samples=40 when sample_indices is not provided"
    cases = [
        (dict(lm, x=d["x"][:-1]), RuntimeError, "X.n_rows must equal len(y)"),
        (dict(lm, y=d["y"][:-1], x=d["x"][:-1]), RuntimeError, short.format("y")),
        (dict(lm, y=d["y"][:-1], x=d["x"][:-1], sample_indices=np.arange(40)), RuntimeError,
         "sample_indices length mismatch: got 40, expected len(y)=39"),
        (dict(lm, y=np.r_[d["y"][:-1], np.nan]), ValueError,
         "y has 1 non-finite value; select the phenotyped samples with sample_indices"),
        (dict(model="lmm", s=d["s"][:-1], xcov=d["xcov"][:-1], y_rot=d["y_rot"][:-1], u_t=d["u_t"]),
         RuntimeError, short.format("y_rot")),
        (dict(model="fastlmm", y=d["y"][:-1], u=d["u"], s=d["s32"]), RuntimeError, short.format("y")),
        (dict(model="farmcpu", y=d["y"][:-1], x_cov=d["x_cov"][:-1]), RuntimeError, short.format("y")),
    ]
    for bad, exc, msg in cases:
        events = []
        with pytest.raises(exc) as e:
            qorvel.gwas_packed_unified_to_tsv(jobs + [dict(bad, out_tsv=str(tmp_path / "bad.tsv"))], *shared(d),
                                              progress_callback=lambda *ev: events.append(ev))
        assert str(e.value) == "jobs[499]: " + msg
        assert events == [] and os.listdir(tmp_path) == []
    # The single-model calls say the same without the prefix.
    with pytest.raises(RuntimeError, match=r"^len\(y\)=39 must equal n_samples=40 when sample_indices is not provided$"):
        qorvel.glmf32_packed_assoc(d["y"][:-1], d["x"][:-1], d["ixx"], *shared(d)[:4])


def test_an_output_that_cannot_be_created_is_refused_before_any_scan(data, tmp_path):
    """A missing folder, a folder at the path, a pseudo-QTN file in a
    missing folder: refused before the first scan, naming the job and the
    path; nothing is created, an existing output keeps its bytes (and its
    time), and no probe file is left."""
    d = data
    jobs = jobs_for(d, lambda m: str(tmp_path / f"{m}.tsv"))
    (tmp_path / "lm.tsv").write_text("earlier\n")
    os.utime(tmp_path / "lm.tsv", (1_000_000_000, 1_000_000_000))
    (tmp_path / "dir.tsv").mkdir()
    before = sorted(os.listdir(tmp_path))
    missing = str(tmp_path / "no" / "x.tsv")
    enoent = "No such file or directory (os error 2)"
    cases = [
        (dict(jobs[0], out_tsv=missing), missing, enoent),
        (dict(jobs[1], out_tsv=str(tmp_path / "dir.tsv")), str(tmp_path / "dir.tsv"), "Is a directory (os error 21)"),
        (dict(jobs[2], out_tsv=missing), missing, enoent),
        (dict(jobs[3], out_tsv=missing, pseudo_tsv=str(tmp_path / "q2.tsv")), missing, enoent),
        (dict(jobs[3], out_tsv=str(tmp_path / "f2.tsv"), pseudo_tsv=missing), missing, enoent),
        (dict(jobs[0], out_tsv=str(tmp_path / "lm.tsv" / "x.tsv")), str(tmp_path / "lm.tsv" / "x.tsv"),
         "Not a directory (os error 20)"),
    ]
    for bad, path, reason in cases:
        events = []
        with pytest.raises(RuntimeError) as e:
            qorvel.gwas_packed_unified_to_tsv(jobs + [bad], *shared(d), progress_callback=lambda *ev: events.append(ev))
        assert str(e.value) == f"jobs[4]: create {path}: {reason}", bad["model"]
        assert events == [] and sorted(os.listdir(tmp_path)) == before
        assert (tmp_path / "lm.tsv").read_text() == "earlier\n"
        assert os.stat(tmp_path / "lm.tsv").st_mtime == 1_000_000_000
    # The jobs themselves replace the earlier file when they run.
    qorvel.gwas_packed_unified_to_tsv(jobs[:1], *shared(d))
    assert (tmp_path / "lm.tsv").read_text().startswith("chrom\t")


def test_an_output_in_a_folder_without_write_permission_is_refused(tmp_path):
    """Run as a user who may not write in the folder (a root run drops to
    uid 65534 in its own process): refused before the first job, nothing
    left in either folder."""
    out = run_py("""
        import os, tempfile
        import numpy as np, qorvel
        base = tempfile.mkdtemp()
        os.chmod(base, 0o755)
        ok, locked = os.path.join(base, "ok"), os.path.join(base, "locked")
        os.mkdir(ok)
        os.mkdir(locked)
        os.chmod(ok, 0o777)
        os.chmod(locked, 0o555)
        if os.geteuid() == 0:
            os.setgid(65534)
            os.setuid(65534)
        n = 8
        packed = np.zeros((3, 2), np.uint8)
        y, x = np.arange(n, dtype=float), np.ones((n, 1))
        jobs = [dict(model="lm", out_tsv=os.path.join(ok, "a.tsv"), y=y, x=x),
                dict(model="lm", out_tsv=os.path.join(locked, "b.tsv"), y=y, x=x)]
        try:
            qorvel.gwas_packed_unified_to_tsv(jobs, packed, n, np.zeros(3, bool), np.zeros(3, np.float32),
                                              ["1"] * 3, [1, 2, 3], ["A"] * 3, ["C"] * 3)
            print("ran")
        except RuntimeError as e:
            print(str(e).replace(base, "BASE"))
        print(os.listdir(ok), os.listdir(locked))
    """).stdout.splitlines()
    assert out == ["jobs[1]: create BASE/locked/b.tsv: Permission denied (os error 13)", "[] []"]


def test_mixed_model_jobs_fit_a_phenotype_far_from_zero(data, tmp_path):
    """y = 1e6 + 3e-5 y0 (float64 holds y0 to 4e-6 of its sd): the lmm and
    fastlmm jobs write y0's p-values (and lambda), not rows of untested
    markers; an exactly constant y is refused with the entries' ValueError."""
    d = data

    ut = d["u_t"].astype(np.float64)  # one U' for the design and the phenotype

    def run(y, tag):
        jobs = jobs_for(dict(d, y=y, y_rot=ut @ y, xcov=ut @ d["x"]),
                        lambda m: str(tmp_path / f"{tag}_{m}.tsv"))[1:3]
        jobs[0]["nullml"] = qorvel.lmm_reml_null_f32(d["s"], ut @ d["x"], ut @ y, -4.0, 4.0)[1]
        res = qorvel.gwas_packed_unified_to_tsv(jobs, *shared(d), threads=1)
        cols = [np.loadtxt(j["out_tsv"], skiprows=1, usecols=(7, 8)) for j in jobs]
        return res[1]["lbd"], cols

    lbd0, want = run(d["y"], "y0")
    lbd, got = run(1e6 + 3e-5 * d["y"], "far")
    assert lbd == pytest.approx(lbd0, rel=1e-3)
    for g, w in zip(got, want):
        assert (w < 1).any()
        np.testing.assert_allclose(g, w, rtol=2e-3)
    const = jobs_for(dict(d, y_rot=ut @ np.full(N, 1e6), xcov=ut @ d["x"]),
                     lambda m: str(tmp_path / "const.tsv"))[1]
    with pytest.raises(ValueError, match=r"^jobs\[0\]: y_rot is fitted exactly by the covariates \(it is constant "):
        qorvel.gwas_packed_unified_to_tsv([const], *shared(d))
    assert not (tmp_path / "const.tsv").exists()


def test_lenient_options_take_their_defaults(data, tmp_path):
    d = data
    path = lambda name: str(tmp_path / f"{name}.tsv")

    def run(job, **kw):
        return qorvel.gwas_packed_unified_to_tsv([job], *shared(d), threads=1, **kw)[0]

    def lm_blocks(**opts):
        calls = []
        run(dict(model="lm", out_tsv=path("lm"), y=d["y"], x=d["x"],
                 scan_progress_callback=lambda *a: calls.append(a), **opts), step=10)
        return calls

    assert len(lm_blocks(step=0)) == M                       # 0 becomes 1
    assert lm_blocks(step="abc") == lm_blocks()              # call's step
    assert lm_blocks(step=-3) == lm_blocks(step=None) == lm_blocks()
    assert lm_blocks(progress_every=2.0) == lm_blocks()
    assert run(dict(model="lm", out_tsv=path("ixx"), y=d["y"], x=d["x"], ixx=None))["written_rows"] == M

    for trait in ({}, dict(trait=None), dict(trait=5)):
        events = []
        r = run(dict(model="lm", out_tsv=path("t"), y=d["y"], x=d["x"], **trait),
                progress_callback=lambda *e: events.append(e))
        assert r["trait"] == "" and {e[4] for e in events} == {""}

    lmm = dict(model="lmm", s=d["s"], xcov=d["xcov"], y_rot=d["y_rot"], u_t=d["u_t"])
    fast = dict(model="fastlmm", y=d["y"], u=d["u"], s=d["s32"])
    farm = dict(model="farmcpu", y=d["y"], x_cov=d["x_cov"], max_iter=3)
    cases = [
        # (job, lenient options, the same job with the defaults spelt out)
        (lmm, dict(max_iter=-1, tol="x", genetic_model=3, low=None, nullml="n", rotate_block_rows=2.5),
         dict(max_iter=50, tol=0.01, genetic_model="add", low=-5.0)),
        (lmm, dict(high=[1], init_log10_lbd=object()), dict(high=5.0)),
        (fast, dict(tau="t", max_iter=1.5, fixed_lbd="x", genetic_model=b"dom"),
         dict(tau=0.0, max_iter=50, genetic_model="add")),
        (farm, dict(szbin="5e5", threshold="a", nbin=-2, qtn_bound=-1, pseudo_tsv=7),
         dict(szbin=[5e5, 5e6, 5e7], threshold=0.05, nbin=5)),
    ]
    for i, (job, lenient, explicit) in enumerate(cases):
        r1 = run(dict(job, out_tsv=path(f"a{i}"), **lenient))
        r2 = run(dict(job, out_tsv=path(f"b{i}"), **explicit))
        assert read(path(f"a{i}")) == read(path(f"b{i}")), lenient
        assert {k: v for k, v in r1.items() if k != "out_tsv"} == {k: v for k, v in r2.items() if k != "out_tsv"}
    # The dom coding really differs from add on this set, so genetic_model is read.
    run(dict(lmm, out_tsv=path("dom"), genetic_model="dom"))
    assert read(path("dom")) != read(path("b0"))
    # An empty szbin list reaches the run as given.
    r = run(dict(farm, out_tsv=path("e"), szbin=[]))
    assert r["written_rows"] == M


def plan(rows, route=False):
    keys = ["model"] + (["route"] if route else []) + ["trait", "trait_idx", "model_idx",
                                                       "emit_trait_header", "emit_blank_after", "is_farmcpu"]
    return [dict(zip(keys, r)) for r in rows]


@pytest.mark.parametrize("fn,args,expected", [
    ("schedule", ([" LM", "", "Lmm "], ["height", "weight"]),
     plan([("lm", "height", 0, 0, True, False, False), ("lmm", "height", 0, 1, False, True, False),
           ("lm", "weight", 1, 0, True, False, False), ("lmm", "weight", 1, 1, False, False, False)])),
    ("schedule", (["foo"], ["t"]), plan([("foo", "t", 0, 0, True, False, False)])),
    ("dispatch", (["foo"], ["t"]), []),
    ("schedule", (("lm",), ["a", "b", "c"]),
     plan([("lm", "a", 0, 0, True, True, False), ("lm", "b", 1, 0, True, True, False),
           ("lm", "c", 2, 0, True, False, False)])),
    ("schedule", (["farmcpu"], ["t"], True),
     plan([("farmcpu", "t", 0, 0, True, False, True), ("farmcpu", "t", 0, 1, False, False, True)])),
    ("dispatch", (["farmcpu"], ["t"], True), plan([("farmcpu", "farmcpu", "t", 0, 0, True, False, True)], True)),
    ("dispatch", (["FastLMM"], ["t"], False, False), plan([("fastlmm", "fastlmm_stream", "t", 0, 0, True, False, False)], True)),
    ("dispatch", (["\u3000lm\t", "LMM", "fastlmm", "lm"], ["x"]),
     plan([("lm", "lm_packed", "x", 0, 0, True, False, False), ("lmm", "lmm_packed", "x", 0, 1, False, False, False),
           ("fastlmm", "fastlmm_packed", "x", 0, 2, False, False, False),
           ("lm", "lm_packed", "x", 0, 3, False, False, False)], True)),
    ("schedule", (["lm"], ["  Height ", " \u00a0 "]),
     plan([("lm", "Height", 0, 0, True, True, False), ("lm", "", 1, 0, True, False, False)])),
    ("schedule", (["lm", "x"], []), []),
    ("dispatch", (["lm"], [], True), []),
    ("schedule", ([], ["t"]), []),
])
def test_plans(fn, args, expected):
    f = qorvel.gwas_trait_model_schedule if fn == "schedule" else qorvel.gwas_trait_model_dispatch_v2
    got = f(*args)
    assert got == expected
    assert [list(g) for g in got] == [list(e) for e in expected]


def test_plan_argument_errors():
    for f in (qorvel.gwas_trait_model_schedule, qorvel.gwas_trait_model_dispatch_v2):
        with pytest.raises(TypeError, match=r"^argument 'models': "):
            f("lm", ["t"])
        with pytest.raises(TypeError, match=r"^argument 'models': "):
            f("lm", [])
        with pytest.raises(TypeError, match=r"^argument 'traits': "):
            f(["lm"], "t")


def lm_llf(y, x_cov):
    return sm.OLS(y, np.c_[np.ones(len(y)), x_cov]).fit().llf


def test_null_decision_against_statsmodels_and_scipy():
    rng = np.random.default_rng(8)
    n = 50
    y = rng.normal(size=n)
    xc = rng.normal(size=(n, 3))
    llf = lm_llf(y, xc)
    for x in (xc, np.asfortranarray(xc), np.hstack([xc, xc])[:, ::2]):
        pref, stat, p, lm0 = qorvel.gwas_lmm_lm_null_lrt_decision(y, x, llf + 2.0, 0.05, False)
        assert lm0 == pytest.approx(llf, rel=1e-12)
        assert stat == pytest.approx(4.0, rel=1e-9)
        assert p == pytest.approx(scipy.stats.chi2.sf(stat, 1), rel=1e-12)
        assert pref is False
    pref, stat, p, _ = qorvel.gwas_lmm_lm_null_lrt_decision(y, xc, llf + 2.0)
    assert p == pytest.approx(scipy.stats.chi2.sf(stat, 1) / 2, rel=1e-12) and pref is False
    # Intercept alone.
    _, _, _, lm0 = qorvel.gwas_lmm_lm_null_lrt_decision(y, np.zeros((n, 0)), llf)
    assert lm0 == pytest.approx(lm_llf(y, np.zeros((n, 0))), rel=1e-12)
    # Far from zero (sd/mean 3e-11): y's likelihood less n ln(3e-5), to the
    # rounding that y = 1e6 + 3e-5 y0 keeps of y0 (about 1e-6 of its sd).
    for offset in (1e6, -1e6):
        lm0 = qorvel.gwas_lmm_lm_null_lrt_decision(offset + 3e-5 * y, xc, 0.0)[3]
        assert lm0 == pytest.approx(llf - n * math.log(3e-5), abs=1e-4)
    assert qorvel.gwas_lmm_lm_null_lrt_decision(y[:2], np.zeros((2, 0)), 0.0)[3] == pytest.approx(
        lm_llf(y[:2], np.zeros((2, 0))), rel=1e-12)

    # stat 1.5*2 = 3, p = erfc(sqrt(1.5)).
    _, stat, p, _ = qorvel.gwas_lmm_lm_null_lrt_decision(y, xc, llf + 1.5, 0.05, False)
    assert stat == pytest.approx(3.0) and p == pytest.approx(math.erfc(math.sqrt(1.5)), rel=1e-9)
    # LMM no better than LM: stat 0 and p 1; under the mixture the halved
    # tail, 0.5, so that p does not jump as the statistic falls to 0.
    for alpha in (1e-9, 0.5, 0.9, 0.999):
        assert qorvel.gwas_lmm_lm_null_lrt_decision(y, xc, llf - 3.0, alpha, False)[:3] == (True, 0.0, 1.0)
        assert qorvel.gwas_lmm_lm_null_lrt_decision(y, xc, llf - 3.0, alpha, True)[:3] == (alpha <= 0.5, 0.0, 0.5)
    _, stat, p, _ = qorvel.gwas_lmm_lm_null_lrt_decision(y, xc, llf + 1e-9)
    assert stat == pytest.approx(2e-9, rel=1e-3) and p == pytest.approx(scipy.stats.chi2.sf(stat, 1) / 2, rel=1e-12)
    assert 0.4999 < p < 0.5
    for mix in (False, True):
        # A very large statistic never gives 0.
        pref, _, p, _ = qorvel.gwas_lmm_lm_null_lrt_decision(y, xc, llf + 1e6, 0.05, mix)
        assert p == 2.2250738585072014e-308 and pref is False
    # p exactly alpha prefers the LM.
    p = qorvel.gwas_lmm_lm_null_lrt_decision(y, xc, llf + 2.0, 0.5, False)[2]
    assert qorvel.gwas_lmm_lm_null_lrt_decision(y, xc, llf + 2.0, p, False)[0] is True


def test_null_decision_ridge_route():
    # Two identical covariates: X'X is singular, its Cholesky fails on an
    # exactly zero pivot; with 1e-8 on the diagonal it factors.
    rng = np.random.default_rng(2)
    n = 30
    y = rng.normal(size=n)
    c = rng.normal(size=n)
    x = np.c_[c, c]
    X = np.c_[np.ones(n), x]
    beta = np.linalg.solve(X.T @ X + 1e-8 * np.eye(3), X.T @ y)
    rss = np.sum((y - X @ beta) ** 2)
    want = -n / 2 * (math.log(2 * math.pi) + 1 + math.log(rss / n))
    got = qorvel.gwas_lmm_lm_null_lrt_decision(y, x, 0.0)[3]
    assert got == pytest.approx(want, rel=1e-9)
    assert got == pytest.approx(lm_llf(y, c[:, None]), rel=1e-7)


def test_null_decision_errors():
    y = np.arange(5.0)
    x = np.ones((5, 1)) * np.arange(5.0)[:, None] ** 2
    exact = ("y is fitted exactly by the intercept and x_cov (it is constant, or the covariates reproduce it, "
             "up to the rounding of its values): it leaves no variance for the linear model")
    cases = [
        ((y, x, math.inf, 0.0), RuntimeError, "lmm_ml0 must be finite"),   # first of all
        ((y, x, math.nan), RuntimeError, "lmm_ml0 must be finite"),
        *[((y, x, 0.0, a), RuntimeError, "alpha must be in (0,1)") for a in (0.0, 1.0, -0.1, math.nan)],
        ((np.arange(10.0)[::2], x, 0.0), TypeError, "argument 'y': The given array is not contiguous"),
        ((y, x[:4], 0.0), RuntimeError, "x_cov rows must equal len(y)"),
        ((y[:2], x[:2], 0.0), RuntimeError, "insufficient samples: require n > p_cov + 1"),
        ((np.r_[y[:4], np.nan], x, 0.0), ValueError, "y has 1 non-finite value"),
        ((y, np.r_[x[:4], [[np.inf]]], 0.0), ValueError, "x_cov has 1 non-finite value"),
        ((np.full(5, 2.0), x, 0.0), ValueError, exact),                    # perfect fit: RSS 0
        # Perfect fits whose RSS is rounding, not an exact 0 (NumPy: no residual).
        ((np.full(50, 5.0), np.random.default_rng(3).normal(size=(50, 1)), 0.0), ValueError, exact),
        ((2 + 3 * np.linspace(-1.3, 2.9, 50), np.linspace(-1.3, 2.9, 50)[:, None], 0.0), ValueError, exact),
        # A spread of 1e-8 beside 1e6: a residual of 1e-28 of y'y, the rounding of 1e6.
        ((1e6 + 1e-8 * np.random.default_rng(4).normal(size=50), np.zeros((50, 0)), 0.0), ValueError, exact),
    ]
    for args, exc, msg in cases:
        with pytest.raises(exc) as ei:
            qorvel.gwas_lmm_lm_null_lrt_decision(*args)
        assert type(ei.value) is exc and str(ei.value) == msg, (args, str(ei.value))
    with pytest.raises(TypeError, match=r"^argument 'x_cov': "):
        qorvel.gwas_lmm_lm_null_lrt_decision(y, y, 0.0)
    # Columns that add nothing to the intercept, at a size whose X'X would
    # overflow: the intercept alone.
    lm0 = qorvel.gwas_lmm_lm_null_lrt_decision(y, np.full((5, 2), 1e200), 0.0)[3]
    assert lm0 == pytest.approx(lm_llf(y, np.zeros((5, 0))), rel=1e-12)


def test_jobs_whose_outputs_are_one_file_are_refused_before_any_job_runs(data, tmp_path):
    (tmp_path / "sub").mkdir()
    (tmp_path / "c.tsv").write_text("old\n")
    os.symlink(tmp_path / "c.tsv", tmp_path / "b.tsv")
    lm = lambda out: dict(model="lm", out_tsv=str(out), y=data["y"], x=data["x"])
    farm = dict(model="farmcpu", out_tsv=str(tmp_path / "f.tsv"), y=data["y"], x_cov=data["x_cov"],
                pseudo_tsv=str(tmp_path / "c.tsv"))
    for a, b, jobs in [
        (tmp_path / "a.tsv", tmp_path / "sub/../a.tsv", [lm(tmp_path / "a.tsv"), lm(tmp_path / "sub/../a.tsv")]),
        (tmp_path / "b.tsv", tmp_path / "c.tsv", [lm(tmp_path / "b.tsv"), farm]),
    ]:
        events = []
        with pytest.raises(ValueError) as e:
            qorvel.gwas_packed_unified_to_tsv(jobs, *shared(data), progress_callback=lambda *ev: events.append(ev))
        assert str(e.value) == f"outputs {a} and {b} are the same file"
        assert events == [] and sorted(os.listdir(tmp_path)) == ["b.tsv", "c.tsv", "sub"]
        assert (tmp_path / "c.tsv").read_text() == "old\n"


def farm_numbers(path):
    with open(path) as f:
        return np.array([[float(v) for v in line.split("\t")[5:9]] for line in f.read().splitlines()[1:]])


def test_farmcpu_jobs_judge_the_design_by_its_span_and_take_any_scale(tmp_path):
    """farmcpu jobs whose x_cov holds a column that adds nothing (a second
    intercept, every level of a factor, a sum of others) answer as the
    single call with the design of full rank; a phenotype at 1e-300 as the
    one at unit size; a constant one is refused with the run's ValueError."""
    rng = np.random.default_rng(11)
    n, m = 120, 60
    codes = random_codes(rng, m, n, p_missing=0.02)
    packed = pack_codes(codes)
    flip = qorvel.bed_packed_row_flip_mask(packed, n)
    maf = rng.uniform(0.1, 0.5, m).astype(np.float32)
    g = np.where(codes == 1, 1.0, np.where(codes == 0, 0.0, codes - 1.0))
    x1, x2 = rng.normal(size=n), rng.normal(size=n)
    levels = np.eye(3)[rng.integers(0, 3, n)]
    y = g[7] + g[40] + x1 + levels[:, 0] + rng.normal(size=n)
    meta = (["1"] * 30 + ["2"] * 30, [(i % 30) * 1000 + 1 for i in range(m)], ["A"] * m, ["G"] * m)
    opts = dict(szbin=[10000.0], threshold=0.5)
    designs = [np.column_stack([np.ones(n), x1, levels]), np.column_stack([x1, x2, x1 + x2, levels])]
    full = [np.column_stack([x1, levels[:, :2]]), np.column_stack([x1, x2, levels[:, :2]])]
    jobs = [dict(model="farmcpu", out_tsv=str(tmp_path / f"job{i}.tsv"), y=y, x_cov=x,
                 pseudo_tsv=str(tmp_path / f"job{i}.qtn.tsv"), **opts) for i, x in enumerate(designs)]
    jobs.append(dict(model="farmcpu", out_tsv=str(tmp_path / "tiny.tsv"), y=y * 1e-300, x_cov=full[0], **opts))
    res = qorvel.gwas_packed_unified_to_tsv(jobs, packed, n, flip, maf, *meta)
    for i, x in enumerate(full):
        one = str(tmp_path / f"one{i}.tsv")
        counts = qorvel.farmcpu_packed_to_tsv(y, x, *meta, packed, n, flip, maf, one,
                                              pseudo_tsv=str(tmp_path / f"one{i}.qtn.tsv"), **opts)
        assert res[i]["qtn_count"] == counts[2] >= 1
        np.testing.assert_allclose(farm_numbers(jobs[i]["out_tsv"]), farm_numbers(one), rtol=1e-6, atol=1e-12)
        assert read(jobs[i]["pseudo_tsv"]).split(b"\n")[1:] and \
            [r.split(b"\t")[:2] for r in read(jobs[i]["pseudo_tsv"]).split(b"\n")] == \
            [r.split(b"\t")[:2] for r in read(str(tmp_path / f"one{i}.qtn.tsv")).split(b"\n")]
    tiny, unit = farm_numbers(str(tmp_path / "tiny.tsv")), farm_numbers(str(tmp_path / "one0.tsv"))
    np.testing.assert_array_equal(tiny[:, 2:], unit[:, 2:])
    with pytest.raises(ValueError, match=r"^jobs\[0\]: y is fitted exactly by the intercept and x_cov"):
        qorvel.gwas_packed_unified_to_tsv([dict(jobs[0], y=np.full(n, 2.0))], packed, n, flip, maf, *meta)
