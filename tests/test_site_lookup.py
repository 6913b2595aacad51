"""count_vcf_snps against bcftools, count_hmp_snps and load_site_info by
their edge cases."""
import gzip
import os
import subprocess

import numpy as np
import pytest

import qorvel
from conftest import run_py
from fixtures import export_vcf_bgz, random_codes, write_plink

HEAD = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT"
HMP_HEAD = "rs#\talleles\tchrom\tpos\tstrand\tassembly#\tcenter\tprotLSID\tassayLSID\tpanelLSID\tQCcode\tS1\n"
HMP_ROW = "r\tA/G\t1\t5\t+\tNA\tNA\tNA\tNA\tNA\tNA\tAG\n"


def write(path, data, gz=False):
    data = data.encode() if isinstance(data, str) else data
    with (gzip.open(path, "wb") if gz else open(path, "wb")) as f:
        f.write(data)
    return str(path)


def test_count_vcf_snps_equals_bcftools(tmp_path):
    rng = np.random.default_rng(5)
    sites = [(str(1 + i // 40), f"rs{i}", "0", str(10 * (i % 40) + 10), "A", "G") for i in range(123)]
    write_plink(tmp_path / "set", random_codes(rng, 123, 9), sites=sites)
    vcf_gz = export_vcf_bgz(tmp_path / "set", tmp_path / "set")
    body = subprocess.run(["bcftools", "view", "-H", vcf_gz], check=True, capture_output=True).stdout
    assert qorvel.count_vcf_snps(vcf_gz) == body.count(b"\n") == 123
    # A multi-allelic line counts as a line.
    text = (f"##fileformat=VCFv4.2\n##contig=<ID=1>\n"
            '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">\n'
            f"{HEAD}\tA\n1\t5\t.\tA\tG,T\t.\t.\t.\tGT\t1/2\n1\t6\t.\tA\tG\t.\t.\t.\tGT\t0/1\n")
    plain = write(tmp_path / "m.vcf", text)
    body = subprocess.run(["bcftools", "view", "-H", plain], check=True, capture_output=True).stdout
    assert qorvel.count_vcf_snps(plain) == body.count(b"\n") == 2
    # So does a line without sample columns, which bcftools refuses.
    assert qorvel.count_vcf_snps(write(tmp_path / "n.vcf", text + "1\t7\t.\tC\tT\t.\t.\t.\n")) == 3


@pytest.mark.parametrize("fn, text, want", [
    ("vcf", "", 0),
    ("vcf", f"##x\n{HEAD}\tA\n", 0),
    ("vcf", "1\ta\n\n \t\r\n\r\n#c\n #not a comment\n2\tb", 3),
    ("hmp", HMP_HEAD, 0),
    ("hmp", "# c\n\n" + HMP_HEAD + HMP_ROW + "\r\n" + HMP_ROW + " # counted\n", 3),
    ("hmp", HMP_ROW * 4, 3),  # the first data line is taken as the header
])
def test_counts(tmp_path, fn, text, want):
    count = qorvel.count_vcf_snps if fn == "vcf" else qorvel.count_hmp_snps
    for gz in (False, True):
        path = write(tmp_path / (f"f.{fn}" + (".gz" if gz else "")), text, gz)
        assert count(path) == want


def test_count_failures(tmp_path):
    for text in ("", "# only\n\n  \t\n"):
        with pytest.raises(RuntimeError, match=r": No HapMap header found in file$"):
            qorvel.count_hmp_snps(write(tmp_path / "e.hmp", text))
    with pytest.raises(RuntimeError, match="No such file"):
        qorvel.count_vcf_snps(str(tmp_path / "missing.vcf"))
    bad = write(tmp_path / "b.vcf", b"1\ta\n2\t\xff\n")
    with pytest.raises(OSError, match="b.vcf:2: stream did not contain valid UTF-8"):
        qorvel.count_vcf_snps(bad)
    gz = gzip.compress(("1\tx\n" * 5000).encode())
    with pytest.raises(OSError, match="cut.vcf.gz"):
        qorvel.count_vcf_snps(write(tmp_path / "cut.vcf.gz", gz[:-10]))
    with pytest.raises(OSError, match="cut.hmp.gz"):
        qorvel.count_hmp_snps(write(tmp_path / "cut.hmp.gz", gz[:-10]))


def sites_of(objs):
    return [(s.chrom, s.pos, s.ref_allele, s.alt_allele) for s in objs]


def test_load_site_info(tmp_path):
    sites = [("1", "a", "0", "100", "A", "G"), ("chr2", "b", "0", "-7", "AT", "-")]
    want = [("1", 100, "A", "G"), ("chr2", -7, "AT", "-")]
    write_plink(tmp_path / "cohort", np.zeros((2, 3), np.uint8), sites=sites)
    p = str(tmp_path / "cohort")
    for text in (p, f"  {p}\t", p + ".bed", p + ".BIM", p + ".Fam"):
        assert sites_of(qorvel.load_site_info(text)) == want
    # The delimiter is not used for a PLINK set.
    assert sites_of(qorvel.load_site_info(p, delimiter="too long")) == want
    with pytest.raises(ValueError, match="path_or_prefix must not be empty"):
        qorvel.load_site_info("   ")
    # Without a .fam the prefix is a genotype matrix: here a text matrix with
    # its sample IDs, whose sites come from the .bim beside it.
    os.remove(p + ".fam")
    with pytest.raises(RuntimeError):
        qorvel.load_site_info(p)
    with open(p + ".id", "w") as f:
        f.write("x\ny\n")
    with open(p + ".txt", "w") as f:
        f.write("0 1\n2 -9\n")
    assert sites_of(qorvel.load_site_info(p)) == want
    with pytest.raises(RuntimeError, match="delimiter must be a single character"):
        qorvel.load_site_info(p, delimiter="ab")
    with pytest.raises(RuntimeError, match="Malformed BIM line"):
        with open(tmp_path / "bad.bim", "w") as f:
            f.write("1 a 0\n")
        qorvel.load_site_info(str(tmp_path / "bad.bim"))


@pytest.mark.skipif(bool(os.environ.get("QV_SANITIZED")),
                    reason="an address-space limit and the sanitizer's shadow memory exclude each other")
def test_a_decoder_thread_that_cannot_start_names_the_file(tmp_path):
    """Under an address-space limit that leaves no room for a thread stack,
    opening a gzip file fails naming it, and the process goes on."""
    path = write(tmp_path / "t.vcf.gz", "1\ta\n" * 10, gz=True)
    proc = run_py(f"""
        import resource, qorvel
        path = {path!r}
        vm = int(open('/proc/self/status').read().split('VmSize:')[1].split()[0]) * 1024
        resource.setrlimit(resource.RLIMIT_AS, (vm + (4 << 20), resource.RLIM_INFINITY))
        for call in (qorvel.count_vcf_snps, qorvel.count_hmp_snps, qorvel.VcfChunkReader):
            try:
                call(path)
                print("opened")
            except (RuntimeError, MemoryError) as e:
                print(type(e).__name__, e)
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        print(qorvel.count_vcf_snps(path))
    """)
    lines = proc.stdout.splitlines()
    assert len(lines) == 4 and lines[-1] == "10", proc.stdout
    for line in lines[:3]:
        assert line.startswith(f"RuntimeError {path}: cannot start the gzip decoder thread"), line
