"""merge_genotypes of this build against another (e.g. the one before a
change to the merge's chromosome order) on many small random merges: every
merge the other build completes must give byte-identical output here; the
merges it refuses are counted by what this build does with them.

Each scenario: 2 to 4 inputs (VCF, VCF.gz, HapMap, PLINK in any mix), each on
a random subset of a few chromosomes (labels 1 ... 22, X, Y, MT, or with
"chr", or both in one merge), listed in one shared order (human, key, text,
MT first, or random) or, now and then, with two chromosomes exchanged; VCF
inputs with or without ##contig lines, in one of those styles, over all
chromosomes or the input's own; sites at a few shared positions, random
alleles and calls; written as VCF, VCF.gz or PLINK.

usage: python bench/gmerge_order_ab.py --against DIR [--scenarios 900] [--seed 1]
"""
import argparse
import gzip
import json
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

NUM = [str(c) for c in range(1, 23)] + ["X", "Y", "MT"]


def key(label):
    c = label
    for p in ("chr", "Chr"):
        while c.startswith(p):
            c = c[len(p):]
    try:
        v = int(c)
        if -2**31 <= v < 2**31 and c.lstrip("+-").isdigit():
            return (0, v, "")
    except ValueError:
        pass
    return (1, 0, label)


def styled(labels, style):
    """Chromosome labels (NUM texts) ordered in one of the common styles."""
    if style == "human":
        return list(labels)
    if style == "key":
        return sorted(labels, key=key)
    if style == "text":
        return sorted(labels)
    if style == "mt-first":
        return [c for c in labels if c in ("MT", "chrM")] + [c for c in labels if c not in ("MT", "chrM")]
    raise ValueError(style)


def chr_label(c):
    return "chrM" if c == "MT" else f"chr{c}"


def write_inputs(rng, d):
    n_in = int(rng.integers(2, 5))
    universe = [c for c in NUM if rng.random() < 0.35] or ["1", "2"]
    style = rng.choice(["human", "key", "text", "mt-first", "random"])
    base = list(rng.permutation(universe)) if style == "random" else styled(universe, style)
    prefix_style = rng.choice(["num", "chr", "mixed"])
    pos_pool = np.sort(rng.choice(np.arange(1, 60), size=8, replace=False)) * 10
    inputs = []
    for k in range(n_in):
        fmt = rng.choice(["vcf", "vcf.gz", "hmp", "plink"])
        chr_prefixed = prefix_style == "chr" or (prefix_style == "mixed" and rng.random() < 0.5)
        own = [c for c in base if rng.random() < 0.7] or [base[0]]
        if len(own) >= 2 and rng.random() < 0.12:
            i, j = rng.choice(len(own), size=2, replace=False)
            own[i], own[j] = own[j], own[i]
        labels = [chr_label(c) if chr_prefixed else c for c in own]
        sites = []
        for c in labels:
            ps = np.sort(rng.choice(pos_pool, size=int(rng.integers(1, 4)), replace=False))
            sites += [(c, int(p)) for p in ps]
        n_s = int(rng.integers(1, 4))
        samples = [f"s{k}_{j}" for j in range(n_s)]
        alleles = [tuple(rng.choice(list("ACGT"), size=2, replace=False)) for _ in sites]
        dos = rng.choice([0, 1, 2, -1], size=(len(sites), n_s), p=[0.35, 0.3, 0.25, 0.1])
        path = os.path.join(d, f"in{k}")
        if fmt in ("vcf", "vcf.gz"):
            head = ["##fileformat=VCFv4.2", '##FORMAT=<ID=GT,Number=1,Type=String,Description="Genotype">']
            cstyle = rng.choice(["none", "none", "human", "key", "text", "mt-first", "own", "all-human"])
            if cstyle != "none":
                if cstyle == "own":
                    cl = labels
                else:
                    pool = NUM if cstyle == "all-human" else universe
                    cl = styled(pool, "human" if cstyle == "all-human" else cstyle)
                    cl = [chr_label(c) if chr_prefixed else c for c in cl]
                head += [f"##contig=<ID={c},length=1000>" for c in cl]
            head.append("\t".join(["#CHROM", "POS", "ID", "REF", "ALT", "QUAL", "FILTER", "INFO", "FORMAT", *samples]))
            gt = {0: "0/0", 1: "0/1", 2: "1/1", -1: "./."}
            lines = head + ["\t".join([c, str(p), ".", a[0], a[1], ".", "PASS", ".", "GT", *(gt[x] for x in row)])
                            for (c, p), a, row in zip(sites, alleles, dos)]
            data = ("\n".join(lines) + "\n").encode()
            path += "." + fmt
            with open(path, "wb") as f:
                f.write(gzip.compress(data) if fmt == "vcf.gz" else data)
        elif fmt == "hmp":
            head = "rs#\talleles\tchrom\tpos\tstrand\tassembly#\tcenter\tprotLSID\tassayLSID\tpanelLSID\tQCcode"
            lines = [head + "\t" + "\t".join(samples)]
            for (c, p), a, row in zip(sites, alleles, dos):
                call = {0: a[0] * 2, 1: a[0] + a[1], 2: a[1] * 2, -1: "NN"}
                lines.append(f"r\t{a[0]}/{a[1]}\t{c}\t{p}\t+\tNA\tNA\tNA\tNA\tNA\tNA\t" +
                             "\t".join(call[x] for x in row))
            path += ".hmp"
            with open(path, "w") as f:
                f.write("\n".join(lines) + "\n")
        else:
            with open(path + ".fam", "w") as f:
                f.writelines(f"{s}\t{s}\t0\t0\t0\t-9\n" for s in samples)
            with open(path + ".bim", "w") as f:
                # The sixth column is the counted allele (our dosage).
                f.writelines(f"{c}\tv{i}\t0\t{p}\t{a[0]}\t{a[1]}\n" for i, ((c, p), a) in enumerate(zip(sites, alleles)))
            code = np.array([0, 2, 3, 1])[np.where(dos < 0, 3, dos)]
            bps = (n_s + 3) // 4
            rows = np.zeros((len(sites), bps * 4), np.uint8)
            rows[:, :n_s] = code
            packed = (rows[:, 0::4] | rows[:, 1::4] << 2 | rows[:, 2::4] << 4 | rows[:, 3::4] << 6).astype(np.uint8)
            with open(path + ".bed", "wb") as f:
                f.write(b"\x6c\x1b\x01" + packed.tobytes())
        inputs.append(path)
    return inputs


RUNNER = """
import json, os, sys
import qorvel
root = sys.argv[1]
res = {}
for name in sorted(n for n in os.listdir(root) if n.startswith("s")):
    d = os.path.join(root, name)
    case = json.load(open(os.path.join(d, "case.json")))
    out = os.path.join(d, sys.argv[2] + case["out"])
    try:
        qorvel.merge_genotypes(case["inputs"], out)
        res[name] = None
    except Exception as e:
        res[name] = f"{type(e).__name__}: {e}"
json.dump(res, open(os.path.join(root, sys.argv[2] + "result.json"), "w"))
"""


def output_files(d, tag, out):
    if out.endswith((".vcf", ".vcf.gz")):
        names = [tag + out]
    else:
        names = [tag + out + e for e in (".bed", ".bim", ".fam")]
    return [os.path.join(d, n) for n in names]


def read_bytes(path):
    with open(path, "rb") as f:
        data = f.read()
    return data


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--against", required=True)
    ap.add_argument("--scenarios", type=int, default=900)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--keep", action="store_true")
    a = ap.parse_args()
    rng = np.random.default_rng(a.seed)
    root = tempfile.mkdtemp(prefix="gmerge_order_ab_")
    for s in range(a.scenarios):
        d = os.path.join(root, f"s{s:05d}")
        os.makedirs(d)
        inputs = write_inputs(rng, d)
        out = str(rng.choice(["m.vcf", "m.vcf.gz", "m"]))
        with open(os.path.join(d, "case.json"), "w") as f:
            json.dump({"inputs": inputs, "out": out}, f)
    here = os.path.dirname(os.path.abspath(__file__))
    this = os.environ.get("PYTHONPATH") or os.path.join(here, "..", "build", "rel")
    for tag, mod in (("this_", this), ("other_", os.path.abspath(a.against))):
        subprocess.run([sys.executable, "-c", RUNNER, root, tag], check=True, env=dict(os.environ, PYTHONPATH=mod))
    this_res = json.load(open(os.path.join(root, "this_result.json")))
    other_res = json.load(open(os.path.join(root, "other_result.json")))
    counts = {"both ok, identical": 0, "both ok, different": 0, "other ok, this refused": 0,
              "other refused, this ok": 0, "both refused": 0}
    bad = []
    for name in sorted(this_res):
        case = json.load(open(os.path.join(root, name, "case.json")))
        t, o = this_res[name], other_res[name]
        if o is None and t is None:
            same = all(read_bytes(x) == read_bytes(y) for x, y in
                       zip(output_files(os.path.join(root, name), "this_", case["out"]),
                           output_files(os.path.join(root, name), "other_", case["out"])))
            counts["both ok, identical" if same else "both ok, different"] += 1
            if not same:
                bad.append((name, "different output"))
        elif o is None:
            counts["other ok, this refused"] += 1
            bad.append((name, t))
        elif t is None:
            counts["other refused, this ok"] += 1
        else:
            counts["both refused"] += 1
    print(json.dumps(counts, indent=1))
    for name, why in bad[:20]:
        print(os.path.join(root, name), why)
    if not a.keep and not bad:
        shutil.rmtree(root)
    else:
        print("kept", root)
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
