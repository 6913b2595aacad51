"""Shared fixture writers and reference decoders for PLINK sets and the 2-bit
packed genotype record.

Codes follow the BED layout: 0 = hom. first allele, 1 = missing, 2 = het,
3 = hom. second allele; sample j of a row sits in byte j // 4 at bits
2 * (j % 4). Dosages count copies of the second BIM allele.
"""
import os
import struct

import numpy as np

BED_MAGIC = b"\x6c\x1b\x01"
DOSAGE_OF_CODE = np.array([0.0, np.nan, 1.0, 2.0])


def bytes_per_snp(n_samples):
    return (n_samples + 3) // 4


def random_codes(rng, n_rows, n_samples, p_missing=0.1, freqs=None):
    """Codes of n_rows sites: Hardy-Weinberg draws at per-row frequencies
    (uniform in (0, 1) unless given) with a share of missing calls."""
    if freqs is None:
        freqs = rng.uniform(0.02, 0.98, size=n_rows)
    freqs = np.asarray(freqs, dtype=float).reshape(-1, 1)
    dosage = (rng.random((n_rows, n_samples)) < freqs).astype(np.uint8) + \
             (rng.random((n_rows, n_samples)) < freqs).astype(np.uint8)
    codes = np.array([0, 2, 3], dtype=np.uint8)[dosage]
    codes[rng.random((n_rows, n_samples)) < p_missing] = 1
    return codes


def structured_codes(rng, m, n, n_pops=6, p_missing=0.02):
    """Codes of m sites over n samples drawn from n_pops populations with
    well-separated allele frequencies, so the top n_pops - 1 axes stand out."""
    pop = np.arange(n) % n_pops
    rng.shuffle(pop)
    freqs = rng.uniform(0.02, 0.98, size=(m, n_pops))[:, pop]
    dosage = (rng.random((m, n)) < freqs).astype(np.uint8) + (rng.random((m, n)) < freqs).astype(np.uint8)
    codes = np.array([0, 2, 3], dtype=np.uint8)[dosage]
    codes[rng.random((m, n)) < p_missing] = 1
    return codes


def pack_codes(codes, padding="zero", rng=None):
    """Pack a (m, n) code matrix into (m, ceil(n/4)) bytes. `padding` fills the
    spare codes of a partial last byte: "zero", "missing" (01, what writers
    use), "ones" (all bits set) or "random"."""
    codes = np.asarray(codes, dtype=np.uint8)
    m, n = codes.shape
    bps = bytes_per_snp(n)
    full = np.zeros((m, bps * 4), dtype=np.uint8)
    full[:, :n] = codes
    if n < bps * 4:
        if padding == "missing":
            full[:, n:] = 1
        elif padding == "ones":
            full[:, n:] = 3
        elif padding == "random":
            rng = rng or np.random.default_rng(0)
            full[:, n:] = rng.integers(0, 4, size=(m, bps * 4 - n), dtype=np.uint8)
    q = full.reshape(m, bps, 4)
    return (q[..., 0] | (q[..., 1] << 2) | (q[..., 2] << 4) | (q[..., 3] << 6)).astype(np.uint8)


def unpack_codes(packed, n_samples):
    """(m, bytes_per_snp) bytes -> (m, n_samples) codes; padding dropped."""
    packed = np.asarray(packed, dtype=np.uint8)
    shifts = np.array([0, 2, 4, 6], dtype=np.uint8)
    codes = (packed[:, :, None] >> shifts) & 3
    return codes.reshape(packed.shape[0], -1)[:, :n_samples]


def decode_dosages(packed, n_samples, row_flip=None, missing=np.nan):
    """Float64 dosages of a packed matrix. Flipped rows read 2 - g; missing
    codes read `missing` (a scalar or one value per row), never flipped."""
    codes = unpack_codes(packed, n_samples)
    d = DOSAGE_OF_CODE[codes]
    if row_flip is not None:
        f = np.asarray(row_flip, dtype=bool)
        d[f] = 2.0 - d[f]
    miss = codes == 1
    fill = np.broadcast_to(np.asarray(missing, dtype=float).reshape(-1, 1) if np.ndim(missing) else missing,
                           d.shape)
    d[miss] = fill[miss]
    return d


def code_counts(codes):
    """Per-row (missing, het, hom_alt) counts of a code matrix."""
    codes = np.asarray(codes)
    return (codes == 1).sum(axis=1), (codes == 2).sum(axis=1), (codes == 3).sum(axis=1)


def write_plink(prefix, codes=None, packed=None, n_samples=None, sample_ids=None, sites=None,
                padding="zero", magic=BED_MAGIC, trailing=b"", rng=None):
    """Write prefix.bed/.bim/.fam. Give either `codes` (m, n) or `packed` with
    `n_samples`. `sites` is a list of (chrom, id, cm, pos, a1, a2) tuples
    (default: chromosome 1, positions 1000, 2000, ..., alleles A/C).
    `trailing` bytes are appended to the .bed (to make wrong-length files)."""
    if packed is None:
        codes = np.asarray(codes, dtype=np.uint8)
        n_samples = codes.shape[1]
        packed = pack_codes(codes, padding=padding, rng=rng)
    packed = np.ascontiguousarray(packed, dtype=np.uint8)
    m = packed.shape[0]
    if sample_ids is None:
        sample_ids = [f"s{i}" for i in range(n_samples)]
    if sites is None:
        sites = [("1", f"rs{i}", "0", str(1000 * (i + 1)), "A", "C") for i in range(m)]
    d = os.path.dirname(str(prefix))
    if d:
        os.makedirs(d, exist_ok=True)
    with open(f"{prefix}.fam", "w") as f:
        for s in sample_ids:
            f.write(f"{s}\t{s}\t0\t0\t0\t-9\n")
    with open(f"{prefix}.bim", "w") as f:
        for row in sites:
            f.write("\t".join(str(x) for x in row) + "\n")
    with open(f"{prefix}.bed", "wb") as f:
        f.write(magic)
        f.write(packed.tobytes())
        f.write(trailing)
    return packed


def read_bed_payload(prefix, n_samples):
    """The packed rows of prefix.bed as a (m, bytes_per_snp) array."""
    raw = np.fromfile(f"{prefix}.bed", dtype=np.uint8)
    assert bytes(raw[:3]) == BED_MAGIC
    return raw[3:].reshape(-1, bytes_per_snp(n_samples))


def reference_row_stats(codes):
    """(missing_rate, maf, std, flip, het_rate, p) per row in float64."""
    codes = np.asarray(codes)
    n = codes.shape[1]
    missing, het, hom = code_counts(codes)
    called = n - missing
    with np.errstate(invalid="ignore", divide="ignore"):
        p = (het + 2 * hom) / (2.0 * called)
        maf = np.where(called > 0, np.minimum(p, 1 - p), 0.0)
        std = np.where(called > 0, np.sqrt(2 * p * (1 - p)), 0.0)
        het_rate = np.where(called > 0, het / np.maximum(called, 1), 0.0)
    flip = (called > 0) & (np.nan_to_num(p) > 0.5)
    return missing / n, maf, std, flip, het_rate, p


# ---------------------------------------------------------------------------
# NPY files.

def write_npy_raw(path, header, payload=b"", version=(1, 0)):
    """Write an NPY file with a hand-made header text (no validation), padded
    with spaces and a newline so the data starts at a multiple of 16."""
    prefix = 10 if version[0] == 1 else 12
    text = header.encode("utf-8") if isinstance(header, str) else header
    pad = (-(prefix + len(text) + 1)) % 16
    text += b" " * pad + b"\n"
    length = struct.pack("<H", len(text)) if version[0] == 1 else struct.pack("<I", len(text))
    with open(path, "wb") as f:
        f.write(b"\x93NUMPY" + bytes(version) + length + text + payload)
    return path


# ---------------------------------------------------------------------------
# LD pruning reference: the anchor-and-pass rule over NumPy r2.

LD_LINK = 1.000000000001
LD_MARGIN = 0.999999999999


def numpy_r2(codes):
    """Pearson r2 of every pair of rows over the samples called in both
    (NaN when it cannot be formed)."""
    called = (codes != 1).astype(float)
    x = np.choose(codes, [0.0, 0.0, 1.0, 2.0])
    n = called @ called.T
    sx = x @ called.T            # sum of x over samples called in both
    sxx = (x * x) @ called.T
    sxy = x @ x.T
    with np.errstate(invalid="ignore", divide="ignore"):
        num = n * sxy - sx * sx.T
        den = (n * sxx - sx * sx) * (n * sxx.T - sx.T * sx.T)
        r2 = np.where((den > 0) & (n >= 2), num * num / den, np.nan)
    return r2


def row_maf(codes):
    called = (codes != 1).sum(axis=1)
    s = np.choose(codes, [0, 0, 1, 2]).sum(axis=1)
    with np.errstate(invalid="ignore", divide="ignore"):
        p = np.where(called > 0, s / (2.0 * np.maximum(called, 1)), 0.0)
    return np.minimum(p, 1 - p)


def reference_prune(codes, chrom, pos, window_bp=None, window_variants=None, step=1, threshold=0.2):
    m = codes.shape[0]
    keep = np.ones(m, dtype=bool)
    maf = row_maf(codes)
    for c in dict.fromkeys(chrom.tolist()):
        g = np.flatnonzero(chrom == c)
        L = len(g)
        r2 = numpy_r2(codes[g])
        p = pos[g]
        removed = [False] * L
        checked = [u + 1 for u in range(L)]
        s = 0
        while L > 1:
            if window_bp is None:
                e = min(s + window_variants, L)
            else:
                e = s + 1
                while e < L and p[e] - p[s] <= window_bp:
                    e += 1
            changed = e > s + 1
            while changed:
                changed = False
                for i in range(s, e - 1):
                    if removed[i]:
                        continue
                    if checked[i] >= e:
                        checked[i] = e
                        continue
                    for j in range(checked[i], e):
                        if removed[j] or not (r2[i, j] > threshold * LD_LINK):
                            continue
                        if maf[g[j]] * LD_MARGIN <= maf[g[i]]:
                            removed[j] = True
                            k = j + 1
                            while k < e and removed[k]:
                                k += 1
                            checked[i] = k
                        else:
                            removed[i] = True
                        changed = True
                        break
                    else:
                        checked[i] = e
            if e >= L or s + step >= L:
                break
            s += step
        keep[g[np.array(removed, dtype=bool)]] = False
    return keep


def ld_codes(rng, m, n, p_missing=0.02):
    """Rows in LD: each row copies the previous one with a share of its
    samples redrawn; some rows are complete, some duplicated (MAF ties)."""
    codes = random_codes(rng, m, n, p_missing=0.0)
    for r in range(1, m):
        if rng.random() < 0.8:
            redraw = rng.random(n) < rng.uniform(0.02, 0.5)
            codes[r, ~redraw] = codes[r - 1, ~redraw]
    for r in rng.choice(m, m // 10, replace=False)[1:]:
        codes[r] = codes[r - 1]                   # identical rows, equal MAF
    holes = rng.random((m, n)) < p_missing
    holes[rng.random(m) < 0.4] = False            # complete rows
    codes[holes] = 1
    codes[3] = 1                                  # nothing called
    codes[7] = 3                                  # constant complete row
    return codes


CHACHA_CONSTANTS = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574]


def chacha_block(state, rounds):
    """The 16 output words of the ChaCha block function on a 16-word input
    state (constants, key, words 12-15) with `rounds` rounds."""
    mask = 0xFFFFFFFF

    def rotl(x, r):
        return ((x << r) | (x >> (32 - r))) & mask

    def qr(x, a, b, c, d):
        x[a] = (x[a] + x[b]) & mask; x[d] = rotl(x[d] ^ x[a], 16)
        x[c] = (x[c] + x[d]) & mask; x[b] = rotl(x[b] ^ x[c], 12)
        x[a] = (x[a] + x[b]) & mask; x[d] = rotl(x[d] ^ x[a], 8)
        x[c] = (x[c] + x[d]) & mask; x[b] = rotl(x[b] ^ x[c], 7)

    x = list(state)
    for _ in range(rounds // 2):
        qr(x, 0, 4, 8, 12); qr(x, 1, 5, 9, 13); qr(x, 2, 6, 10, 14); qr(x, 3, 7, 11, 15)
        qr(x, 0, 5, 10, 15); qr(x, 1, 6, 11, 12); qr(x, 2, 7, 8, 13); qr(x, 3, 4, 9, 14)
    return [(x[i] + state[i]) & mask for i in range(16)]


def pcg32_key(seed):
    """Eight PCG32 outputs of a 64-bit seed (state advanced before each output)."""
    mask = 0xFFFFFFFF
    state = seed
    key = []
    for _ in range(8):
        state = (state * 6364136223846793005 + 11634580027462260723) & 0xFFFFFFFFFFFFFFFF
        xorshifted = (((state >> 18) ^ state) >> 27) & mask
        rot = state >> 59
        key.append(((xorshifted >> rot) | (xorshifted << ((32 - rot) & 31))) & mask)
    return key


class ChaChaWords:
    """32-bit words of the ChaCha key stream keyed by `pcg32_key(seed)`:
    64-bit block counter in words 12-13 from 0, zero nonce."""

    def __init__(self, seed, rounds=12):
        self.key, self.rounds, self.counter, self.buf = pcg32_key(seed), rounds, 0, []

    def next(self):
        if not self.buf:
            c = self.counter
            self.buf = chacha_block(CHACHA_CONSTANTS + self.key + [c & 0xFFFFFFFF, c >> 32, 0, 0],
                                    self.rounds)[::-1]
            self.counter += 1
        return self.buf.pop()


def chacha12_u64(seed, count):
    """The first `count` 64-bit draws of ChaCha12 keyed from `seed` by eight
    PCG32 steps (64-bit block counter in words 12-13, zero nonce)."""
    s = ChaChaWords(seed)
    out = []
    for _ in range(count):
        lo = s.next()
        out.append(lo | (s.next() << 32))
    return out
# VCF and HapMap files of a PLINK set.

def export_vcf_bgz(prefix, out):
    """`plink2 --export vcf bgz` of a PLINK set: out.vcf.gz (BGZF), sample
    IDs the IIDs. REF is the .bim's sixth column, ALT its fifth."""
    import subprocess
    subprocess.run(["plink2", "--bfile", str(prefix), "--export", "vcf", "bgz", "id-paste=iid",
                    "--out", str(out)], check=True, capture_output=True)
    return f"{out}.vcf.gz"


def bgzf_compress(data, block_size=65280):
    """BGZF of `data`: gzip members of at most block_size input bytes, each
    with the "BC" extra field holding its size - 1, then the empty end
    block."""
    import zlib
    out = []
    for k in range(0, len(data), block_size) if data else []:
        piece = data[k:k + block_size]
        c = zlib.compressobj(6, zlib.DEFLATED, -15)
        deflate = c.compress(piece) + c.flush()
        size = 18 + len(deflate) + 8
        out.append(b"\x1f\x8b\x08\x04\0\0\0\0\0\xff\x06\0BC\x02\0" + struct.pack("<H", size - 1) + deflate +
                   struct.pack("<II", zlib.crc32(piece), len(piece)))
    out.append(bytes.fromhex("1f8b08040000000000ff0600424302001b0003000000000000000000"))
    return b"".join(out)


def write_hapmap(path, codes, sites, sample_ids, opener=open):
    """A HapMap file of a code matrix: alleles "A1/A2" from the .bim-style
    `sites` (chrom, id, cm, pos, a1, a2), calls as letter pairs counting A2,
    "NN" for missing. `opener` may be gzip.open."""
    head = ["rs#", "alleles", "chrom", "pos", "strand", "assembly#", "center", "protLSID", "assayLSID",
            "panelLSID", "QCcode"]
    with opener(path, "wt") as f:
        f.write("\t".join(head + list(sample_ids)) + "\n")
        for row, (chrom, sid, _cm, pos, a1, a2) in zip(np.asarray(codes), sites):
            calls = {0: a1 + a1, 1: "NN", 2: a1 + a2, 3: a2 + a2}
            f.write("\t".join([sid, f"{a1}/{a2}", chrom, str(pos), "+"] + ["NA"] * 6 +
                              [calls[int(c)] for c in row]) + "\n")
    return path


# ---------------------------------------------------------------------------
# NumPy reference of the chunk readers' per-row rules.

def qc_reference_args(qc):
    """Reader QC arguments -> reference_qc_rows arguments. Thresholds are
    held as float32; rates are compared with them in float32."""
    f32 = lambda x: float(np.float32(x))
    return dict(maf=f32(qc.get("maf_threshold", 0.0)), miss=f32(qc.get("max_missing_rate", 1.0)),
                het_t=f32(qc.get("het_threshold", 0.02)), fill=qc.get("fill_missing", True),
                model=qc.get("model", "add"))


def reference_qc_rows(values, sites, rows, samples, maf=0.0, miss=1.0, het_t=0.02, fill=True, model="add",
                      passthrough=False):
    """(float32 values, [(chrom, pos, ref, alt)]) of the kept rows of a value
    matrix (negative = missing), in `rows` order, over `samples`. The per-site
    QC, or with `passthrough` only the fill of missing values. Every rate is
    rounded to float32 and compared with the float32 threshold, so a rate at
    its threshold (1/20 against 0.05) is kept."""
    het_filter = model.lower() != "add"
    f32 = np.float32
    maf, miss, het_t = f32(maf), f32(miss), f32(het_t)
    out_v, out_s = [], []
    for i in rows:
        d = np.asarray(values[i], dtype=np.float64)[samples]
        chrom, pos, ref, alt = sites[i]
        called = d >= 0
        c, n = called.sum(), len(d)
        if passthrough:
            if fill:
                d = np.where(called, d, np.float32(d[called].sum() / c) if c else 0.0)
            out_v.append(d)
            out_s.append((chrom, pos, ref, alt))
            continue
        if f32((n - c) / n) > miss:
            continue
        if c == 0:
            if maf > 0:
                continue
            out_v.append(np.zeros(n) if fill else d)
            out_s.append((chrom, pos, ref, alt))
            continue
        if het_filter:
            h = (np.abs(d[called] - 1) < 1e-6).sum()
            if f32(h / c) < het_t or f32((c - h) / c) < het_t:
                continue
        s = d[called].sum()
        if s / (2 * c) > 0.5:
            d = np.where(called, 2 - d, d)
            ref, alt = alt, ref
            s = 2 * c - s
        if f32(s / (2 * c)) < maf:
            continue
        if fill:
            d = np.where(called, d, np.float32(d[called].sum() / c))
        out_v.append(d)
        out_s.append((chrom, pos, ref, alt))
    return np.array(out_v, dtype=np.float32).reshape(len(out_v), len(samples)), out_s


def write_bin01(path, x, n_rows=None, n_samples=None, pad_ones=True, extra=b""):
    """A "QVBIN001" file of the 0/1 matrix x (rows x samples), padding bits of
    each row's last byte set to 1 unless pad_ones is False."""
    x = np.asarray(x, dtype=np.uint8)
    rows, n = x.shape
    row_bytes = -(-n // 8)
    padded = (np.ones if pad_ones else np.zeros)((rows, row_bytes * 8), np.uint8)
    padded[:, :n] = x
    body = np.packbits(padded, axis=1, bitorder="little").tobytes()
    head = b"QVBIN001" + struct.pack("<QQQ", rows if n_rows is None else n_rows,
                                     n if n_samples is None else n_samples, 0)
    with open(path, "wb") as f:
        f.write(head + body + extra)
    return str(path)


def read_bin01(path):
    """(n_rows, n_samples, rows as a 0/1 uint8 matrix) of a "QVBIN001" file."""
    data = open(path, "rb").read()
    assert data[:8] == b"QVBIN001"
    n_rows, n_samples, _ = struct.unpack("<QQQ", data[8:32])
    row_bytes = -(-n_samples // 8)
    body = np.frombuffer(data[32:32 + n_rows * row_bytes], np.uint8).reshape(n_rows, row_bytes)
    bits = np.unpackbits(body, axis=1, bitorder="little")
    return n_rows, n_samples, bits[:, :n_samples]


# Chromosome key of the rule-search windows: a trailing "_1"/"_2" (from 3
# bytes) or "+"/"-" (from 2 bytes) is dropped after trimming.
def chrom_key(name):
    t = name.strip()
    if len(t.encode()) >= 3 and (t.endswith("_1") or t.endswith("_2")):
        return t[:-2]
    if len(t.encode()) >= 2 and t[-1] in "+-":
        return t[:-1]
    return t
