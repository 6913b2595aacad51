"""AND-rule beam search on a bit-matrix file (20000 rows x 5000 samples, 30%
ones, one planted pair; max_pick 3, beam_width 128) against a vectorised NumPy
beam search over the same 64-bit words. Prints the ratio of medians."""
import os
import struct
import sys

import numpy as np

import qorvel
from common import DATA, interleaved_medians

N_ROWS, N, MAX_PICK, WIDTH = 20000, 5000, 3, 128


def make_file():
    path = os.path.join(DATA, f"beam_{N_ROWS}x{N}.bin")
    rng = np.random.default_rng(11)
    x = rng.random((N_ROWS, N), dtype=np.float32) < 0.3
    x[1234] = rng.random(N) < 0.6
    x[15678] = rng.random(N) < 0.6
    y = (x[1234] & x[15678]).astype(np.uint8)
    y[rng.random(N) < 0.05] ^= 1
    if not os.path.exists(path):
        os.makedirs(DATA, exist_ok=True)
        with open(path, "wb") as f:
            f.write(b"QVBIN001" + struct.pack("<QQQ", N_ROWS, N, 0))
            f.write(np.packbits(x, axis=1, bitorder="little").tobytes())
    words = np.zeros((N_ROWS, -(-N // 64) * 8), np.uint8)
    words[:, : -(-N // 8)] = np.packbits(x, axis=1, bitorder="little")
    return path, words.view("<u8"), y


def pack_y(words, y):
    """y as 64-bit words beside `words`, with its count of ones and length."""
    yw = np.zeros(words.shape[1] * 64, np.uint8)
    yw[: len(y)] = y
    return np.packbits(yw, bitorder="little").view("<u8"), float(y.sum()), float(len(y))


def numpy_beam_words(words, yw, P, n, max_pick, width):
    """The MCC beam search, one vectorised pass per size: entries ranked by
    (score desc, parent, last)."""
    def mcc(ones, tp):
        fp, fn = ones - tp, P - tp
        tn = n - tp - fp - fn
        d = (tp + fp) * (tp + fn) * (tn + fp) * (tn + fn)
        with np.errstate(invalid="ignore", divide="ignore"):
            return np.where(d > 0, (tp * tn - fp * fn) / np.sqrt(d), 0.0)

    ones = np.bitwise_count(words).sum(1, dtype=np.int64).astype(float)
    tp = np.bitwise_count(words & yw).sum(1, dtype=np.int64).astype(float)
    s = mcc(ones, tp)
    order = np.lexsort((np.arange(len(s)), -s))[:width]
    beam = [([int(i)], words[i]) for i in order]
    best = (s[order[0]], beam[0][0])
    for _ in range(2, min(max_pick, len(words)) + 1):
        scores, parents, lasts = [], [], []
        for j, (picked, m) in enumerate(beam):
            ks = np.arange(picked[-1] + 1, len(words))
            c = words[ks] & m
            sc = mcc(np.bitwise_count(c).sum(1, dtype=np.int64).astype(float),
                     np.bitwise_count(c & yw).sum(1, dtype=np.int64).astype(float))
            scores.append(sc); parents.append(np.full(len(ks), j)); lasts.append(ks)
        sc, pa, la = np.concatenate(scores), np.concatenate(parents), np.concatenate(lasts)
        if len(sc) == 0:
            break
        order = np.lexsort((la, pa, -sc))[:width]
        beam = [(beam[pa[i]][0] + [int(la[i])], beam[pa[i]][1] & words[la[i]]) for i in order]
        if sc[order[0]] > best[0]:
            best = (sc[order[0]], beam[0][0])
    return best[1], float(best[0])


def numpy_beam(words, y):
    return numpy_beam_words(words, *pack_y(words, y), MAX_PICK, WIDTH)


def main():
    reps = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    path, words, y = make_file()
    ours = qorvel.beam_search_and_binary_mcc_bin(path, y, MAX_PICK, WIDTH)
    ref = numpy_beam(words, y)
    print("qorvel", ours, "numpy", ref)
    assert ours[0] == ref[0] and abs(ours[1] - ref[1]) < 1e-12
    t_q, t_np = interleaved_medians([lambda: qorvel.beam_search_and_binary_mcc_bin(path, y, MAX_PICK, WIDTH),
                                     lambda: numpy_beam(words, y)], reps)
    print(f"qorvel {t_q:.3f} s  numpy {t_np:.3f} s  ratio {t_q / t_np:.3f}")
    print("load:", open("/proc/loadavg").read().strip())


if __name__ == "__main__":
    main()
