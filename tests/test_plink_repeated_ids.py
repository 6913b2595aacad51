"""A .fam that repeats an IID under other FIDs (legal in family data): every
road that selects PLINK samples by ID refuses such an ID before it writes,
IDs that appear once select as before, sample_indices reach every sample,
and merging keeps each .fam line as a sample of its own. A VCF or HapMap
output never names two samples with one ID (their readers refuse such a
header): the writers refuse it before anything is written, saying how to
keep every sample. PLINK and BIN outputs write every sample with its ID,
repeats included, as the source does; their samples are taken by position."""
import numpy as np
import pytest

import qorvel
from fixtures import DOSAGE_OF_CODE, random_codes, read_bin01, write_bin01, write_hapmap, write_plink
from gset_helpers import file_set, read_plink, write_vcf_dosages

# S2 on two lines, S7 on three; S1, S3 and S4 once each.
FAM = [("F1", "S1"), ("F1", "S2"), ("F2", "S3"), ("F6", "S2"), ("F3", "S4"), ("F4", "S7"), ("F5", "S7"),
       ("F8", "S7")]
M = 12


@pytest.fixture
def family_set(tmp_path):
    """(prefix, dosages of the second .bim allele (M, n)); the samples that
    share an ID differ in their calls, so taking the wrong one shows."""
    rng = np.random.default_rng(73)
    codes = random_codes(rng, M, len(FAM), p_missing=0.0)
    codes[:, [1, 3]] = [[0, 3]] * M   # the two S2: 0 and 2 copies everywhere
    prefix = tmp_path / "fam_set"
    write_plink(prefix, codes)
    (tmp_path / "fam_set.fam").write_text("".join(f"{f} {i} 0 0 1 -9\n" for f, i in FAM))
    return str(prefix), DOSAGE_OF_CODE[codes]


def second_allele(letters, dos):
    """Dosages counting the fixture's second allele (C; the first is A) from
    dosages counting `letters` (a road may turn a site to its minor allele)."""
    return np.array([d if a == "C" else 2.0 - d for a, d in zip(letters, dos)])


def plink_output(out):
    fam, bim, dos = read_plink(out)
    return second_allele([b[5] for b in bim], dos)


def reader(prefix, tmp, **sel):
    r = qorvel.BedChunkReader(prefix, fill_missing=False, **sel)
    g, sites = r.next_chunk(M)
    return second_allele([s.alt_allele for s in sites], g)


def convert(prefix, tmp, **sel):
    qorvel.convert_genotypes(prefix, str(tmp / "conv"), snps_only=False, **sel)
    return plink_output(tmp / "conv")


def bed_filter(prefix, tmp, **sel):
    qorvel.bed_filter_to_plink_native(prefix, str(tmp / "sub" / "filt"), **sel)
    return plink_output(tmp / "sub" / "filt")


def prepare(prefix, tmp, **sel):
    # mbin: rows DOM, REC, HET per site; with every call present the dosage
    # of the counted allele is 2 REC + HET.
    out = tmp / "sub" / "p.bin"
    qorvel.tulvane_prepare_input_bin(prefix, str(out), mode="mbin", threads=2, **sel)
    _, _, g = read_bin01(out)
    counted = [l.split("\t")[3].split("|")[0] for l in (tmp / "sub" / "p.bin.site").read_text().splitlines()[::3]]
    return second_allele(counted, 2.0 * g[1::3] + g[2::3])


def phenotype(k):
    return np.sin(np.arange(k) + 1.0) * 3.0


def lm_scan(prefix, tmp, **sel):
    """The marker effects of the scan, turned to count the second allele."""
    y = phenotype(len(sel["sample_ids"]))
    out = tmp / "lm.tsv"
    qorvel.lm_stream_bed_to_tsv(prefix, y, np.ones((y.size, 1)), None, str(out), **sel)
    rows = [l.split("\t") for l in out.read_text().splitlines()[1:]]
    return np.array([float(r[5]) if r[3] == "C" else -float(r[5]) for r in rows])


def ols_effects(dos):
    """NumPy least squares of y on (1, g) for every site of a selection (NaN
    where g is constant)."""
    y = phenotype(dos.shape[1])
    return np.array([np.linalg.lstsq(np.column_stack([np.ones_like(g), g]), y, rcond=None)[0][1] if np.ptp(g) else
                     np.nan for g in dos])


SELECTS = "select one by its position in sample_indices"
BY_ID_ONLY = ("an ID selects a sample only when no other sample has it; "
              "write the samples first with convert_genotypes(sample_indices=…)")

# road, how the refusal ends, the road's result from NumPy's decode of the
# selected columns (None: the decode itself).
ROADS = {
    "BedChunkReader": (reader, SELECTS, None),
    "convert_genotypes": (convert, SELECTS, None),
    "bed_filter_to_plink_native": (bed_filter, BY_ID_ONLY, None),
    "tulvane_prepare_input_bin": (prepare, SELECTS, None),
    "lm_stream_bed_to_tsv": (lm_scan, BY_ID_ONLY, ols_effects),
}


@pytest.mark.parametrize("road", ROADS)
def test_an_id_of_several_samples_is_refused_on_every_road(tmp_path, family_set, road):
    run, hint, expected = ROADS[road]
    expected = expected or (lambda d: d)
    prefix, dos = family_set
    before = file_set(tmp_path)
    for ids, shared, count in [(["S2", "S1", "S3"], "S2", 2), (["S1", "S3", "S7"], "S7", 3)]:
        with pytest.raises(RuntimeError) as ei:
            run(prefix, tmp_path, sample_ids=ids)
        assert str(ei.value) == f"sample id '{shared}' names {count} samples of {prefix}.fam: {hint}"
        assert file_set(tmp_path) == before   # nothing written, no folder made
    # IDs that appear once select as before, in the order asked.
    np.testing.assert_allclose(run(prefix, tmp_path, sample_ids=["S4", "S1", "S3"]), expected(dos[:, [4, 0, 2]]),
                               rtol=1e-3, atol=1e-4)
    if hint == SELECTS:   # positions reach each sample of a shared ID, both at once too
        for idx in ([3, 0], [1, 6, 0], [3, 0, 1, 7, 5]):
            np.testing.assert_array_equal(run(prefix, tmp_path, sample_indices=idx), dos[:, idx])
    else:   # the way out the message gives: the samples written first, by position
        picked = str(tmp_path / "picked")
        qorvel.convert_genotypes(prefix, picked, snps_only=False, sample_indices=[3, 0, 2])
        np.testing.assert_allclose(run(picked, tmp_path, sample_ids=["S2", "S1", "S3"]),
                                   expected(dos[:, [3, 0, 2]]), rtol=1e-3, atol=1e-4)


def test_merging_keeps_every_fam_line_as_a_sample(tmp_path, family_set):
    # Merging labels, it selects nothing: a repeated IID is renamed like an ID
    # met in an earlier input, and every column keeps its own calls.
    prefix, dos = family_set
    qorvel.merge_genotypes([prefix, prefix], str(tmp_path / "m"))
    fam, bim, out = read_plink(tmp_path / "m")
    assert [f[1] for f in fam] == ["S1", "S2", "S3", "S2__dup2", "S4", "S7", "S7__dup2", "S7__dup3",
                                   "S1__dup2", "S2__dup3", "S3__dup2", "S2__dup4", "S4__dup2", "S7__dup4",
                                   "S7__dup5", "S7__dup6"]
    np.testing.assert_array_equal(second_allele([b[5] for b in bim], out), np.hstack([dos, dos]))


def named_twice(places, id_, output, count, pick=False):
    return (f"{', '.join(places)}: sample ID '{id_}' cannot be written to {output}: it would name {count} samples; "
            + ("select one of them by its position in sample_indices, or " if pick else "")
            + "give the samples distinct IDs to keep them all, for example FID_IID in the .fam")


IIDS = [i for _, i in FAM]

# road, exception, message from the prefix.
TEXT_OUTPUTS = {
    "convert_genotypes to VCF, indices": (
        lambda p, t: qorvel.convert_genotypes(p, str(t / "c.vcf.gz"), sample_indices=[0, 5, 7, 6]), RuntimeError,
        lambda p: named_twice([f"{p}.fam:6", f"{p}.fam:8", f"{p}.fam:7"], "S7", "a VCF", 3, pick=True)),
    "convert_genotypes to VCF": (
        lambda p, t: qorvel.convert_genotypes(p, str(t / "c.vcf")), RuntimeError,
        lambda p: named_twice([f"{p}.fam:2", f"{p}.fam:4"], "S2", "a VCF", 2, pick=True)),
    "VcfStreamWriter": (
        lambda p, t: qorvel.VcfStreamWriter(str(t / "w.vcf"), IIDS), ValueError,
        lambda p: named_twice(["sample_ids[1]", "sample_ids[3]"], "S2", "a VCF", 2)),
    "HmpStreamWriter": (
        lambda p, t: qorvel.HmpStreamWriter(str(t / "w.hmp.gz"), IIDS[5:] + IIDS), ValueError,
        lambda p: named_twice(["sample_ids[0]", "sample_ids[1]", "sample_ids[2]", "…"], "S7", "a HapMap file", 6)),
}


@pytest.mark.parametrize("road", TEXT_OUTPUTS)
def test_a_vcf_or_hapmap_output_never_names_two_samples_with_one_id(tmp_path, family_set, road):
    run, kind, message = TEXT_OUTPUTS[road]
    prefix, _ = family_set
    before = file_set(tmp_path)
    with pytest.raises(kind) as ei:
        run(prefix, tmp_path)
    assert str(ei.value) == message(prefix)
    assert file_set(tmp_path) == before   # no output, no temporary


def test_outputs_of_unique_ids_read_back(tmp_path, family_set):
    # One sample of each shared ID, chosen by position: the files name each
    # sample once and read back through the module's own readers.
    prefix, dos = family_set
    idx = [3, 0, 6, 4]
    ids = [IIDS[i] for i in idx]
    qorvel.convert_genotypes(prefix, str(tmp_path / "c.vcf"), snps_only=False, sample_indices=idx)
    r = qorvel.VcfChunkReader(str(tmp_path / "c.vcf"), fill_missing=False)
    g, sites = r.next_chunk(M)
    assert r.sample_ids == ids
    np.testing.assert_array_equal(second_allele([s.alt_allele for s in sites], g), dos[:, idx])
    qorvel.tulvane_prepare_input_bin(prefix, str(tmp_path / "p.bin"), sample_indices=idx)
    qorvel.tulvane_subset_bin_samples(str(tmp_path / "p.bin"), str(tmp_path / "s.bin"), [2, 0])
    for path, expected in [("p.bin", ids), ("s.bin", [ids[2], ids[0]])]:
        assert qorvel.TxtChunkReader(str(tmp_path / path)).sample_ids == expected


def write_with_plink_stream_writer(prefix, out):
    r = qorvel.BedChunkReader(prefix, fill_missing=False)
    g, sites = r.next_chunk(M)
    w = qorvel.PlinkStreamWriter(out, IIDS, None)
    w.write_chunk(np.where(np.isnan(g), -9, g).astype(np.int8), sites)
    w.close()


PLINK_OUTPUTS = {
    "convert_genotypes": lambda p, o: qorvel.convert_genotypes(p, o, snps_only=False),
    "bed_filter_to_plink_native": qorvel.bed_filter_to_plink_native,
    "bed_mmap_filter_to_plink_native": qorvel.bed_mmap_filter_to_plink_native,
    "bed_filter_stream_to_plink_native": qorvel.bed_filter_stream_to_plink_native,
    "PlinkStreamWriter": write_with_plink_stream_writer,
}


@pytest.mark.parametrize("road", PLINK_OUTPUTS)
def test_a_plink_output_keeps_every_sample_of_a_repeated_iid(tmp_path, family_set, road):
    # The .fam format lets an IID repeat: every sample is written, in order,
    # with its own calls, and reads back by position.
    prefix, dos = family_set
    PLINK_OUTPUTS[road](prefix, str(tmp_path / "out"))
    fam, bim, out = read_plink(tmp_path / "out")
    assert [f[1] for f in fam] == IIDS
    np.testing.assert_array_equal(second_allele([b[5] for b in bim], out), dos)
    np.testing.assert_array_equal(reader(str(tmp_path / "out"), tmp_path, sample_indices=[3, 1]), dos[:, [3, 1]])


def test_bin_outputs_keep_every_sample_of_a_repeated_id(tmp_path, family_set):
    # Preparation writes every sample of the set, each with its .bin.id line
    # and its own bits; the subset writes one line per index, in order.
    prefix, _ = family_set
    _, _, dos = read_plink(prefix)   # NumPy decode of the .bed
    ids_of = lambda path: path.read_text().splitlines()
    for sel, cols in [({}, list(range(len(FAM)))), ({"sample_indices": [3, 0, 1]}, [3, 0, 1])]:
        np.testing.assert_array_equal(prepare(prefix, tmp_path, **sel), dos[:, cols])
        assert ids_of(tmp_path / "sub" / "p.bin.id") == [IIDS[i] for i in cols]
    _, _, prepared = read_bin01(tmp_path / "sub" / "p.bin")
    qorvel.tulvane_subset_bin_samples(str(tmp_path / "sub" / "p.bin"), str(tmp_path / "s.bin"), [1, 0, 1, 2])
    assert ids_of(tmp_path / "s.bin.id") == ["S1", "S2", "S1", "S2"]
    np.testing.assert_array_equal(read_bin01(tmp_path / "s.bin")[2], prepared[:, [1, 0, 1, 2]])
    # The set's .fam as the sample sidecar of a BIN file beside it.
    write_bin01(prefix + ".bin", np.eye(len(FAM), dtype=np.uint8))
    qorvel.tulvane_subset_bin_samples(prefix + ".bin", str(tmp_path / "f.bin"), [1, 4, 3, 1])
    assert ids_of(tmp_path / "f.bin.id") == ["S2", "S4", "S2", "S2"]
    np.testing.assert_array_equal(read_bin01(tmp_path / "f.bin")[2], np.eye(len(FAM))[:, [1, 4, 3, 1]])


@pytest.mark.parametrize("kind", ["vcf", "hmp"])
def test_preparation_writes_names_that_trim_to_one_id_on_their_own_lines(tmp_path, kind):
    # "A " and "A" are two header names but one ID of the .bin.id, whose lines
    # are read trimmed: each sample keeps its line and its bits.
    names = ["A ", "A", "B"]
    dos = np.array([[1.0, 2.0, 0.0], [0.0, 1.0, 2.0], [2.0, 0.0, 1.0]])
    sites = [("1", f"r{i}", "0", 10 * (i + 1), "A", "C") for i in range(len(dos))]
    src = tmp_path / f"x.{kind}"
    if kind == "vcf":
        write_vcf_dosages(src, names, [(c, p, a1, a2) for c, _, _, p, a1, a2 in sites], dos)
    else:
        write_hapmap(src, np.array([0, 2, 3])[dos.astype(int)], sites, names)
    out = tmp_path / "p.bin"
    qorvel.tulvane_prepare_input_bin(str(src), str(out), mode="mbin")
    assert [l.split()[0] for l in (tmp_path / "p.bin.id").read_text().splitlines()] == ["A", "A", "B"]
    _, _, g = read_bin01(out)
    counted = [l.split("\t")[3].split("|")[0] for l in (tmp_path / "p.bin.site").read_text().splitlines()[::3]]
    np.testing.assert_array_equal(second_allele(counted, 2.0 * g[1::3] + g[2::3]), dos)
    qorvel.tulvane_subset_bin_samples(str(out), str(tmp_path / "s.bin"), [1, 0])
    assert (tmp_path / "s.bin.id").read_text() == "A\nA\n"
