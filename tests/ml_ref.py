"""Independent Python/NumPy readings of the maximum-likelihood tree code:
a ChaCha block function (any round count), the tree random stream and its
draws, JC69 pruning of a Newick tree, the neighbour-joining start tree (on
p-distances or JC69 distances) and the clades of a parsed tree."""
import math

import numpy as np

from tree_ref import _label, distances, pair_counts

MASK32 = 0xFFFFFFFF
MASK64 = 0xFFFFFFFFFFFFFFFF


def chacha_block(key_words, tail_words, rounds):
    """16 output words of one ChaCha block: constants, eight key words, then
    words 12-15 as given."""
    init = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574] + list(key_words) + list(tail_words)
    x = list(init)

    def rotl(v, r):
        return ((v << r) | (v >> (32 - r))) & MASK32

    def qr(a, b, c, d):
        x[a] = (x[a] + x[b]) & MASK32; x[d] = rotl(x[d] ^ x[a], 16)
        x[c] = (x[c] + x[d]) & MASK32; x[b] = rotl(x[b] ^ x[c], 12)
        x[a] = (x[a] + x[b]) & MASK32; x[d] = rotl(x[d] ^ x[a], 8)
        x[c] = (x[c] + x[d]) & MASK32; x[b] = rotl(x[b] ^ x[c], 7)

    for _ in range(rounds // 2):
        qr(0, 4, 8, 12); qr(1, 5, 9, 13); qr(2, 6, 10, 14); qr(3, 7, 11, 15)
        qr(0, 5, 10, 15); qr(1, 6, 11, 12); qr(2, 7, 8, 13); qr(3, 4, 9, 14)
    return [(x[i] + init[i]) & MASK32 for i in range(16)]


def pcg_key(seed):
    s = seed & MASK64
    key = []
    for _ in range(8):
        s = (s * 6364136223846793005 + 11634580027462260723) & MASK64
        x = (((s >> 18) ^ s) >> 27) & MASK32
        r = s >> 59
        key.append(((x >> r) | (x << ((32 - r) & 31))) & MASK32)
    return key


class TreeRng:
    """ChaCha12 keyed by eight PCG32 outputs of the seed; 64-bit block
    counter in words 12-13, zero stream in words 14-15."""

    def __init__(self, seed):
        self.key = pcg_key(seed)
        self.counter = 0
        self.buf = []

    def u32(self):
        if not self.buf:
            self.buf = chacha_block(self.key, [self.counter & MASK32, self.counter >> 32, 0, 0], 12)
            self.counter += 1
        return self.buf.pop(0)

    def u64(self):
        lo = self.u32()
        return lo | (self.u32() << 32)

    def uniform_below(self, n):
        bits = 32 if n < (1 << 32) else 64
        draw = self.u32 if bits == 32 else self.u64
        m = draw() * n
        hi, lo = m >> bits, m & ((1 << bits) - 1)
        if lo <= (1 << bits) - n:
            return hi
        h2 = (draw() * n) >> bits
        return hi + 1 if lo + h2 >= (1 << bits) else hi

    def uniform_real_below(self, x):
        return ((self.u64() >> 12) / float(1 << 52)) * x


def sample_columns(n, k, seed):
    if k >= n:
        return list(range(n))
    rng = TreeRng(seed)
    out = []
    for i in range(k):
        lo, hi = i * n // k, (i + 1) * n // k
        out.append(lo + rng.uniform_below(hi - lo) if hi - lo >= 2 else lo)
    return out


def write_fasta(path, names, aln):
    """The alignment as FASTA, one line per sequence (for the peer tools)."""
    with open(path, "w") as f:
        for name, row in zip(names, aln):
            f.write(f">{name}\n{row.tobytes().decode()}\n")


# ---------------------------------------------------------------------------
# Trees.

def tip_table():
    t = np.ones((256, 4))
    codes = {"A": "1000", "C": "0100", "G": "0010", "T": "0001", "U": "0001", "R": "1010",
             "Y": "0101", "S": "0110", "W": "1001", "K": "0011", "M": "1100", "B": "0111",
             "D": "1011", "H": "1101", "V": "1110"}
    for c, v in codes.items():
        for b in (ord(c), ord(c.lower())):
            t[b] = [float(x) for x in v]
    return t


TIPS = tip_table()


def jc_site_logliks(tree, aln, names):
    """Per-column JC69 log-likelihoods of a parsed tree (pruning with
    explicit 4x4 transition matrices, rescaled per node)."""
    row = {nm: i for i, nm in enumerate(names)}

    def pmat(t):
        t = 1e-8 if not math.isfinite(t) else min(max(t, 1e-8), 10.0)
        e = math.exp(-4.0 * t / 3.0)
        return np.full((4, 4), 0.25 - 0.25 * e) + np.eye(4) * e

    def down(nd):
        if "kids" not in nd:
            return TIPS[aln[row[nd["name"]]]], np.zeros(aln.shape[1])
        vec = np.ones((aln.shape[1], 4))
        scale = np.zeros(aln.shape[1])
        for k in nd["kids"]:
            v, s = down(k)
            vec = vec * (v @ pmat(k["len"]).T)
            scale += s
        m = vec.max(axis=1)
        return vec / m[:, None], scale + np.log(m)

    v, s = down(tree)
    return np.log(0.25 * v.sum(axis=1)) + s


def nj_start_newick(aln, names, min_overlap=1, distance="p"):
    """The neighbour-joining start tree of the search, as the ML Newick
    writer prints it (lengths at least 1e-8), on p-distances (distance="p")
    or on the JC69 distance matrix (distance="jc"); a pair without a valid
    distance is 1.0 either way."""
    n = aln.shape[0]
    d = np.ones((2 * n, 2 * n))
    if distance == "jc":
        d[:n, :n] = distances(aln, min_overlap)
    else:
        assert distance == "p"
        overlap, matches = pair_counts(aln)
        for i in range(n):
            d[i, i] = 0.0
            for j in range(i + 1, n):
                ov = int(overlap[i, j])
                if ov >= max(min_overlap, 1):
                    d[i, j] = d[j, i] = min(float(ov - int(matches[i, j])) / float(ov), 1.0)
    fin = lambda x: x if math.isfinite(x) and x > 0.0 else 0.0
    active = list(range(n))
    kids = {}
    nxt = n
    while len(active) > 2:
        m = len(active)
        r = {i: 0.0 for i in active}
        for a in range(m):
            for b in range(a + 1, m):
                x = d[active[a], active[b]]
                r[active[a]] += x
                r[active[b]] += x
        m2 = float(m) + -2.0
        best = (math.inf, active[0], active[1])
        for a in range(m):
            for b in range(a + 1, m):
                i, j = active[a], active[b]
                q = d[i, j] * m2 - r[i] - r[j]
                if q < best[0]:
                    best = (q, i, j)
        _, i, j = best
        bi = 0.5 * d[i, j] + (r[i] - r[j]) / (2.0 * max(m2, 1.0))
        bj = d[i, j] - bi
        u = nxt
        nxt += 1
        kids[u] = ((i, fin(bi)), (j, fin(bj)))
        for k in active:
            if k not in (i, j):
                d[u, k] = d[k, u] = fin(0.5 * (d[i, k] + d[j, k] - d[i, j]))
        active = [k for k in active if k not in (i, j)] + [u]
    a, b = active
    half = fin(0.5 * d[a, b])
    kids[nxt] = ((a, half), (b, half))

    def text(v):
        if v < n:
            return _label(names[v])
        parts = [f"{text(c)}:{max(length, 1e-8):.10f}" for c, length in kids[v]]
        return "(" + ",".join(parts) + ")"

    return text(nxt) + ";"


def leaf_sets(tree):
    """(clade of every internal non-root node, all leaves)."""
    out = []

    def walk(nd, is_root):
        if "kids" not in nd:
            return frozenset([nd["name"]])
        s = frozenset().union(*(walk(k, False) for k in nd["kids"]))
        if not is_root:
            out.append((nd, s))
        return s

    everything = walk(tree, True)
    return out, everything


def canonical_split(side, everything):
    """The side with fewer taxa (ties: the side holding the smallest name)."""
    other = everything - side
    if len(side) != len(other):
        return side if len(side) < len(other) else other
    return side if min(everything) in side else other
