"""Beam search over chromosome windows of a bit-matrix file (20000 rows x
2000 samples, 30% ones, sites over 20 chromosomes of 100 Mb; windows of 2 Mb,
step 1 Mb; max_pick 3, beam_width 5) against the same scan in Python: the
window rule with searchsorted and a vectorised NumPy beam search per window.
Prints the ratio of medians."""
import os
import struct
import sys

import numpy as np

import qorvel
from beam import numpy_beam_words, pack_y
from common import DATA, interleaved_medians

N_ROWS, N, N_CHROM, CHROM_LEN = 20000, 2000, 20, 100_000_000
EXTENSION, STEP, MAX_PICK, WIDTH = 1_000_000, 1_000_000, 3, 5


def make_file():
    path = os.path.join(DATA, f"beam_windows_{N_ROWS}x{N}.bin")
    rng = np.random.default_rng(5)
    x = rng.random((N_ROWS, N), dtype=np.float32) < 0.3
    x[4321] = rng.random(N) < 0.6
    x[4325] = rng.random(N) < 0.6
    y = (x[4321] & x[4325]).astype(np.uint8)
    y[rng.random(N) < 0.05] ^= 1
    chrom = np.repeat(np.arange(1, N_CHROM + 1), N_ROWS // N_CHROM)
    pos = np.concatenate([np.sort(rng.integers(1, CHROM_LEN, N_ROWS // N_CHROM)) for _ in range(N_CHROM)])
    if not os.path.exists(path):
        os.makedirs(DATA, exist_ok=True)
        with open(path, "wb") as f:
            f.write(b"QVBIN001" + struct.pack("<QQQ", N_ROWS, N, 0))
            f.write(np.packbits(x, axis=1, bitorder="little").tobytes())
        prefix = path[:-4]
        with open(prefix + ".site", "w") as f:
            f.write("chrom\tpos\tref\talt\n")
            f.writelines(f"{c}\t{p}\tA\tG\n" for c, p in zip(chrom, pos))
        with open(prefix + ".bin.id", "w") as f:
            f.writelines(f"s{i}\n" for i in range(N))
    words = np.zeros((N_ROWS, -(-N // 64) * 8), np.uint8)
    words[:, : -(-N // 8)] = np.packbits(x, axis=1, bitorder="little")
    return path, words.view("<u8"), y, chrom.astype(str), pos


def python_windows(chrom, pos):
    out = []
    for k in dict.fromkeys(chrom):
        rows = np.flatnonzero(chrom == k)
        order = np.argsort(pos[rows], kind="stable")
        rows, p = rows[order], pos[rows][order]
        centres = np.arange(p[0], p[-1] + STEP, STEP)  # up to the first centre >= last
        lo = np.maximum(centres - EXTENSION, p[0])
        hi = np.minimum(centres + EXTENSION, p[-1])
        a, b = np.searchsorted(p, lo, "left"), np.searchsorted(p, hi, "right")
        prev = None
        for s, e, l, h in zip(a, b, lo, hi):
            if s < e and (s, e) != prev:
                out.append((k, int(l), int(h), rows[s:e]))
                prev = (s, e)
    return out


def python_scan(words, y, chrom, pos):
    yw, P, n = pack_y(words, y)
    best = None
    windows = python_windows(chrom, pos)
    for k, lo, hi, rows in windows:
        picked, s = numpy_beam_words(words[rows], yw, P, n, MAX_PICK, WIDTH)
        idx = [int(rows[i]) for i in picked]
        if best is None or (abs(s - best[1]) <= 1e-12 and (s > best[1] or len(idx) < len(best[0]))) \
                or (abs(s - best[1]) > 1e-12 and s > best[1]):
            best = (idx, s, k, lo, hi, len(rows))
    return best, len(windows)


def main():
    reps = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    path, words, y, chrom, pos = make_file()
    ours = qorvel.beam_scan_windows_binary_mcc_bin(path, y, MAX_PICK, WIDTH, EXTENSION, STEP)
    ref, n_windows = python_scan(words, y, chrom, pos)
    print("qorvel", ours[:7], "\npython", ref, n_windows, "windows")
    assert ours[0] == ref[0] and abs(ours[1] - ref[1]) < 1e-12 and ours[6] == n_windows
    t_q, t_py = interleaved_medians(
        [lambda: qorvel.beam_scan_windows_binary_mcc_bin(path, y, MAX_PICK, WIDTH, EXTENSION, STEP),
         lambda: python_scan(words, y, chrom, pos)], reps)
    print(f"qorvel {t_q:.3f} s  python {t_py:.3f} s  ratio {t_q / t_py:.3f}")
    print("load:", open("/proc/loadavg").read().strip())


if __name__ == "__main__":
    main()
