"""Alignments of genotype chunks in their three allele forms."""
import numpy as np
import pytest

import qorvel

IUPAC = {frozenset("AC"): "M", frozenset("AG"): "R", frozenset("AT"): "W",
         frozenset("CG"): "S", frozenset("CT"): "Y", frozenset("GT"): "K"}


def site_letters(ref, alt):
    """Reference reading of the per-site letters from two allele strings."""
    def first(s):
        s = s.lstrip(" \t\n\f\r")
        c = s[:1].upper() if s[:1].isascii() else "N"
        return c if c in ("A", "C", "G", "T") else "N"
    r, a = first(ref), first(alt)
    if r == "N" and a == "N":
        r, a = "A", "G"
    elif r == "N":
        r = "C" if a == "A" else "A"
    elif a == "N":
        a = "T" if r == "G" else "G"
    het = r if r == a else IUPAC[frozenset(r + a)]
    return r, a, het


def align_ref(geno, refs, alts):
    geno = np.asarray(geno, dtype=np.float64)
    out = np.empty(geno.T.shape, dtype="<U1")
    for i, (r, a) in enumerate(zip(refs, alts)):
        rl, al, hl = site_letters(r, a)
        x = geno[i]
        col = np.where(x <= 0.5, rl, np.where(x >= 1.5, al, hl))
        col = np.where(~np.isfinite(x) | (x < 0), "N", col)
        out[:, i] = col
    return np.frombuffer("".join(out.ravel()).encode(), dtype=np.uint8).reshape(out.shape)


def test_dosage_classes_of_one_site():
    x = np.array([[0, 0.5, 0.50001, 1, 1.49999, 1.5, 2, 7, -9, -0.00001, np.nan, np.inf, -np.inf, -0.0]],
                 dtype=np.float32)
    got = qorvel.geno_chunk_to_alignment_u8(x, np.array([65], np.uint8), np.array([71], np.uint8))
    assert got.shape == (14, 1) and got.dtype == np.uint8
    assert got.ravel().tobytes() == b"AARRRGGGNNNNNA"


@pytest.mark.parametrize("ref,alt,letters", [
    ("A", "G", "AGR"), ("c", "t", "CTY"), ("A", "A", "AAA"), ("N", "A", "CAM"),
    ("N", "T", "ATW"), ("C", "N", "CGS"), ("G", "N", "GTK"), ("", "", "AGR"),
    ("AT", "A", "AAA"), ("-", "*", "AGR"), (" \tg", "\rc", "GCS"), ("\x0bA", "C", "ACM"),
    ("é", "T", "ATW"), ("0", "1", "AGR"),
])
def test_site_letter_table(ref, alt, letters):
    x = np.array([[0.0, 2.0, 1.0]], dtype=np.float32)
    got = qorvel.geno_chunk_to_alignment_u8_sites(x, [ref], [alt]).ravel().tobytes().decode()
    assert got == letters
    assert site_letters(ref, alt) == tuple(letters)


def test_three_forms_and_layouts_equal_reference(rng):
    n_sites, n_samples = 37, 23
    geno = rng.choice(np.array([0, 1, 2, 0.3, 0.7, 1.2, 1.6, -9, np.nan, np.inf, 3.5], np.float32),
                      size=(n_sites, n_samples))
    alleles = ["A", "C", "G", "T", "a", "t", "N", "", "AT", "*", " G", "<DEL>", "y"]
    refs = [alleles[k] for k in rng.integers(0, len(alleles), n_sites)]
    alts = [alleles[k] for k in rng.integers(0, len(alleles), n_sites)]
    want = align_ref(geno, refs, alts)
    codes = lambda xs: np.array([ord(x[0]) if x else ord(" ") for x in xs], np.uint8)
    big = np.zeros((n_sites * 2, n_samples * 3), np.float32)
    big[::2, ::3] = geno
    layouts = [geno, np.asfortranarray(geno), big[::2, ::3], np.ascontiguousarray(geno.T).T,
               geno[::-1][::-1]]
    sites = [qorvel.SiteInfo("1", i, r, a) for i, (r, a) in enumerate(zip(refs, alts))]
    assert [s.ref_allele for s in sites] == refs
    for g in layouts:
        assert np.array_equal(qorvel.geno_chunk_to_alignment_u8_sites(g, refs, alts), want)
        # byte codes: a blank-first allele gives N through its first byte
        rc, ac = codes(refs), codes(alts)
        big_codes = np.zeros(2 * n_sites, np.uint8)
        big_codes[::2] = rc
        got = qorvel.geno_chunk_to_alignment_u8(g, big_codes[::2], ac)
        assert np.array_equal(got, align_ref(g, [chr(c) for c in rc], [chr(c) for c in ac]))
        assert got.flags.c_contiguous
        assert np.array_equal(qorvel.geno_chunk_to_alignment_u8_siteinfo(g, sites), want)


def test_empty_chunks():
    g0 = np.zeros((0, 5), np.float32)
    assert qorvel.geno_chunk_to_alignment_u8_sites(g0, [], []).shape == (5, 0)
    g1 = np.zeros((3, 0), np.float32)
    assert qorvel.geno_chunk_to_alignment_u8(g1, np.zeros(3, np.uint8), np.zeros(3, np.uint8)).shape == (0, 3)
    with pytest.raises(ValueError, match=r"^ref/alt length mismatch: expected 3, got 3/2$"):
        qorvel.geno_chunk_to_alignment_u8(g1, np.zeros(3, np.uint8), np.zeros(2, np.uint8))


@pytest.mark.parametrize("call,exc,msg", [
    (lambda g: qorvel.geno_chunk_to_alignment_u8(g, np.full(4, 65, np.uint8), np.full(3, 67, np.uint8)),
     ValueError, r"^ref/alt length mismatch: expected 4, got 4/3$"),
    (lambda g: qorvel.geno_chunk_to_alignment_u8_sites(g, ["A"] * 4, ["C"] * 5),
     ValueError, r"^ref_alleles/alt_alleles length mismatch: 4/5$"),
    (lambda g: qorvel.geno_chunk_to_alignment_u8_sites(g, ["A"] * 3, ["C"] * 3),
     ValueError, r"^ref/alt length mismatch: expected 4, got 3/3$"),
    (lambda g: qorvel.geno_chunk_to_alignment_u8_siteinfo(g, []),
     ValueError, r"^sites length mismatch: expected 4, got 0$"),
    (lambda g: qorvel.geno_chunk_to_alignment_u8_siteinfo(g, ["A"] * 4),
     TypeError, r"^argument 'sites': "),
    (lambda g: qorvel.geno_chunk_to_alignment_u8_sites(g, "ACGT", ["C"] * 4),
     TypeError, r"^argument 'ref_alleles': "),
    (lambda g: qorvel.geno_chunk_to_alignment_u8(g.astype(np.float64), np.full(4, 65, np.uint8),
                                                 np.full(4, 67, np.uint8)),
     TypeError, r"^argument 'geno': "),
])
def test_errors(call, exc, msg):
    g = np.zeros((4, 2), np.float32)
    with pytest.raises(exc, match=msg):
        call(g)
