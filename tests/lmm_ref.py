"""NumPy references for the mixed-model tests: a small relationship model, the
REML/ML profile likelihoods computed on the unrotated covariance
H = K + lambda I, GLS marker fits, and the decode/code/centre of packed rows."""
import numpy as np
from scipy import optimize, special

from fixtures import unpack_codes

LN2PI = np.log(2 * np.pi)
RIDGE = 1e-6


def model(rng, n=40, q0=2, m_causal=60, h2=0.5):
    """A kinship from random genotypes, its eigen-decomposition, a design with
    an intercept and a polygenic phenotype. Returns dict of K, s, U, X, y."""
    geno = rng.binomial(2, 0.4, size=(n, m_causal)).astype(float)
    z = (geno - geno.mean(0)) / (geno.std(0) + 1e-12)
    K = z @ z.T / m_causal
    s, U = np.linalg.eigh(K)
    X = np.c_[np.ones(n), rng.normal(size=(n, q0 - 1))] if q0 > 0 else np.zeros((n, 0))
    u = z @ rng.normal(size=m_causal) * np.sqrt(h2 / m_causal)
    y = 1.0 + u + rng.normal(size=n) * np.sqrt(1 - h2)
    return dict(K=K, s=s, U=U, X=X, y=y, n=n, q0=q0)


def rotated(md):
    """(s, U'X, U'y) in float64."""
    Ut = md["U"].T
    return md["s"], Ut @ md["X"], Ut @ md["y"]


def standardised_kinship(codes):
    """The rows of `codes` (PLINK codes, no missing calls) that vary, their
    dosages, the rows standardised, their relationship matrix K = Z'Z / m
    and its eigenbasis (s clipped at 0, U)."""
    dos = np.array([0.0, np.nan, 1.0, 2.0])[codes]
    keep = dos.std(1) > 0
    codes, dos = codes[keep], dos[keep]
    z = (dos - dos.mean(1, keepdims=True)) / dos.std(1, keepdims=True)
    K = z.T @ z / z.shape[0]
    s, U = np.linalg.eigh(K)
    return codes, dos, z, K, np.clip(s, 0.0, None), U


def dense_fit(K, X, y, x):
    """GLS on the unrotated covariance H = K + 10^x I with the 1e-6 ridge:
    (log|A|, log|H|, RSS, beta, A^-1)."""
    n = len(y)
    H = K + 10.0 ** x * np.eye(n)
    Hi = np.linalg.inv(H)
    A = X.T @ Hi @ X + RIDGE * np.eye(X.shape[1])
    Ai = np.linalg.inv(A)
    beta = Ai @ (X.T @ Hi @ y)
    r = y - X @ beta
    return np.linalg.slogdet(A)[1], np.linalg.slogdet(H)[1], r @ Hi @ r, beta, Ai


def dense_reml(K, X, y, x):
    n, p = X.shape
    la, lh, rss, _, _ = dense_fit(K, X, y, x)
    d = n - p
    return 0.5 * d * (np.log(d) - 1 - LN2PI) - 0.5 * (la + d * np.log(rss) + lh)


def dense_ml(K, X, y, x):
    n = len(y)
    _, lh, rss, _, _ = dense_fit(K, X, y, x)
    return 0.5 * n * (np.log(n) - 1 - LN2PI) - 0.5 * (n * np.log(rss) + lh)


def dense_beta_se(K, X, y, x):
    """Effect and standard error of the last column of X."""
    n, p = X.shape
    _, _, rss, beta, Ai = dense_fit(K, X, y, x)
    return beta[-1], np.sqrt(rss / (n - p) * Ai[-1, -1])


def reml_argmax(f, low, high):
    """x maximising f over [low, high] by SciPy's bounded search (tight)."""
    r = optimize.minimize_scalar(lambda x: -f(x), bounds=(low, high), method="bounded",
                                 options=dict(xatol=1e-9, maxiter=500))
    return r.x


def wald_p(beta, se):
    return max(special.erfc(abs(beta / se) / np.sqrt(2)), 2.2250738585072014e-308)


def lrt_p(ml, ml0):
    stat = 2 * (ml - ml0)
    return 1.0 if not stat > 0 else max(special.erfc(np.sqrt(stat / 2)), 2.2250738585072014e-308)


def code_rows(packed, n_samples, row_flip, row_maf, model="add", samples=None, rows=None):
    """Decoded, coded and centred float32 rows, as the packed mixed-model scans
    prepare them (float64 values, float32 storage and mean)."""
    packed = np.asarray(packed)
    rows = np.arange(packed.shape[0]) if rows is None else np.asarray(rows)
    codes = unpack_codes(packed[rows], n_samples)
    if samples is not None:
        codes = codes[:, samples]
    val = np.array([0.0, np.nan, 1.0, 2.0])[codes]
    flip = np.asarray(row_flip, bool)
    val[flip] = 2.0 - val[flip]
    fill = 2.0 * np.asarray(row_maf, dtype=np.float64)
    fill = np.where(fill > 0, fill, 0.0)
    miss = codes == 1
    val[miss] = np.broadcast_to(fill[:, None], val.shape)[miss]
    if model == "dom":
        val = (val > 0).astype(float)
    elif model == "rec":
        val = (np.abs(val - 2) < 1e-6).astype(float)
    elif model == "het":
        val = (np.abs(val - 1) < 1e-6).astype(float)
    stored = val.astype(np.float32)
    mean = (val.sum(1) / val.shape[1]).astype(np.float32)
    return stored - mean[:, None]


def tsv_exp4(v):
    """A p-value as the association TSV prints it: 4-decimal mantissa, bare exponent."""
    if np.isnan(v):
        return "NaN"
    mant, ex = f"{v:.4e}".split("e")
    return f"{mant}e{int(ex)}"


def tsv_fix4(v):
    return "NaN" if np.isnan(v) else f"{v:.4f}"
