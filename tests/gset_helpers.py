"""Small writers and readers of whole genotype sets (VCF, HapMap, PLINK) for
the conversion and merge tests. Dosages are float arrays counting copies of
the second allele, NaN for a missing call."""
import gzip
import os

import numpy as np

from fixtures import read_bed_payload, unpack_codes

GT_OF_DOSAGE = {0: "0/0", 1: "0/1", 2: "1/1"}


def gt_text(d):
    return "./." if np.isnan(d) else GT_OF_DOSAGE[int(d)]


def write_vcf(path, samples, records, header_extra=()):
    """records: (chrom, pos, ref, alt, list of sample field texts)."""
    lines = ["##fileformat=VCFv4.2", *header_extra,
             "\t".join(["#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO", "FORMAT", *samples])]
    for chrom, pos, ref, alt, calls in records:
        lines.append("\t".join([str(chrom), str(pos), ".", ref, alt, ".", "PASS", ".", "GT", *calls]))
    data = ("\n".join(lines) + "\n").encode()
    if str(path).endswith(".gz"):
        data = gzip.compress(data)
    with open(path, "wb") as f:
        f.write(data)


def write_vcf_dosages(path, samples, sites, dosages):
    """sites: (chrom, pos, ref, alt); dosages (m, n) with NaN missing."""
    write_vcf(path, samples, [(*s, [gt_text(d) for d in row]) for s, row in zip(sites, dosages)])


def read_vcf(path):
    """(samples, [(chrom, pos, id, ref, alt)], dosages of ALT with NaN)."""
    opener = gzip.open if str(path).endswith(".gz") else open
    with opener(path, "rt") as f:
        lines = f.read().splitlines()
    header = [l for l in lines if l.startswith("#CHROM")][0].split("\t")
    sites, rows = [], []
    value = {"0/0": 0.0, "0/1": 1.0, "1/0": 1.0, "1/1": 2.0, "0|0": 0.0, "0|1": 1.0, "1|0": 1.0, "1|1": 2.0}
    for l in lines:
        if l.startswith("#"):
            continue
        f = l.split("\t")
        sites.append((f[0], int(f[1]), f[2], f[3], f[4]))
        rows.append([value.get(x.split(":")[0], np.nan) for x in f[9:]])
    n = len(header) - 9
    return header[9:], sites, np.array(rows, dtype=float).reshape(len(sites), n)


def read_plink(prefix):
    """(fam rows, bim rows, dosages of the second .bim allele with NaN)."""
    with open(f"{prefix}.fam") as f:
        fam = [l.split() for l in f.read().splitlines()]
    with open(f"{prefix}.bim") as f:
        bim = [l.split("\t") for l in f.read().splitlines()]
    codes = unpack_codes(read_bed_payload(prefix, len(fam)), len(fam))
    dos = np.array([0.0, np.nan, 1.0, 2.0])[codes]
    return fam, bim, dos.reshape(len(bim), len(fam))


def allele_counts(dosages, ref, alt, letters):
    """Copies of allele `letters[i]` per site i, given dosages of `alt`."""
    out = dosages.copy()
    for i, (r, a, x) in enumerate(zip(ref, alt, letters)):
        if x == r and x != a:
            out[i] = 2.0 - dosages[i]
        else:
            assert x == a, (r, a, x)
    return out


def file_set(directory):
    return sorted(os.listdir(directory))
