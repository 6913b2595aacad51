"""merge_genotypes: the k-way walk over VCF, HapMap and PLINK inputs, allele
alignment, sample naming, filters and PyMergeStats."""
import gzip
import json
import os
import re
import shutil
import subprocess

import numpy as np
import pytest

import qorvel
from conftest import run_py
from fixtures import write_plink, random_codes
from gset_helpers import read_plink, read_vcf, write_vcf, allele_counts, file_set, gt_text

HDR = ["a", "b"]


def merge(tmp_path, inputs, **kw):
    out = str(tmp_path / kw.pop("out", "m.vcf"))
    st = qorvel.merge_genotypes([str(tmp_path / i) for i in inputs], out, **kw)
    return st, out


def sites_of(out):
    _, s, d = read_vcf(out)
    return [(x[0], x[1], x[3], x[4]) for x in s], d


@pytest.mark.parametrize("ref2, alt2, calls2, expect_alt_counts2, unaligned", [
    ("A", "G", ["0/0", "0/1"], [0, 1], 0),   # same
    ("G", "A", ["0/0", "0/1"], [2, 1], 0),   # swapped: 0, 1 count as 2, 1
    ("T", "C", ["0/0", "1/1"], [0, 2], 0),   # complement
    ("C", "T", ["0/0", "1/1"], [2, 0], 0),   # complement-swapped
    ("A", "C", ["0/0", "1/1"], [None, None], 1),   # unaligned: missing
])
def test_alignment_of_second_input(tmp_path, ref2, alt2, calls2, expect_alt_counts2, unaligned):
    # Input 1 holds A/G with mostly REF calls, so the site is not turned.
    write_vcf(tmp_path / "i1.vcf", HDR, [("1", 100, "A", "G", ["0/0", "0/0"])])
    write_vcf(tmp_path / "i2.vcf", ["c", "d"], [("1", 100, ref2, alt2, calls2)])
    st, out = merge(tmp_path, ["i1.vcf", "i2.vcf"])
    sites, d = sites_of(out)
    assert sites == [("1", 100, "A", "G")]
    exp = np.array([0, 0] + [np.nan if v is None else v for v in expect_alt_counts2], float)
    np.testing.assert_array_equal(d[0], exp)
    assert st.per_input_present_sites == [1, 1]
    assert st.per_input_unaligned_sites == [0, unaligned]
    assert st.per_input_absent_sites == [0, 0]


def test_swapped_beats_complement_and_orientation_turns_site(tmp_path):
    write_vcf(tmp_path / "i1.vcf", HDR, [("1", 1, "A", "T", ["1/1", "1/1"]), ("1", 2, "C", "G", ["0/0", "0/1"])])
    write_vcf(tmp_path / "i2.vcf", ["c"], [("1", 1, "T", "A", ["0/0"]), ("1", 2, "G", "C", ["1/1"])])
    st, out = merge(tmp_path, ["i1.vcf", "i2.vcf"])
    sites, d = sites_of(out)
    # Site 1: T/A of input 2 is Swapped (its 0/0 is two copies of T); every
    # aligned call is T/T, so the site is written as T/A with codes 0.
    assert sites[0] == ("1", 1, "T", "A")
    np.testing.assert_array_equal(d[0], [0, 0, 0])
    # Site 2: input 2's 1/1 of C counts as 0 copies of G.
    assert sites[1] == ("1", 2, "C", "G")
    np.testing.assert_array_equal(d[1], [0, 1, 0])
    assert st.per_input_unaligned_sites == [0, 0]


def test_reference_pair_skips_multiallelic_and_non_snp(tmp_path):
    write_vcf(tmp_path / "i1.vcf", HDR, [("1", 10, "A", "G,T", ["0/1", "0/0"]), ("1", 20, "A", "G,T", ["0/0", "0/0"]),
                                         ("1", 30, "AT", "A", ["0/0", "0/0"]), ("1", 40, "a", "g", ["0/1", "0/0"])])
    write_vcf(tmp_path / "i2.vcf", ["c"], [("1", 10, "A", "G", ["0/1"]), ("1", 20, "A", "C,T", ["0/0"]),
                                           ("1", 30, "A", "A", ["0/0"])])
    st, out = merge(tmp_path, ["i1.vcf", "i2.vcf"])
    sites, d = sites_of(out)
    assert sites == [("1", 10, "A", "G"), ("1", 40, "A", "G")]
    np.testing.assert_array_equal(d, [[np.nan, np.nan, 1], [1, 0, np.nan]])
    assert st.n_sites_dropped_multiallelic == 3
    assert st.n_sites_dropped_non_snp == 2
    assert st.n_sites_union_seen == 4
    assert st.per_input_present_sites == [2, 1]     # aligned steps only
    assert st.per_input_unaligned_sites == [1, 0]
    assert st.per_input_absent_sites == [0, 1]


@pytest.mark.parametrize("prefix, ids1, ids2, ids3, expect", [
    (False, ["A", "B"], ["B", "C"], None, ["A", "B", "B__dup2", "C"]),
    (True, ["A", "B"], ["B", "D7_x"], None, ["D1_A", "D1_B", "D2_B", "D7_x"]),
    (True, ["D12", "DX_1"], ["D1_", "a"], None, ["D1_D12", "D1_DX_1", "D1_", "D2_a"]),
    (False, ["S"], ["S"], ["S"], ["S", "S__dup2", "S__dup3"]),
])
def test_sample_names(tmp_path, prefix, ids1, ids2, ids3, expect):
    names = []
    for k, ids in enumerate([ids1, ids2, ids3]):
        if ids is not None:
            write_vcf(tmp_path / f"i{k}.vcf", ids, [("1", 5, "A", "C", ["0/1"] * len(ids))])
            names.append(f"i{k}.vcf")
    st, out = merge(tmp_path, names, sample_prefix=prefix, out="m")
    fam, _, _ = read_plink(out)
    assert [f[1] for f in fam] == expect
    assert all(f[0] == "0" for f in fam)
    assert st.sample_counts == [len(i) for i in (ids1, ids2, ids3) if i is not None]
    assert st.n_samples_total == len(expect)


def test_chromosome_texts_order_unsorted_and_duplicates(tmp_path):
    write_vcf(tmp_path / "i1.vcf", HDR, [("chr1", 100, "A", "G", ["0/1", "0/0"]), ("chr2", 5, "A", "G", ["0/1", "0/0"]),
                                         ("1", 300, "A", "G", ["0/1", "0/0"]), ("chr10", 1, "C", "T", ["0/1", "0/0"]),
                                         ("X", 1, "C", "T", ["0/1", "0/0"])])
    write_vcf(tmp_path / "i2.vcf", ["c"], [("1", 100, "A", "G", ["0/1"]), ("1", 200, "A", "G", ["0/1"]),
                                           ("1", 100, "A", "G", ["1/1"]), ("chr9", 1, "C", "T", ["0/1"])])
    st, out = merge(tmp_path, ["i1.vcf", "i2.vcf"])
    sites, d = sites_of(out)
    # chr1 and 1 share a key but are two sites; input 2's 1:100 coming back
    # after 1:200 is a step of its own and skipped as already written; input
    # 1's 1:300 after chr2 is written where it comes up.
    assert [(s[0], s[1]) for s in sites] == [("chr1", 100), ("1", 100), ("1", 200), ("chr2", 5), ("1", 300),
                                            ("chr9", 1), ("chr10", 1), ("X", 1)]
    np.testing.assert_array_equal(d[1], [np.nan, np.nan, 1])
    assert st.n_sites_union_seen == 9
    assert st.n_sites_written == 8
    assert st.per_input_present_sites == [5, 4]
    assert st.per_input_absent_sites == [4, 5]


def test_geno_and_maf_filters(tmp_path):
    n = 10
    recs1 = [("1", 1, "A", "G", ["0/1"] * n),            # missing rate 0.5 (input 2 absent)
             ("1", 2, "A", "G", ["./."] * n),            # no call at all
             ("1", 3, "A", "G", ["0/1"] * 5 + ["0/0"] * 5)]
    write_vcf(tmp_path / "i1.vcf", [f"a{i}" for i in range(n)], recs1)
    write_vcf(tmp_path / "i2.vcf", [f"b{i}" for i in range(n)], [("1", 3, "A", "G", ["0/0"] * n)])
    cases = [({}, [1, 2, 3], 0, 0),
             ({"geno": 0.5}, [1, 3], 1, 0),
             ({"geno": 0.4}, [3], 2, 0),
             ({"maf": 0.05}, [1, 3], 0, 1),
             ({"maf": 0.5}, [1], 0, 2)]
    for kw, kept, geno_drops, maf_drops in cases:
        st, out = merge(tmp_path, ["i1.vcf", "i2.vcf"], **kw)
        sites, _ = sites_of(out)
        assert [s[1] for s in sites] == kept, kw
        assert (st.n_sites_dropped_geno, st.n_sites_dropped_maf) == (geno_drops, maf_drops), kw


def test_same_path_twice_merges_with_itself(tmp_path):
    write_vcf(tmp_path / "i.vcf", HDR, [("1", 1, "A", "G", ["0/1", "1/1"])])
    st, out = merge(tmp_path, ["i.vcf", "i.vcf"])
    ids, sites, d = read_vcf(out)
    assert ids == ["a", "b", "a__dup2", "b__dup2"]
    assert [(s[3], s[4]) for s in sites] == [("G", "A")]  # A is the minor allele
    np.testing.assert_array_equal(d[0], [1, 0, 1, 0])
    assert st.as_dict() == {
        "n_inputs": 2, "out_fmt": "vcf", "out": out, "sample_counts": [2, 2], "n_samples_total": 4,
        "n_sites_written": 1, "n_sites_union_seen": 1, "n_sites_dropped_multiallelic": 0,
        "n_sites_dropped_non_snp": 0, "n_sites_dropped_maf": 0, "n_sites_dropped_geno": 0,
        "per_input_present_sites": [1, 1], "per_input_unaligned_sites": [0, 0], "per_input_absent_sites": [0, 0]}
    assert list(st.as_dict()) == ["n_inputs", "out_fmt", "out", "sample_counts", "n_samples_total",
                                  "n_sites_written", "n_sites_union_seen", "n_sites_dropped_multiallelic",
                                  "n_sites_dropped_non_snp", "n_sites_dropped_maf", "n_sites_dropped_geno",
                                  "per_input_present_sites", "per_input_unaligned_sites", "per_input_absent_sites"]
    with pytest.raises(TypeError):
        qorvel.PyMergeStats()


@pytest.mark.skipif(shutil.which("plink2") is None, reason="plink2 not installed")
@pytest.mark.parametrize("out_name", ["whole", "whole.vcf.gz"])
@pytest.mark.parametrize("n", [14, 75])   # halves shorter and longer than the 16-value blocks
def test_two_sample_halves_give_back_the_set(tmp_path, rng, out_name, n):
    m, h = 80, n // 2
    codes = random_codes(rng, m, n, p_missing=0.1)
    sites = []
    for i in range(m):
        a1, a2 = rng.choice(list("ACGT"), size=2, replace=False)
        sites.append(("1" if i < 40 else "2", f"v{i}", "0", str(1000 + 7 * i), a1, a2))
    write_plink(tmp_path / "all", codes=codes, sites=sites)
    dos = np.array([0.0, np.nan, 1.0, 2.0])[codes]
    (tmp_path / "k1.txt").write_text("".join(f"s{i}\ts{i}\n" for i in range(h)))
    (tmp_path / "k2.txt").write_text("".join(f"s{i}\ts{i}\n" for i in range(h, n)))
    run = lambda *a: subprocess.run(["plink2", "--bfile", str(tmp_path / "all"), *a], check=True, capture_output=True)
    run("--keep", str(tmp_path / "k1.txt"), "--make-bed", "--out", str(tmp_path / "h1"))
    run("--keep", str(tmp_path / "k2.txt"), "--export", "vcf", "--out", str(tmp_path / "h2"))
    st = qorvel.merge_genotypes([str(tmp_path / "h1"), str(tmp_path / "h2.vcf")], str(tmp_path / out_name))
    if out_name == "whole":
        fam, bim, got = read_plink(tmp_path / "whole")
        ids = [f[1] for f in fam]
        ref, alt = [b[4] for b in bim], [b[5] for b in bim]
    else:
        ids, vs, got = read_vcf(tmp_path / out_name)
        ref, alt = [s[3] for s in vs], [s[4] for s in vs]
    assert ids[:h] == [f"s{i}" for i in range(h)] and len(ids) == n
    letters = [s[5] for s in sites]
    np.testing.assert_array_equal(allele_counts(got, ref, alt, letters), dos)
    assert st.n_sites_written == m and st.per_input_unaligned_sites == [0, 0]


def test_plink_and_hapmap_inputs_mix(tmp_path):
    write_plink(tmp_path / "p", codes=np.array([[0, 3]], np.uint8),
                sites=[("1", "x", "0", "5", "A", "G")])
    head = "rs#\talleles\tchrom\tpos\tstrand\tassembly#\tcenter\tprotLSID\tassayLSID\tpanelLSID\tQCcode\th1"
    (tmp_path / "h.hmp").write_text(head + "\nr\tA/G\t1\t5\t+\tNA\tNA\tNA\tNA\tNA\tNA\tGG\n")
    st, out = merge(tmp_path, ["p", "h.hmp"], out="m")
    fam, bim, d = read_plink(out)
    assert [f[1] for f in fam] == ["s0", "s1", "h1"]
    assert allele_counts(d, [bim[0][4]], [bim[0][5]], ["G"]).tolist() == [[0, 2, 2]]


@pytest.mark.parametrize("args, exc, msg", [
    ({"inputs": ["i1.vcf"]}, ValueError, "inputs must contain at least 2 items"),
    ({"out_fmt": "vcf.gz"}, ValueError, "out_fmt must be one of: auto, vcf, plink"),
    ({"maf": 0.6}, ValueError, r"maf must be within \[0, 0.5\]"),
    ({"maf": -0.1}, ValueError, r"maf must be within \[0, 0.5\]"),
    ({"geno": 1.5}, ValueError, r"geno must be within \[0, 1\]"),
    ({"inputs": "i1.vcf"}, TypeError, "inputs"),
    ({"inputs": ["i1.vcf", "nope"]}, RuntimeError, "PLINK prefix not found or missing .bed/.bim/.fam: .*nope"),
    ({"inputs": ["i1.vcf", "short.vcf"]}, RuntimeError, r"short.vcf:2: "),
    ({"out": "i1.vcf"}, RuntimeError, "is the input file"),
])
def test_errors_leave_no_output(tmp_path, args, exc, msg):
    write_vcf(tmp_path / "i1.vcf", HDR, [("1", 1, "A", "G", ["0/1", "0/0"])])
    # A short record in one input and a long one in the other would make up
    # for each other in the merged row.
    (tmp_path / "short.vcf").write_text("#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tc\td\n"
                                        "1\t1\t.\tA\tG\t.\t.\t.\tGT\t0/1\n")
    before = {f: open(tmp_path / f, "rb").read() for f in file_set(tmp_path)}
    inputs = args.pop("inputs", ["i1.vcf", "i1.vcf"])
    inputs = inputs if isinstance(inputs, str) else [str(tmp_path / i) for i in inputs]
    out = str(tmp_path / args.pop("out", "m"))
    with pytest.raises(exc, match=msg):
        qorvel.merge_genotypes(inputs, out, **args)
    assert {f: open(tmp_path / f, "rb").read() for f in file_set(tmp_path)} == before


def halves(tmp_path, rng, order1, order2, n=10, m=40):
    """A set of m sites on chromosomes 1 and 2 split into two sample halves h1
    and h2 (PLINK) that list their sites (.bim lines and .bed rows) in the
    orders `order1` and `order2`. Returns the dosages of the whole set and its
    sites."""
    codes = random_codes(rng, m, n, p_missing=0.1)
    sites = [("1" if i < m // 2 else "2", f"v{i}", "0", str(1000 + 7 * i),
              *rng.choice(list("ACGT"), size=2, replace=False)) for i in range(m)]
    h = n // 2
    write_plink(tmp_path / "h1", codes=codes[order1, :h], sites=[sites[i] for i in order1],
                sample_ids=[f"s{i}" for i in range(h)])
    write_plink(tmp_path / "h2", codes=codes[order2, h:], sites=[sites[i] for i in order2],
                sample_ids=[f"s{i}" for i in range(h, n)])
    return np.array([0.0, np.nan, 1.0, 2.0])[codes], sites


@pytest.mark.parametrize("out_name", ["m.vcf", "m"])
def test_inputs_in_different_orders_are_refused(tmp_path, rng, out_name):
    # h2 re-sorted within each chromosome: a record of h2 comes up after the
    # walk has passed its site (written with h2's samples missing), so the
    # merge is refused, naming h2's .bim line, and leaves no output.
    halves(tmp_path, rng, np.arange(40), np.r_[rng.permutation(20), 20 + rng.permutation(20)])
    before = file_set(tmp_path)
    with pytest.raises(RuntimeError) as ei:
        qorvel.merge_genotypes([str(tmp_path / "h1"), str(tmp_path / "h2")], str(tmp_path / out_name))
    msg = str(ei.value)
    m = re.fullmatch(r"(.*)\.bim:(\d+): site (\S+):(\d+) comes after the merge has passed it: the inputs list "
                     r"their sites in different orders \(sort every input by chromosome and position\)", msg)
    assert m and m.group(1) == str(tmp_path / "h2"), msg
    bim = (tmp_path / "h2.bim").read_text().splitlines()[int(m.group(2)) - 1].split("\t")
    assert (bim[0], bim[3]) == (m.group(3), m.group(4))
    assert file_set(tmp_path) == before


@pytest.mark.parametrize("order", ["sorted", "chromosome 2 first"])
def test_halves_in_one_order_give_back_the_set(tmp_path, rng, order):
    # Inputs that list their sites in the same order merge site by site, also
    # when that order is not the walk's (chromosome 2 before 1).
    perm = np.arange(40) if order == "sorted" else np.r_[20:40, 0:20]
    dos, sites = halves(tmp_path, rng, perm, perm)
    st, out = merge(tmp_path, ["h1", "h2"])
    ids, vs, got = read_vcf(out)
    assert ids == [f"s{i}" for i in range(10)]
    assert [(c, p) for c, p, *_ in vs] == [(sites[i][0], int(sites[i][3])) for i in perm]
    letters = [sites[i][5] for i in perm]
    np.testing.assert_array_equal(allele_counts(got, [s[3] for s in vs], [s[4] for s in vs], letters), dos[perm])
    assert st.n_sites_written == 40 and st.per_input_absent_sites == [0, 0]


def test_negative_position_is_refused_in_vcf_output(tmp_path):
    # Unplaced markers at -9: a VCF cannot hold them (the merge names the first
    # input's record of the site); a PLINK set can. Position 0 is written.
    write_plink(tmp_path / "p", codes=np.array([[2, 2], [0, 3], [3, 0]], np.uint8),
                sites=[("0", "b", "0", "-9", "C", "T"), ("1", "a", "0", "0", "A", "G"), ("1", "c", "0", "7", "A", "G")])
    write_vcf(tmp_path / "v.vcf", ["c"], [("1", 0, "A", "G", ["0/1"]), ("1", 3, "C", "T", ["1/1"])])
    before = file_set(tmp_path)
    for out in ("m.vcf", "m.vcf.gz"):
        with pytest.raises(RuntimeError) as ei:
            merge(tmp_path, ["v.vcf", "p"], out=out)
        assert str(ei.value) == f"{tmp_path / 'p'}.bim:1: site 0:-9 cannot be written to a VCF: its position is negative"
        assert file_set(tmp_path) == before
    st, out = merge(tmp_path, ["v.vcf", "p"], out="m")
    assert [(b[0], b[3]) for b in read_plink(out)[1]] == [("0", "-9"), ("1", "0"), ("1", "3"), ("1", "7")]
    write_vcf(tmp_path / "v.vcf", ["c"], [("1", 0, "A", "G", ["0/1"])])
    write_plink(tmp_path / "p", codes=np.array([[0, 3]], np.uint8), sites=[("1", "a", "0", "0", "A", "G")])
    st, out = merge(tmp_path, ["v.vcf", "p"])
    assert [(s[0], s[1]) for s in read_vcf(out)[1]] == [("1", 0)]


# ---------------------------------------------------------------------------
# Chromosome order.

HUMAN = [str(c) for c in range(1, 23)] + ["X", "Y", "MT"]
CHR = [f"chr{c}" for c in range(1, 23)] + ["chrX", "chrY", "chrM"]
GT_LINE = '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">'
HMP_HEAD = "rs#\talleles\tchrom\tpos\tstrand\tassembly#\tcenter\tprotLSID\tassayLSID\tpanelLSID\tQCcode"


def without(labels, *drop):
    return [c for c in labels if c not in drop]


def contig_lines(labels):
    return [f"##contig=<ID={c},length=100000>" for c in labels]


def write_input(path, fmt, samples, sites, dos, contigs=None):
    """One input holding `sites` ((chrom, pos), alleles A/G, in this order)
    with dosages of G (NaN missing), as VCF (plain or gzip), HapMap or PLINK."""
    if fmt in ("vcf", "vcf.gz"):
        write_vcf(f"{path}.{fmt}", samples, [(c, p, "A", "G", [gt_text(d) for d in row]) for (c, p), row in
                                             zip(sites, dos)], [GT_LINE, *contig_lines(contigs or [])])
        return f"{path}.{fmt}"
    if fmt == "hmp":
        call = {0.0: "AA", 1.0: "AG", 2.0: "GG"}
        lines = [HMP_HEAD + "\t" + "\t".join(samples)]
        lines += [f"r\tA/G\t{c}\t{p}\t+\tNA\tNA\tNA\tNA\tNA\tNA\t" + "\t".join(call.get(d, "NN") for d in row)
                  for (c, p), row in zip(sites, dos)]
        with open(f"{path}.hmp", "w") as f:
            f.write("\n".join(lines) + "\n")
        return f"{path}.hmp"
    codes = np.where(np.isnan(dos), 1, np.array([0, 2, 3])[np.nan_to_num(dos).astype(int)]).astype(np.uint8)
    write_plink(path, codes=codes, sample_ids=samples,
                sites=[(c, f"v{i}", "0", str(p), "A", "G") for i, (c, p) in enumerate(sites)])
    return str(path)


def chromosome_inputs(tmp_path, rng, lists, fmts, contigs):
    """One input per chromosome list: positions 10, 20, 30 on each listed
    chromosome, each site kept with probability 0.8 (the first always),
    random calls. Returns the paths and, per input, {site: dosages of G}."""
    paths, calls = [], []
    for k, (labels, fmt, cl) in enumerate(zip(lists, fmts, contigs)):
        sites = [(c, p) for c in labels for p in (10, 20, 30) if p == 10 or rng.random() < 0.8]
        dos = rng.choice([0.0, 1.0, 2.0, np.nan], size=(len(sites), 2))
        paths.append(write_input(tmp_path / f"in{k}", fmt, [f"i{k}a", f"i{k}b"], sites, dos, cl))
        calls.append(dict(zip(sites, dos)))
    return paths, calls


def merged_sites_and_g_counts(out):
    if str(out).endswith((".vcf", ".vcf.gz")):
        _, vs, got = read_vcf(out)
        sites, ref, alt = [(s[0], s[1]) for s in vs], [s[3] for s in vs], [s[4] for s in vs]
    else:
        _, bim, got = read_plink(out)
        sites, ref, alt = [(b[0], int(b[3])) for b in bim], [b[4] for b in bim], [b[5] for b in bim]
    return sites, allele_counts(got, ref, alt, ["G"] * len(sites))


def expected_rows(calls, sites):
    return np.array([np.concatenate([c.get(s, [np.nan, np.nan]) for c in calls]) for s in sites])


@pytest.mark.parametrize("lists, fmts, contigs, order", [
    # Both list 1 ... 22, X, Y, MT; the second has no Y: by the ##contig lines,
    # or by a second read of the records where no input lists its chromosomes.
    ([HUMAN, without(HUMAN, "Y")], ["vcf", "vcf"], [HUMAN, HUMAN], HUMAN),
    ([HUMAN, without(HUMAN, "Y")], ["vcf.gz", "vcf"], [None, None], HUMAN),
    ([without(CHR, "chrM"), without(CHR, "chrY")], ["vcf.gz", "vcf.gz"], [CHR, None], CHR),
    # A chromosome of one input only takes the place that input's list gives
    # it, also when that list is the other input's ##contig lines.
    ([["1", "2", "3"], ["1", "3"]], ["vcf", "hmp"], [None, None], ["1", "2", "3"]),
    ([["X", "MT"], ["X", "Y"]], ["vcf", "vcf"], [["X", "Y", "MT"], None], ["X", "Y", "MT"]),
    # Records on a chromosome the ##contig lines do not list: placed by the
    # records.
    ([["1", "X", "Y"], ["1", "Y"]], ["vcf", "vcf"], [["1", "X"], None], ["1", "X", "Y"]),
    # PLINK, HapMap and VCF together, each missing another chromosome.
    ([without(HUMAN, "MT"), without(HUMAN, "X"), without(HUMAN, "Y")], ["plink", "hmp", "vcf.gz"],
     [None, None, None], HUMAN),
    # No input places Y against MT: the smaller key (MT) goes first. chrX
    # and X are two chromosomes; chr2 and 2 share one place.
    ([["1", "Y"], ["1", "MT"]], ["vcf", "plink"], [None, None], ["1", "MT", "Y"]),
    ([["chr2", "chrX"], ["2", "X"]], ["vcf", "vcf"], [None, None], ["chr2", "2", "X", "chrX"]),
    # in0's ##contig lines put MT after Y after X, in1's records MT before X:
    # the records decide, the lines give way.
    ([["X", "Y"], ["MT", "X"]], ["vcf", "hmp"], [["X", "Y", "MT"], None], ["MT", "X", "Y"]),
], ids=["human-contig", "human-records-gz", "chr-prefixed", "one-input-only", "placed-by-contig",
        "records-beyond-contigs", "mixed-formats", "unplaced", "chr-labels", "contig-lines-give-way"])
def test_chromosomes_merge_in_the_inputs_order(tmp_path, rng, lists, fmts, contigs, order):
    paths, calls = chromosome_inputs(tmp_path, rng, lists, fmts, contigs)
    for out_name in ("m.vcf", "m"):
        st = qorvel.merge_genotypes(paths, str(tmp_path / out_name))
        sites, got = merged_sites_and_g_counts(tmp_path / out_name)
        # chr2 and 2 share a place: their sites interleave by position.
        place = {c: order.index(c) for c in order}
        place.update({"2": place.get("chr2", place.get("2"))})
        want = sorted({s for c in calls for s in c}, key=lambda s: (place[s[0]], s[1], s[0] != order[0]))
        assert sites == want
        np.testing.assert_array_equal(got, expected_rows(calls, want))
        assert st.n_sites_written == len(want)


def assert_agrees_with_bcftools_merge(tmp_path, paths):
    """Our merge of `paths` into VCF has bcftools merge's samples, sites in
    its order and calls (as copies of G)."""
    indexed = []
    for k, p in enumerate(paths):
        q = str(tmp_path / f"bgz{k}.vcf.gz")
        subprocess.run(["bcftools", "view", "-Oz", "-o", q, p], check=True, capture_output=True)
        subprocess.run(["bcftools", "index", "-f", q], check=True, capture_output=True)
        indexed.append(q)
    ref = subprocess.run(["bcftools", "merge", *indexed], check=True, capture_output=True, text=True).stdout
    (tmp_path / "peer.vcf").write_text(ref)
    qorvel.merge_genotypes(paths, str(tmp_path / "m.vcf"))
    ids, vs, got = read_vcf(tmp_path / "m.vcf")
    pids, pvs, pgot = read_vcf(tmp_path / "peer.vcf")
    assert ids == pids
    assert [(s[0], s[1]) for s in vs] == [(s[0], s[1]) for s in pvs]
    g = lambda sites, d: allele_counts(d, [s[3] for s in sites], [s[4] for s in sites], ["G"] * len(sites))
    np.testing.assert_array_equal(g(vs, got), g(pvs, pgot))


@pytest.mark.skipif(shutil.which("bcftools") is None, reason="bcftools not installed")
@pytest.mark.parametrize("contigs", [[HUMAN, HUMAN, HUMAN], [None, None, None]])
def test_human_order_agrees_with_bcftools_merge(tmp_path, rng, contigs):
    lists = [HUMAN, without(HUMAN, "Y"), without(HUMAN, "X", "MT")]
    paths, calls = chromosome_inputs(tmp_path, rng, lists, ["vcf", "vcf.gz", "vcf"], contigs)
    assert_agrees_with_bcftools_merge(tmp_path, paths)


# The two common styles of human ##contig lists that differ from 1 ... 22,
# X, Y, M: chrM first, and sorted as text (chr1, chr10, ..., chr19, chr2, ...).
M_FIRST = ["chrM", *without(CHR, "chrM")]
TEXT_SORTED = sorted(CHR)


@pytest.mark.parametrize("lists, fmts, contigs, order", [
    # Records on chr1 and chr2 only, in one order, under lists that order
    # other chromosomes each its own way.
    ([["chr1", "chr2"], ["chr1", "chr2"]], ["vcf", "vcf.gz"], [CHR, M_FIRST], ["chr1", "chr2"]),
    ([["chr1", "chr2"], ["chr1", "chr2"]], ["vcf.gz", "vcf"], [TEXT_SORTED, CHR], ["chr1", "chr2"]),
    # Records in number order under the list sorted as text: that list gives
    # way to the other input's, which puts chrY before chrM (the key and the
    # text-sorted list would put chrM first).
    ([["chr1", "chr2", "chr10", "chrY"], ["chrM"]], ["vcf", "vcf.gz"], [TEXT_SORTED, CHR],
     ["chr1", "chr2", "chr10", "chrY", "chrM"]),
    # Lists that each agree with their own records but not with each other,
    # on chromosomes no records order: the first input's list decides.
    ([["chrY"], ["chrM"]], ["vcf", "vcf"], [CHR, M_FIRST], ["chrY", "chrM"]),
    ([["chrY"], ["chrM"]], ["vcf", "vcf"], [M_FIRST, CHR], ["chrM", "chrY"]),
], ids=["chrM-first-last", "text-number", "text-list-gives-way", "first-list-decides", "first-list-decides-2"])
def test_contig_lines_choose_among_the_orders_of_the_records(tmp_path, rng, lists, fmts, contigs, order):
    paths, calls = chromosome_inputs(tmp_path, rng, lists, fmts, contigs)
    for out_name in ("m.vcf", "m"):
        st = qorvel.merge_genotypes(paths, str(tmp_path / out_name))
        sites, got = merged_sites_and_g_counts(tmp_path / out_name)
        want = sorted({s for c in calls for s in c}, key=lambda s: (order.index(s[0]), s[1]))
        assert sites == want
        np.testing.assert_array_equal(got, expected_rows(calls, want))
        assert st.n_sites_written == len(want)


@pytest.mark.skipif(shutil.which("bcftools") is None, reason="bcftools not installed")
@pytest.mark.parametrize("contigs", [[CHR, M_FIRST], [TEXT_SORTED, CHR]], ids=["chrM-first-last", "text-number"])
def test_header_pairs_agree_with_bcftools_merge(tmp_path, rng, contigs):
    paths, _ = chromosome_inputs(tmp_path, rng, [["chr1", "chr2"], ["chr1", "chr2"]], ["vcf", "vcf"], contigs)
    assert_agrees_with_bcftools_merge(tmp_path, paths)


@pytest.mark.parametrize("fmt", ["vcf", "vcf.gz"])
@pytest.mark.parametrize("subset_first", [False, True], ids=["file-first", "subset-first"])
def test_file_merges_with_its_own_subset(tmp_path, rng, fmt, subset_first):
    # Records on chr22 then chrM under ##contig lines that list chrM first
    # (the records leave their own list), and that file's chrM rows for two
    # of its samples under the same lines: each site keeps every call, in
    # the order of the records.
    sites = [("chr22", p) for p in (10, 20, 30)] + [("chrM", p) for p in (5, 15)]
    dos = rng.choice([0.0, 1.0, 2.0, np.nan], size=(len(sites), 4))
    full = write_input(tmp_path / "full", fmt, ["a", "b", "c", "d"], sites, dos, M_FIRST)
    sub = write_input(tmp_path / "sub", fmt, ["b", "d"], sites[3:], dos[3:, [1, 3]], M_FIRST)
    sub_rows = np.vstack([np.full((3, 2), np.nan), dos[3:, [1, 3]]])
    for out_name in ("m.vcf", "m"):
        qorvel.merge_genotypes([sub, full] if subset_first else [full, sub], str(tmp_path / out_name))
        got_sites, got = merged_sites_and_g_counts(tmp_path / out_name)
        assert got_sites == sites
        np.testing.assert_array_equal(got, np.hstack([sub_rows, dos] if subset_first else [dos, sub_rows]))


@pytest.mark.parametrize("lists, fmts, contigs, message", [
    # The records disagree: the second read of both finds X before Y in in0
    # and Y before X in in1.
    ([["1", "X", "Y"], ["1", "Y", "X"]], ["vcf", "vcf.gz"], [None, None],
     r"{in1}:\d+ lists chromosome X after Y, but {in0}:\d+ lists Y after X"),
    # ##contig lines that agree with their own records do not save records
    # that disagree with each other: the record lines are named.
    ([["1", "X", "Y"], ["1", "Y", "X"]], ["vcf", "vcf"], [["1", "X", "Y"], ["1", "Y", "X"]],
     r"{in1}:\d+ lists chromosome X after Y, but {in0}:\d+ lists Y after X"),
    # A circle through three inputs, none of which disagrees with another
    # alone: each step named.
    ([["X", "Y"], ["Y", "MT"], ["MT", "X"]], ["vcf", "vcf", "vcf"], [None, None, None],
     r"{in2}:\d+ lists chromosome X after MT, but {in0}:\d+ lists Y after X, {in1}:\d+ lists MT after Y"),
    # Two .bim files, refused before any site is read.
    ([["1", "2"], ["2", "1"]], ["plink", "plink"], [None, None],
     r"{in1}\.bim:\d+ lists chromosome 1 after 2, but {in0}\.bim:\d+ lists 2 after 1"),
], ids=["records", "records-under-contig-lines", "circle", "bim"])
def test_inputs_without_a_common_chromosome_order_are_refused(tmp_path, rng, lists, fmts, contigs, message):
    paths, _ = chromosome_inputs(tmp_path, rng, lists, fmts, contigs)
    before = file_set(tmp_path)
    msg = message.format(**{f"in{k}": re.escape(p) for k, p in enumerate(paths)})
    for out_name in ("m.vcf", "m"):
        with pytest.raises(RuntimeError, match="^" + msg + ": the inputs list their chromosomes in different orders$") as ei:
            qorvel.merge_genotypes(paths, str(tmp_path / out_name))
        assert file_set(tmp_path) == before
    # Every line named is a record on the chromosome it is said to list.
    for path, line, chrom in re.findall(r"(\S+?):(\d+) lists (?:chromosome )?(\S+) after", str(ei.value)):
        assert record_chromosome(path, int(line)) == chrom


def record_chromosome(path, line):
    """The chromosome of the record on `line` (from 1) of a VCF, HapMap or
    .bim file; fails on a header line."""
    op = gzip.open if path.endswith(".gz") else open
    with op(path, "rt") as f:
        text = f.read().splitlines()[line - 1]
    assert not text.startswith(("#", "rs#")), text
    return text.split("\t")[2 if ".hmp" in path else 0]


def key_order(site):
    """The order of the chromosome key: numbers (after any leading chr/Chr)
    first, then the other labels by their bytes."""
    c = site[0]
    for p in ("chr", "Chr"):
        while c.startswith(p):
            c = c[len(p):]
    return (0, int(c), "", site[1]) if re.fullmatch(r"[+-]?\d+", c) else (1, 0, site[0], site[1])


@pytest.mark.parametrize("fmt2", ["vcf.gz", "plink"])
def test_key_sorted_inputs_and_earlier_outputs_keep_the_key_order(tmp_path, rng, fmt2):
    # Records sorted by the key (MT before X before Y), one input with
    # ##contig lines in the usual human order that its records do not follow
    # (set aside: found by the walk, or, against a .bim, when the two orders
    # first meet), another missing Y: merged in the key order; the output,
    # merged again with a PLINK set in the key order, keeps it.
    keyed = sorted(HUMAN, key=lambda c: key_order((c, 0)))
    paths, calls = chromosome_inputs(tmp_path, rng, [keyed, without(keyed, "Y")], ["vcf", fmt2], [HUMAN, None])
    qorvel.merge_genotypes(paths, str(tmp_path / "m.vcf"))
    sites, got = merged_sites_and_g_counts(tmp_path / "m.vcf")
    want = sorted({s for c in calls for s in c}, key=key_order)
    assert sites == want
    np.testing.assert_array_equal(got, expected_rows(calls, want))
    third, more = chromosome_inputs(tmp_path / "p", rng, [without(keyed, "X")], ["plink"], [None])
    qorvel.merge_genotypes([str(tmp_path / "m.vcf"), *third], str(tmp_path / "again"))
    sites, got = merged_sites_and_g_counts(tmp_path / "again")
    want = sorted({s for c in calls + more for s in c}, key=key_order)
    assert sites == want
    rows = expected_rows(calls, want)
    np.testing.assert_array_equal(got, np.hstack([rows, expected_rows(more, want)]))


@pytest.mark.skipif(not hasattr(os, "mkfifo"), reason="no FIFOs")
def test_input_that_is_not_a_regular_file_is_read_once(tmp_path):
    # A FIFO or /dev/stdin is read once: a merge that needs no second read of
    # it goes through; one that does is refused at once, naming it (a second
    # open of a FIFO would wait for ever). Run in a child with a time limit.
    calls = [["0/1", "1/1"], ["0/0", "0/1"], ["1/1", "0/0"]]
    write_vcf(tmp_path / "five_four.vcf", HDR, [("5", 10, "A", "G", calls[0]), ("4", 10, "A", "G", calls[1])])
    write_vcf(tmp_path / "five_four_listed.vcf", HDR, [("5", 10, "A", "G", calls[0]), ("4", 10, "A", "G", calls[1])],
              [GT_LINE, *contig_lines(["5", "4"])])
    write_vcf(tmp_path / "four.vcf", ["c", "d"], [("4", 10, "A", "G", calls[2])])
    sites = [("chr22", 10), ("chr22", 20), ("chrM", 5), ("chrM", 15)]
    dos = np.array([[0, 1], [2, 1], [1, 0], [0, 2]], float)
    write_input(tmp_path / "full", "vcf", ["a", "b"], sites, dos, M_FIRST)
    write_input(tmp_path / "sub", "vcf", ["b"], sites[2:], dos[2:, 1:], M_FIRST)
    # (inputs, which one is a pipe, the refusal or None)
    cases = [
        (["five_four.vcf", "four.vcf"], 0, r"to learn whether chromosome (5 or 4|4 or 5) comes first"),
        (["four.vcf", "five_four.vcf"], 1, r"to learn whether chromosome (5 or 4|4 or 5) comes first"),
        # The records of the other input order 5 and 4, or the pipe's own
        # ##contig lines do: no second read.
        (["four.vcf", "five_four.vcf"], 0, None),
        (["five_four.vcf", "four.vcf"], 1, None),
        (["five_four_listed.vcf", "four.vcf"], 0, None),
        # The walk followed ##contig lines that the records then leave: the
        # pipe's records are needed whole, or the merge starts over.
        (["full.vcf", "sub.vcf"], 0, r"to learn the order of the chromosomes, since the inputs' ##contig lines "
                                     r"disagree with their records"),
        (["full.vcf", "sub.vcf"], 1, r"to start over in the order of the records: the ##contig lines it followed "
                                     r"put chromosome chrM before chr22"),
    ]
    code = f"""
        import json, os, subprocess
        import qorvel
        tmp, cases = {str(tmp_path)!r}, {[(i, p) for i, p, _ in cases]!r}

        def merge(inputs, out):
            try:
                qorvel.merge_genotypes(inputs, out)
                return None
            except RuntimeError as e:
                return str(e)

        got = []
        for k, (names, pipe) in enumerate(cases):
            inputs = [os.path.join(tmp, n) for n in names]
            fifo = os.path.join(tmp, f"pipe{{k}}.vcf")
            os.mkfifo(fifo)
            # The writer is another process: the merge holds the interpreter
            # lock while it opens the FIFO.
            writer = subprocess.Popen(["sh", "-c", 'cat "$0" > "$1"', inputs[pipe], fifo], stderr=subprocess.DEVNULL)
            inputs[pipe] = fifo
            out = os.path.join(tmp, f"out{{k}}.vcf")
            got.append([merge(inputs, out), os.path.exists(out), fifo])
            writer.wait()
        # /dev/stdin through a link with a VCF name, on a pipe that holds the
        # whole file.
        r, w = os.pipe()
        os.write(w, open(os.path.join(tmp, "five_four.vcf"), "rb").read())
        os.close(w)
        os.dup2(r, 0)
        link = os.path.join(tmp, "stdin.vcf")
        os.symlink("/dev/stdin", link)
        got.append([merge([link, os.path.join(tmp, "four.vcf")], os.path.join(tmp, "outs.vcf")),
                    os.path.exists(os.path.join(tmp, "outs.vcf")), link])
        print(json.dumps(got))
    """
    got = json.loads(run_py(code, timeout=120).stdout.strip().splitlines()[-1])
    assert len(got) == len(cases) + 1
    for (names, pipe, refusal), (msg, written, fifo) in zip(cases + [(None, 0, cases[0][2])], got):
        if refusal is None:
            assert msg is None and written
            # Read once, merged as from the regular file.
            regular = tmp_path / f"regular_{os.path.basename(fifo)}"
            qorvel.merge_genotypes([str(tmp_path / n) for n in names], str(regular))
            assert (tmp_path / os.path.basename(fifo).replace("pipe", "out")).read_bytes() == regular.read_bytes()
        else:
            assert re.fullmatch(re.escape(fifo) + ": the merge needs to read this input a second time " + refusal +
                                ", but it is not a regular file and can be read only once: save it to a file and "
                                "merge that", msg), msg
            assert not written
