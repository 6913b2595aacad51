"""NumPy transcription of the multi-trait ranking model: the standardiser, the
calibrations, the exact objective with its Newton and BFGS fits, the Adam fits
with batches that cover the population, and the ranking. Written from the
model's description, independently of the module, for tests and benchmarks.
Means, variances and covariances are taken about the mean at unit size, so
that the reference holds in any units and at any offset."""
import numpy as np

FLOOR = 1e-12
ROUNDING = 1e-26  # share of the sum of squares about 0 left about the mean by rounding alone


def unit_moments(v):
    """v divided by the power of two of its largest magnitude, with its mean
    and its sum of squares about that mean (two passes), and whether that sum
    is rounding (a constant)."""
    e = int(np.frexp(np.max(np.abs(v)))[1]) if np.any(v != 0) else 0
    u = np.ldexp(v, -e)
    mean = u.mean()
    mean += (u - mean).mean()
    ss = np.sum((u - mean) ** 2)
    return u, e, mean, ss, not ss > ROUNDING * np.sum(u * u)


def fit_standardizer(yt):
    """Mean and population deviation of each trait's observed values; a trait
    without spread beyond rounding has deviation |mean| (1 when 0)."""
    obs = np.isfinite(yt)
    mean = np.zeros(yt.shape[1])
    std = np.ones(yt.shape[1])
    for t in range(yt.shape[1]):
        v = yt[obs[:, t], t]
        if v.size == 0:
            continue
        _, e, m, ss, const = unit_moments(v)
        mean[t] = np.ldexp(m, e)
        sd = 0.0 if const else np.ldexp(np.sqrt(ss / v.size), e)
        std[t] = sd if sd > 0 else (abs(mean[t]) if mean[t] != 0 else 1.0)
    return mean, std


def fit_calibrations(yt, yp, mean, mode="linear"):
    out = []
    for t in range(yt.shape[1]):
        if mode == "none":
            out.append((0.0, 1.0))
            continue
        if mode == "addmean":
            out.append((mean[t], 1.0))
            continue
        ok = np.isfinite(yt[:, t]) & np.isfinite(yp[:, t])
        tv, pv = yt[ok, t], yp[ok, t]
        if tv.size < 3:
            out.append((mean[t], 1.0))
            continue
        ut, et, mt, _, t_const = unit_moments(tv)
        up, ep, mp, ssp, p_const = unit_moments(pv)
        if t_const or p_const:
            out.append((np.ldexp(mt, et), 0.0))
            continue
        slope = np.sum((ut - mt) * (up - mp)) / ssp
        out.append((np.ldexp(mt - mp * slope, et), np.ldexp(slope, et - ep)))
    return out


def divisor(std):
    return np.where(std > 0, std, FLOOR)


def standardize(x, mean, std):
    out = x.copy()
    fin = np.isfinite(out)
    z = (out - mean) / divisor(std)
    out[fin] = z[fin]
    return out


def prepare(yt, yp, calibration="linear"):
    mean, std = fit_standardizer(yt)
    cals = fit_calibrations(yt, yp, mean, calibration)
    a = np.array([c[0] for c in cals])
    b = np.array([c[1] for c in cals])
    return mean, std, cals, standardize(yp * b + a, mean, std), standardize(yt, mean, std)


def normalize(w):
    w = np.where(np.isfinite(w) & (w >= FLOOR), w, FLOOR)
    s = w.sum()
    return w / s if np.isfinite(s) and s > 0 else np.full(w.size, 1.0 / w.size)


def exact_objective(P, T, w, l2, chunk=256):
    """Loss, gradient and Hessian, summed over the anchors (taken `chunk` at a time)."""
    n, k = P.shape
    loss, grad, H = 0.0, np.zeros(k), np.zeros((k, k))
    for a0 in range(0, n, chunk):
        idx = np.arange(a0, min(n, a0 + chunk))
        D = np.abs(P[idx, None, :] - T[None, :, :])  # anchor, candidate, trait
        s = -(D @ w)
        m = s.max(axis=1)
        e = np.exp(s - m[:, None])
        R = e.sum(axis=1)
        p = e / R[:, None]
        rows = np.arange(idx.size)
        loss += np.sum(np.log(R) + m - s[rows, idx])
        E = np.einsum("ij,ijk->ik", p, D)
        grad += (D[rows, idx] - E).sum(axis=0)
        Dp = (D * p[:, :, None]).reshape(-1, k)
        H += Dp.T @ D.reshape(-1, k) - E.T @ E
    if l2 > 0:
        grad = grad + l2 * w
        loss += 0.5 * l2 * np.sum(w * w)
        H = H + l2 * np.eye(w.size)
    return loss, grad, H


def exact_fit(P, T, method, max_iter=50, tol=1e-6, l2=1e-4, damping=1e-6, max_backtracking=12,
              shrink=0.5, c1=1e-4, normalize_weights=True):
    k = P.shape[1]
    lam = max(damping, 1e-12)
    shrink = max(shrink, 0.05)
    w = np.full(k, 1.0 / k)
    best, best_loss = w.copy(), np.inf
    hinv, kept = np.eye(k), None
    it = 0
    while True:
        L, g, H = exact_objective(P, T, w, l2)
        gn = np.linalg.norm(g)
        if L < best_loss:
            best, best_loss = w.copy(), L
        it += 1
        if tol >= gn:
            res = (w, L, True)
            break
        if method == "newton":
            A = H + lam * np.eye(k)
            try:
                np.linalg.cholesky(A)
                d = np.linalg.solve(A, -g)
            except np.linalg.LinAlgError:
                d = np.linalg.solve(A, -g)
        else:
            d = -hinv @ g
        gd = g @ d
        if not np.isfinite(gd) or not gd < 0:
            d, gd = -g, -(g @ g)
        step, acc = 1.0, None
        for _ in range(max_backtracking):
            trial = w + step * d
            trial = np.where(np.isfinite(trial) & (trial >= FLOOR), trial, FLOOR)
            if normalize_weights:
                trial = normalize(trial)
            Lt, gt, _ = exact_objective(P, T, trial, l2)
            if Lt <= L + c1 * step * gd or (np.isfinite(Lt) and Lt < L):
                acc = (trial, Lt, gt)
                break
            step *= shrink
        if acc is None:
            res = (best, best_loss, tol >= gn)
            break
        if method == "bfgs":
            if kept is not None:
                s_, y_ = acc[0] - w, acc[2] - kept
                sy = y_ @ s_
                if np.isfinite(sy) and sy > 1e-12:
                    rho = 1.0 / sy
                    I = np.eye(k)
                    hinv = (I - rho * np.outer(s_, y_)) @ hinv @ (I - rho * np.outer(y_, s_)) + rho * np.outer(s_, s_)
                else:
                    hinv = np.eye(k)
            kept = acc[2]
        w = acc[0]
        if acc[1] < best_loss:
            best, best_loss = acc[0].copy(), acc[1]
        if it == max_iter:
            res = (best, best_loss, False)
            break
    wres = normalize(res[0]) if normalize_weights else res[0]
    return dict(weights=wres, loss=res[1], grad_norm=gn, iterations=it, converged=res[2])


def batch_objective(P, T, w, l2, mask=None):
    """Mean loss and gradient over a batch holding every row of P and T in order;
    with `mask`, the missing-aware distances over each candidate's observed traits."""
    D = np.abs(P[:, None, :] - T[None, :, :])
    if mask is None:
        d = D @ w
        G = D
    else:
        Tm = np.where(mask, T, 0.0)
        D = np.abs(P[:, None, :] - Tm[None, :, :])
        mw = mask * w  # candidate, trait
        den = np.maximum(FLOOR + mw.sum(axis=1), FLOOR)
        d = np.einsum("ijk,jk->ij", D, mw) / den[None, :]
        G = np.where(mask[None, :, :], (D - d[:, :, None]) / den[None, :, None], 0.0)
    s = -d
    m = s.max(axis=1)
    e = np.exp(s - m[:, None])
    R = e.sum(axis=1)
    p = e / R[:, None]
    idx = np.arange(P.shape[0])
    loss = np.mean(np.log(R) + m - s[idx, idx])
    grad = (G[idx, idx] - np.einsum("ij,ijk->ik", p, G)).mean(axis=0)
    if l2 > 0:
        grad = grad + l2 * w
        loss += 0.5 * l2 * np.sum(w * w)
    return loss, grad


def adam_full_batch(P, T, epochs=20, lr=1e-2, b1=0.9, b2=0.999, eps=1e-8, tol=1e-6, l2=1e-4,
                    normalize_weights=True, mask=None):
    """The Adam fit when one batch holds the whole population, in order."""
    k = P.shape[1]
    w = np.full(k, 1.0 / k)
    m, v = np.zeros(k), np.zeros(k)
    best, best_loss, it, conv, gn = w.copy(), np.inf, 0, False, np.inf
    for _ in range(epochs):
        L, g = batch_objective(P, T, w, l2, mask)
        gn = np.linalg.norm(g)
        it += 1
        bc1 = max(1 - b1 ** it, 1e-12)
        bc2 = max(1 - b2 ** it, 1e-12)
        m = (1 - b1) * g + b1 * m
        v = b2 * v + (1 - b2) * g * g
        w = w - (m / bc1) * lr / (np.sqrt(v / bc2) + eps)
        w = np.where(np.isfinite(w) & (w >= FLOOR), w, FLOOR)
        if normalize_weights:
            w = normalize(w)
        if L < best_loss:
            best, best_loss = w.copy(), L
        if tol >= gn:
            conv = True
            break
    wres = normalize(best) if normalize_weights else best
    return dict(weights=wres, loss=best_loss, grad_norm=gn, iterations=it, converged=conv)


def rank(weights, mean, std, cals, cand, target):
    """Distances, similarities, calibrated values and the order of the candidates."""
    a = np.array([c[0] for c in cals])
    b = np.array([c[1] for c in cals])
    div = divisor(std)
    tz = (target - mean) / div
    obs = np.isfinite(target) & np.isfinite(tz)
    den = FLOOR + weights[obs].sum()
    cal = cand * b + a
    z = (cal - mean) / div
    with np.errstate(invalid="ignore"):
        dist = (np.abs(z[:, obs] - tz[obs]) * weights[obs]).sum(axis=1) / den
    key = np.where(np.isnan(dist), np.inf, dist)
    nan_last = np.isnan(dist).astype(int)
    order = np.lexsort((np.arange(dist.size), key, nan_last))
    return dist, np.exp(-dist), cal, order
