"""Every PLINK writer writes the spare codes of a row's last byte as 00, as the
PLINK tools do: plink2 then counts the allele observations of a 10-sample set
right on every site (with 01 there it counts 16 of 20 on every site after the
first). Sources carry 11 in those codes, so a writer that copies rows must
clear them."""
import os
import subprocess

import numpy as np
import pytest

import qorvel
import fixtures as fx
from gset_helpers import read_plink, write_vcf_dosages

N, M = 10, 12
IDS = [f"s{i}" for i in range(N)]


@pytest.fixture(scope="module")
def source(tmp_path_factory):
    d = tmp_path_factory.mktemp("padding")
    rng = np.random.default_rng(3)
    codes = fx.random_codes(rng, M, N, p_missing=0.15)
    codes[:, 0] = 2  # every site polymorphic, so that no filter drops it
    codes[:, 1] = 3
    sites = [("1", f"rs{i}", "0", str(100 * (i + 1)), "A", "C") for i in range(M)]
    prefix = str(d / "src")
    fx.write_plink(prefix, codes, sample_ids=IDS, sites=sites, padding="ones")
    # The same set with a blank .bim line: the pruner's whole-load road.
    fx.write_plink(str(d / "blank"), codes, sample_ids=IDS, sites=sites, padding="ones")
    with open(str(d / "blank.bim"), "a") as f:
        f.write("\n")
    dos = np.array([0.0, np.nan, 1.0, 2.0])[codes]
    vcf_sites = [("1", 100 * (i + 1), "A", "C") for i in range(M)]
    write_vcf_dosages(str(d / "src.vcf"), IDS, vcf_sites, dos)
    write_vcf_dosages(str(d / "a.vcf"), IDS[:6], vcf_sites, dos[:, :6])
    write_vcf_dosages(str(d / "b.vcf"), IDS[6:], vcf_sites, dos[:, 6:])
    return {"dir": d, "prefix": prefix, "codes": codes, "dos": dos}


def plink_stream(src, out):
    w = qorvel.PlinkStreamWriter(out, IDS, None)
    g = np.where(np.isnan(src["dos"]), -9, src["dos"]).astype(np.int8)
    w.write_chunk(g, [qorvel.SiteInfo("1", 100 * (i + 1), "A", "C") for i in range(M)])
    w.close()
    del w


WRITERS = {
    "convert vcf": lambda s, o: qorvel.convert_genotypes(str(s["dir"] / "src.vcf"), o, out_fmt="plink"),
    "convert bed": lambda s, o: qorvel.convert_genotypes(s["prefix"], o, out_fmt="plink"),
    "convert bed threads": lambda s, o: qorvel.convert_genotypes(s["prefix"], o, out_fmt="plink", threads=2),
    "merge": lambda s, o: qorvel.merge_genotypes([str(s["dir"] / "a.vcf"), str(s["dir"] / "b.vcf")], o,
                                                 out_fmt="plink"),
    "PlinkStreamWriter": plink_stream,
    "bed_filter_to_plink_native": lambda s, o: qorvel.bed_filter_to_plink_native(s["prefix"], o),
    "bed_filter_to_plink_native subset": lambda s, o: qorvel.bed_filter_to_plink_native(
        s["prefix"], o, sample_ids=IDS[:9]),
    "bed_filter_to_plink_native reordered": lambda s, o: qorvel.bed_filter_to_plink_native(
        s["prefix"], o, sample_ids=IDS[::-1][:7]),
    "bed_mmap_filter_to_plink_native": lambda s, o: qorvel.bed_mmap_filter_to_plink_native(s["prefix"], o),
    "bed_filter_stream_to_plink_native": lambda s, o: qorvel.bed_filter_stream_to_plink_native(s["prefix"], o),
    "bed_prune_to_plink_native": lambda s, o: qorvel.bed_prune_to_plink_native(
        s["prefix"], o, window_variants=3, r2_threshold=0.99),
    "bed_prune_to_plink_native whole load": lambda s, o: qorvel.bed_prune_to_plink_native(
        str(s["dir"] / "blank"), o, window_variants=3, r2_threshold=0.99),
}


@pytest.mark.parametrize("writer", WRITERS)
def test_plink2_counts_every_written_set_right(source, writer):
    out = str(source["dir"] / writer.replace(" ", "_"))
    WRITERS[writer](source, out)
    fam, bim, dos = read_plink(out)
    n = len(fam)
    assert len(bim) > 0
    # The spare codes of every row are 00.
    payload = fx.read_bed_payload(out, n)
    spare = payload[:, -1] >> (2 * (n % 4)) if n % 4 else np.zeros(len(payload), np.uint8)
    assert (spare == 0).all()
    # plink2 counts what the rows hold.
    subprocess.run(["plink2", "--bfile", out, "--freq", "counts", "--out", out], check=True, capture_output=True)
    with open(out + ".acount") as f:
        rows = [l.rstrip("\n").split("\t") for l in f if not l.startswith("#")]
    assert len(rows) == len(bim)
    called = (~np.isnan(dos)).sum(axis=1)
    second = np.nansum(dos, axis=1)  # copies of the .bim's column-6 allele
    for r, b, c, s in zip(rows, bim, called, second):
        _chrom, _id, _ref, alt, alt_ct, obs_ct = r
        assert int(obs_ct) == 2 * c
        assert int(alt_ct) == (s if alt == b[5].strip() else 2 * c - s)
