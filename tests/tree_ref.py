"""Independent NumPy readings of the tree functions: JC69 distances of an
alignment, sequential neighbour joining and BIONJ, a Newick writer and
parser, Robinson-Foulds distances, and random trees with JC69 alignments.

The joins keep the documented order of operations (sequential row sums via
cumsum, left-to-right Q expressions) so that their text can be compared
byte for byte with the module's."""
import math
import re

import numpy as np

BASES = np.frombuffer(b"ACGT", dtype=np.uint8)


def _called_upper(aln):
    up = np.where((aln >= 97) & (aln <= 122), aln - 32, aln).astype(np.uint8)
    called = np.isin(up, BASES)
    return up, called


def pair_counts(aln):
    """(overlap, matches) matrices of the rows of `aln`."""
    up, called = _called_upper(aln)
    c = called.astype(np.int64)
    overlap = c @ c.T
    matches = np.zeros_like(overlap)
    for b in BASES:
        x = ((up == b) & called).astype(np.int64)
        matches += x @ x.T
    return overlap, matches


def jc69_of_p(p):
    q = min(max(p, 0.0), 0.749999999999)
    x = 1.0 + (q * -4.0) / 3.0
    d = -0.75 * math.log(max(x, 1e-12))
    return (d if d > 0.0 else 0.0) if math.isfinite(d) else 1.0


def distances(aln, min_overlap=1, variance=None):
    """JC69 distance matrix (and, with variance 'binom'/'dist'/'jc', the
    variance matrix) of the rows of `aln`."""
    n = aln.shape[0]
    overlap, matches = pair_counts(aln)
    d = np.zeros((n, n))
    v = np.zeros((n, n))
    for i in range(n):
        for j in range(i + 1, n):
            ov = int(overlap[i, j])
            if ov >= max(min_overlap, 1):
                p = min(float(ov - int(matches[i, j])) / float(ov), 1.0)
                dist = jc69_of_p(p)
                g = min(max(p, 0.0), 1.0)
                base = max((1.0 - g) * g / float(ov), 1e-12)
                if variance == "binom":
                    var = base
                elif variance == "dist":
                    var = max(dist, 1e-12)
                else:
                    y = max(1.0 + (min(g, 0.749999999999) * -4.0) / 3.0, 1e-12)
                    var = max(base / (y * y), 1e-12)
            else:
                dist, var = 1.0, 1.0
            d[i, j] = d[j, i] = dist
            v[i, j] = v[j, i] = var
    return (d, v) if variance else d


def _clamp(x):
    return x if (math.isfinite(x) and x > 0.0) else 0.0


def _label(s):
    if re.fullmatch(r"[A-Za-z0-9._-]*", s):
        return s
    return "'" + s.replace("'", "_") + "'"


def write_newick(nodes, root):
    """nodes: list of str (leaf) or (left, right, left_len, right_len)."""
    node = nodes[root]
    if isinstance(node, str):
        return _label(node)
    left, right, ll, rl = node
    return f"({write_newick(nodes, left)}:{ll:.10f},{write_newick(nodes, right)}:{rl:.10f})"


def _row_sums(dm, act):
    sub = dm[np.ix_(act, act)]
    return sub, np.cumsum(sub, axis=1)[:, -1]


def _best_pair(sub, r, m):
    q = sub * float(m - 2) - r[:, None] - r[None, :]
    q[np.tril_indices(len(r))] = np.inf
    k = int(np.argmin(q))
    return q.flat[k], k // len(r), k % len(r)


def nj_exact(d, labels):
    """Exact NJ of the JC69 matrix d (full-matrix loop): Newick text."""
    n = d.shape[0]
    dm = np.zeros((2 * n - 1, 2 * n - 1))
    dm[:n, :n] = d
    nodes = list(labels)
    act = list(range(n))
    while len(act) >= 3:
        m = len(act)
        sub, r = _row_sums(dm, act)
        qv, a, b = _best_pair(sub, r, m)
        assert math.isfinite(qv)
        i, j = act[a], act[b]
        dij = dm[i, j]
        li = (dij + (r[a] - r[b]) / float(m - 2)) * 0.5
        lj = dij - li
        u = len(nodes)
        others = [k for k in act if k not in (i, j)]
        x = (dm[i, others] + dm[j, others] - dij) * 0.5
        x = np.where(np.isfinite(x), np.maximum(x, 0.0), 0.0)
        dm[u, others] = x
        dm[others, u] = x
        nodes.append((i, j, _clamp(li), _clamp(lj)))
        act = others + [u]
    a, b = act
    h = max(dm[a, b], 0.0) * 0.5
    nodes.append((a, b, h, h))
    return write_newick(nodes, len(nodes) - 1) + ";"


def bionj(d, v, labels):
    """BIONJ of distance and variance matrices: (Newick text, tree length)."""
    n = d.shape[0]
    dm = np.zeros((2 * n - 1, 2 * n - 1))
    vm = np.zeros((2 * n - 1, 2 * n - 1))
    dm[:n, :n] = d
    vm[:n, :n] = v
    nodes = list(labels)
    act = list(range(n))
    while len(act) >= 3:
        m = len(act)
        sub, r = _row_sums(dm, act)
        qv, a, b = _best_pair(sub, r, m)
        i, j = act[a], act[b]
        dij = dm[i, j]
        others = [k for k in act if k not in (i, j)]
        lam = 0.5
        if m >= 4:
            vij = max(vm[i, j], 1e-12)
            s = float(np.cumsum(vm[j, others] - vm[i, others])[-1])
            den = 2.0 * float(m - 2) * vij
            lam = s / den + 0.5 if den > 1e-18 else 0.5
            if not math.isfinite(lam):
                lam = 0.5
            lam = min(max(lam, 0.0), 1.0)
        li = _clamp(((r[a] - r[b]) / float(m - 2) + dij) * 0.5)
        lj = _clamp(dij - ((r[a] - r[b]) / float(m - 2) + dij) * 0.5)
        u = len(nodes)
        for k in others:
            bval = lam * (dm[i, k] - li) + (1.0 - lam) * (dm[j, k] - lj)
            if not (math.isfinite(bval) and bval >= 0.0):
                bval = (dm[i, k] + dm[j, k] - dij) * 0.5
            bval = max(bval, 0.0) if math.isfinite(bval) else 0.0
            dm[u, k] = dm[k, u] = bval
            c = lam * vm[i, k] + (1.0 - lam) * vm[j, k] - lam * (1.0 - lam) * vm[i, j]
            if not (math.isfinite(c) and c >= 0.0):
                c = (vm[i, k] + vm[j, k]) * 0.5
            c = max(c, 1e-12) if math.isfinite(c) else 1e-12
            vm[u, k] = vm[k, u] = c
        nodes.append((i, j, li, lj))
        act = others + [u]
    a, b = act
    h = dm[a, b] * 0.5 if dm[a, b] >= 0 else 0.0
    nodes.append((a, b, h, h))
    total = 0.0
    for nd in nodes[n:]:
        total += max(nd[2], 0.0) + max(nd[3], 0.0)
    return write_newick(nodes, len(nodes) - 1) + ";", total


# --- Newick parsing and Robinson-Foulds distance -----------------------------

def parse_tree(text):
    """Rooted tree as nested dicts: {'name'} for leaves, {'kids': [..],
    'support'} for internal nodes; every node but the root has 'len'."""
    pos = 0

    def number():
        nonlocal pos
        m = re.match(r"[-+0-9.eEinfaINFA]+", text[pos:])
        pos += len(m.group(0))
        return float(m.group(0))

    def node():
        nonlocal pos
        if text[pos] == "(":
            pos += 1
            kids = [node()]
            while text[pos] == ",":
                pos += 1
                kids.append(node())
            assert text[pos] == ")"
            pos += 1
            nd = {"kids": kids, "support": None}
            if pos < len(text) and text[pos] not in ",):;":
                nd["support"] = number()
        else:
            if text[pos] == "'":
                end = text.index("'", pos + 1)
                name, pos = text[pos + 1:end], end + 1
            else:
                m = re.match(r"[^:,();]*", text[pos:])
                name = m.group(0)
                pos += len(name)
            nd = {"name": name}
        if pos < len(text) and text[pos] == ":":
            pos += 1
            nd["len"] = number()
        return nd

    root = node()
    assert text[pos:] == ";"
    return root


def parse_newick(text):
    """(nested tuples of children | leaf label) with lengths dropped."""
    def shape(nd):
        return tuple(shape(k) for k in nd["kids"]) if "kids" in nd else nd["name"]

    return shape(parse_tree(text))


def splits(text):
    """Non-trivial bipartitions of the tree, each as the frozenset of the side
    without the smallest label."""
    tree = parse_newick(text)
    out = []

    def leaves(t):
        if isinstance(t, str):
            return frozenset([t])
        s = frozenset()
        for k in t:
            kl = leaves(k)
            out.append(kl)
            s |= kl
        return s

    everything = leaves(tree)
    ref = min(everything)
    res = set()
    for s in out:
        side = s if ref not in s else everything - s
        if 1 < len(side) < len(everything) - 1:
            res.add(frozenset(side))
    return res


def rf_distance(a, b):
    return len(splits(a) ^ splits(b))


# --- Random trees and JC69 alignments ------------------------------------------

def random_tree(rng, n, min_len=0.02, max_len=0.15, leaf_len=None):
    """Random binary tree by joining random pairs: nodes as in write_newick.
    Branch lengths are uniform in [min_len, max_len]; with leaf_len = (lo, hi)
    the branches to leaves are then drawn again, uniform in [lo, hi]."""
    nodes = [f"t{i}" for i in range(n)]
    pool = list(range(n))
    while len(pool) > 1:
        a, b = rng.choice(len(pool), size=2, replace=False)
        i, j = pool[a], pool[b]
        nodes.append((i, j, float(rng.uniform(min_len, max_len)), float(rng.uniform(min_len, max_len))))
        pool = [x for k, x in enumerate(pool) if k not in (a, b)] + [len(nodes) - 1]
    if leaf_len is not None:
        for u in range(n, len(nodes)):
            i, j, li, lj = nodes[u]
            if i < n:
                li = float(rng.uniform(*leaf_len))
            if j < n:
                lj = float(rng.uniform(*leaf_len))
            nodes[u] = (i, j, li, lj)
    return nodes


def tree_newick(nodes):
    return write_newick(nodes, len(nodes) - 1) + ";"


def simulate_jc69(rng, nodes, n_sites):
    """Alignment (n_leaves, n_sites) of the leaves of `nodes` under JC69."""
    seqs = {len(nodes) - 1: rng.integers(0, 4, size=n_sites)}
    for u in range(len(nodes) - 1, -1, -1):
        node = nodes[u]
        if isinstance(node, str):
            continue
        for child, t in ((node[0], node[2]), (node[1], node[3])):
            p = 0.75 * (1.0 - math.exp(-4.0 * t / 3.0))
            s = seqs[u].copy()
            hit = rng.random(n_sites) < p
            s[hit] = (s[hit] + rng.integers(1, 4, size=int(hit.sum()))) % 4
            seqs[child] = s
    n = sum(isinstance(x, str) for x in nodes)
    return BASES[np.stack([seqs[i] for i in range(n)])]


def tree_distances(nodes):
    """Additive (patristic) distance matrix of the leaves."""
    n = sum(isinstance(x, str) for x in nodes)
    depth_paths = {}

    def walk(u, acc):
        node = nodes[u]
        if isinstance(node, str):
            depth_paths[u] = acc
            return
        walk(node[0], acc + [(u, 0, node[2])])
        walk(node[1], acc + [(u, 1, node[3])])

    walk(len(nodes) - 1, [])
    d = np.zeros((n, n))
    for i in range(n):
        for j in range(i + 1, n):
            pi, pj = depth_paths[i], depth_paths[j]
            k = 0
            while k < min(len(pi), len(pj)) and pi[k] == pj[k]:
                k += 1
            d[i, j] = d[j, i] = sum(x[2] for x in pi[k:]) + sum(x[2] for x in pj[k:])
    return d
