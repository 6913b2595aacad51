#include "stats/farmcpu_run.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <fmt/format.h>
#include <limits>
#include <map>
#include <stdexcept>
#include <unistd.h>

#include "stats/parallel.h"

#include "io/assoc_tsv.h"
#include "io/textio.h"
#include "math/linalg.h"

namespace qv {

namespace {
constexpr size_t kNotQtn = std::numeric_limits<size_t>::max();
constexpr size_t kBatchRows = 8192;

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}
int64_t saturating_mul(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
  return r;
}

// A float64 rounded to int64 with saturation (NaN is never passed here).
int64_t saturating_i64(double v) {
  if (v >= 9223372036854775808.0) return INT64_MAX;
  if (v < -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(v);
}

// One scan with the given QTNs as covariates.
struct IterationScan {
  size_t q = 0;                 // columns of c: the base design and the QTNs that add to its span
  std::vector<double> c;        // n x q
  std::vector<double> r;        // m x (q + 3), non-finite p-values set to 1
  std::vector<double> qtn_min;  // smallest p-value each QTN covariate reached
  size_t width() const { return q + 3; }
};

// Which pseudo-QTN columns add to the span of the columns before them, from
// the design's Gram matrix g (q x q, the base columns first) by a Cholesky
// factorisation in column order: a column whose part outside the span of
// the kept ones has at most 1e-12 of its sum of squares (a genotype without
// spread beside the intercept, one the covariates or an earlier QTN
// reproduce) adds nothing. Its coefficient cannot be fixed: it stays out of
// the design, so that the degrees of freedom count the design's rank, and
// its p-value is NaN. Genotype columns that do add to the span keep a share
// of their sum of squares far above 1e-12 (whole dosage steps over at most
// millions of samples).
std::vector<uint8_t> spanning_qtns(const std::vector<double>& g, size_t p, size_t t) {
  constexpr double kDependentShare = 1e-12;
  std::vector<uint8_t> keep(t, 1);
  const size_t q = p + t;
  std::vector<double> l(q * q, 0.0);  // lower factor over the kept columns
  std::vector<size_t> kept;
  for (size_t j = 0; j < q; ++j) {
    double rowsq = 0.0;
    for (const size_t k : kept) {
      double v = g[j * q + k];
      for (const size_t r : kept) {
        if (r == k) break;
        v -= l[j * q + r] * l[k * q + r];
      }
      v /= l[k * q + k];
      l[j * q + k] = v;
      rowsq += v * v;
    }
    const double diag = g[j * q + j];
    const double pivot = diag - rowsq;
    if (j >= p && !(pivot > kDependentShare * diag)) {
      keep[j - p] = 0;
      continue;
    }
    l[j * q + j] = std::sqrt(pivot);
    kept.push_back(j);
  }
  return keep;
}

Result<IterationScan> scan_with_qtns(const FarmcpuRun& run, const std::vector<size_t>& qtns,
                                     ScanPool& pool) {
  const size_t n = run.y.size();
  IterationScan it;
  auto c = farmcpu_covariate_design(run.x, n, run.p, qtns, run.in);
  if (!c) return c.take_error();
  it.c = std::move(c.value());
  size_t q = run.p + qtns.size();
  std::vector<double> gram(q * q, 0.0);
  for (size_t r = 0; r < n; ++r) {
    const double* cr = it.c.data() + r * q;
    for (size_t a = 0; a < q; ++a)
      for (size_t b = 0; b < q; ++b) gram[a * q + b] += cr[a] * cr[b];
  }
  std::vector<size_t> in_design;  // positions in `qtns` of the QTN columns kept
  const std::vector<uint8_t> spans = spanning_qtns(gram, run.p, qtns.size());
  for (size_t k = 0; k < qtns.size(); ++k)
    if (spans[k]) in_design.push_back(k);
  if (in_design.size() != qtns.size()) {
    std::vector<size_t> cols(run.p);
    for (size_t j = 0; j < run.p; ++j) cols[j] = j;
    for (const size_t k : in_design) cols.push_back(run.p + k);
    const size_t qk = cols.size();
    for (size_t i = 0; i < n; ++i)
      for (size_t j = 0; j < qk; ++j) it.c[i * qk + j] = it.c[i * q + cols[j]];
    it.c.resize(n * qk);
    std::vector<double> gk(qk * qk);
    for (size_t a = 0; a < qk; ++a)
      for (size_t b = 0; b < qk; ++b) gk[a * qk + b] = gram[cols[a] * q + cols[b]];
    gram = std::move(gk);
    q = qk;
  }
  it.q = q;
  auto ixx = farmcpu_gram_pinv(gram, q);
  if (!ixx) return ixx.take_error();
  auto res = farmcpu_lm_core(run.y, it.c, *ixx, run.in, pool, run.p_cols + qtns.size());
  if (!res) return res.take_error();
  it.r = std::move(res.value());
  const size_t w = it.width();
  for (size_t i = 0; i < run.m; ++i)
    for (size_t j = 2; j < w; ++j)
      if (!std::isfinite(it.r[i * w + j])) it.r[i * w + j] = 1.0;
  // A QTN left out of the design keeps 1, the value of its NaN p-values.
  it.qtn_min.assign(qtns.size(), 1.0);
  for (size_t j = 0; j < in_design.size(); ++j) {
    const size_t col = run.p + 2 + j;
    double mn = 1.0;
    for (size_t i = 0; i < run.m; ++i) {
      const double v = it.r[i * w + col];
      if (std::isfinite(v) && v < mn) mn = v;
    }
    it.qtn_min[in_design[j]] = mn;
  }
  return it;
}

Status report(ProgressSink& progress, uint64_t t, uint64_t limit) {
  if (!progress.has_callback()) return ok_status();
  return progress.point(t, limit);
}

// The final scan's tables: one batch text per 8192 rows to each writer.
Status write_final_tables(const FarmcpuRun& run, const IterationScan& it) {
  const size_t w = it.width();
  const size_t n = run.y.size();
  const int32_t df = static_cast<int32_t>(static_cast<uint32_t>(n)) -
                     static_cast<int32_t>(static_cast<uint32_t>(it.q)) - 1;
  const double n_obs = static_cast<double>(n);
  std::vector<size_t> qtn_pos(run.m, kNotQtn);
  for (size_t k = 0; k < run.qtns.size(); ++k)
    if (run.qtns[k] < run.m) qtn_pos[run.qtns[k]] = k;
  // beta and se in y's units; a scale at which one cannot be held is
  // refused before any file is made.
  for (size_t i = 0; i < run.m; ++i)
    for (size_t j = 0; j < 2; ++j) {
      const double v = it.r[i * w + j];
      if (std::isfinite(v) && !std::isfinite(std::ldexp(v, run.y_exp)))
        return scale_out_of_range_error("y", run.y_exp, "marker effects");
    }

  // Declared so that the main writer is joined first on every way out.
  std::optional<AssocTsvWriter> pseudo;
  std::optional<AssocTsvWriter> main;
  try {
    main.emplace(run.out_tsv, true, kAssocWriterBufferMain);
    if (run.pseudo_tsv && !run.qtns.empty())
      pseudo.emplace(*run.pseudo_tsv, true, kAssocWriterBufferSmall);
  } catch (const std::runtime_error& e) {  // "failed to spawn thread"
    return err(e.what());
  }

  std::string text;
  text.reserve(size_t{1} << 20);
  std::string ptext;
  ptext.reserve(std::min<size_t>(std::max<size_t>(run.qtns.size(), 1), kBatchRows) * 128);
  for (size_t b0 = 0; b0 < run.m; b0 += kBatchRows) {
    const size_t b1 = std::min(run.m, b0 + kBatchRows);
    for (size_t i = b0; i < b1; ++i) {
      const double* ri = it.r.data() + i * w;
      const double beta = std::ldexp(ri[0], run.y_exp), se = std::ldexp(ri[1], run.y_exp);
      double pwald = ri[it.q + 2];
      const size_t k = qtn_pos[i];
      if (k != kNotQtn && std::isfinite(it.qtn_min[k])) pwald = it.qtn_min[k];
      // From the unit-size values: beta / se is the same, without the
      // underflow of a tiny scale.
      const double plrt = farmcpu_plrt(ri[0], ri[1], static_cast<double>(df), n_obs, true);
      const size_t start = text.size();
      append_assoc_line(text, (*run.chrom)[i], (*run.pos)[i], (*run.allele0)[i],
                        (*run.allele1)[i], run.in.row_maf[i], beta, se, pwald, plrt);
      if (k != kNotQtn && pseudo) ptext.append(text, start, std::string::npos);
    }
    QV_TRY(main->send(std::move(text)));
    text = std::string();
    if (!ptext.empty()) {
      QV_TRY(pseudo->send(std::move(ptext)));
      ptext = std::string();
    }
  }
  QV_TRY(main->finish(ok_status()));
  if (pseudo) QV_TRY(pseudo->finish(ok_status()));
  return ok_status();
}
}  // namespace

// ---------------------------------------------------------------------------
// Settings.

std::vector<int64_t> farmcpu_global_positions(const std::vector<std::string>& chrom,
                                              std::span<const int64_t> pos) {
  std::map<std::string_view, int64_t> rank;
  for (const auto& c : chrom) rank.emplace(c, 0);
  int64_t next = 0;
  for (auto& [name, r] : rank) r = next++;
  std::vector<int64_t> g(chrom.size());
  for (size_t i = 0; i < chrom.size(); ++i)
    g[i] = saturating_add(saturating_mul(rank[chrom[i]], 1000000000000), pos[i]);
  return g;
}

uint64_t farmcpu_qtn_bound(std::optional<uint64_t> qtn_bound, size_t n) {
  uint64_t b = 1;
  if (qtn_bound) {
    b = *qtn_bound;
  } else if (n >= 3) {
    const double nd = static_cast<double>(n);
    const double v = std::floor(std::sqrt(nd / std::log10(nd)));
    b = v >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(v);
  }
  return b == 0 ? 1 : b;
}

std::vector<uint64_t> farmcpu_lead_counts(uint64_t b, uint64_t nbin) {
  uint64_t step = b / std::max<uint64_t>(nbin, 1);
  if (step == 0) step = 1;
  std::vector<uint64_t> out;
  for (uint64_t v = step; v <= b; v += step) {
    out.push_back(v);
    if (v > UINT64_MAX - step) break;
  }
  if (out.empty()) out.push_back(b);
  return out;
}

Status farmcpu_check_rem_tasks(uint64_t b, uint64_t nbin, size_t n_sizes) {
  const uint64_t step = std::max<uint64_t>(b / std::max<uint64_t>(nbin, 1), 1);
  const uint64_t counts = std::max<uint64_t>(b / step, 1);
  // Each task is listed once and gets one result slot.
  constexpr size_t kTaskBytes = sizeof(std::pair<int64_t, uint64_t>) + sizeof(std::pair<double, std::vector<size_t>>);
  if (can_allocate(counts, n_sizes, kTaskBytes)) return ok_status();
  return err(ErrKind::Value, fmt::format("qtn_bound {} and nbin {} give too many REM tasks: {} lead counts x {} bin sizes",
                                         b, nbin, counts, n_sizes));
}

std::vector<int64_t> farmcpu_bin_sizes(std::span<const double> szbin) {
  std::vector<int64_t> out;
  for (const double v : szbin) {
    if (!(std::isfinite(v) && v > 0.0)) continue;
    out.push_back(std::max<int64_t>(saturating_i64(std::round(v)), 1));
  }
  if (out.empty()) out = {500000, 5000000, 50000000};
  return out;
}

// ---------------------------------------------------------------------------
// Driver.

Status farmcpu_scan_to_tsv(FarmcpuRun& run, ScanPool& pool, ProgressSink& progress) {
  const size_t n = run.y.size();
  // Neither the scan's marker test (the marker's variance left beside the
  // covariates) nor the QTNs' p-values nor the REM likelihoods' comparison
  // depend on how the base design spans its space or on y's part inside it:
  // both are replaced by their unit-size forms, so that the pseudo-inverse's
  // cut and the grid's ridges act the same in any units, and a marker that is
  // a covariate leaves only rounding whatever their offsets.
  {
    FarmUnitFit unit = farmcpu_unit_fit(run.x, n, run.p, run.y);
    if (unit.exact_fit) return exact_fit_error("y", kExactFitInterceptAndXcov, "the marker tests");
    run.p_cols = run.p;
    run.x = std::move(unit.x);
    run.p = unit.q;
    run.y_unit = std::move(unit.y);
    run.y_exp = unit.y_exp;
    run.y = run.y_unit;
  }
  const uint64_t limit = run.iter_limit;
  std::vector<double> pval(run.m);
  std::vector<std::pair<int64_t, uint64_t>> tasks;
  for (const int64_t sz : run.bin_sizes)
    for (const uint64_t nl : run.lead_counts) tasks.emplace_back(sz, nl);

  for (uint64_t t = 1;; ++t) {
    auto it = scan_with_qtns(run, run.qtns, pool);
    if (!it) return it.take_error();
    const size_t w = it->width();
    for (size_t i = 0; i < run.m; ++i) pval[i] = it->r[i * w + it->q + 2];
    for (size_t k = 0; k < run.qtns.size(); ++k)
      if (run.qtns[k] < run.m) pval[run.qtns[k]] = it->qtn_min[k];
    const bool any_significant = std::any_of(pval.begin(), pval.end(), [&](double v) {
      return std::isfinite(v) && v <= run.cutoff;
    });
    if (!any_significant || tasks.empty()) {
      QV_TRY(report(progress, t, limit));
      break;
    }

    FarmRemShared shared;
    shared.in = &run.in;
    shared.y = run.y;
    shared.c = it->c;
    shared.n = n;
    shared.q = it->q;
    // The lead counts of a bin size share one lead order.
    const size_t n_sizes = run.bin_sizes.size(), n_counts = run.lead_counts.size();
    const uint64_t max_count = *std::max_element(run.lead_counts.begin(), run.lead_counts.end());
    std::vector<std::shared_ptr<const FarmLeadBasis>> bases(n_sizes);
    std::vector<std::pair<double, std::vector<size_t>>> results(tasks.size());
    pool.run_loop([&] {
      pool_for(size_t{0}, n_sizes, [&](size_t b) {
        bases[b] = farmcpu_lead_basis(farmcpu_bin_lead_order(run.bin_sizes[b], pval, run.gpos),
                                      max_count, shared);
      });
      pool_for(size_t{0}, tasks.size(), [&](size_t j) {
        results[j] = farmcpu_rem_task(*bases[j / n_counts], tasks[j].second, shared);
      });
    });
    size_t best = 0;
    for (size_t j = 1; j < results.size(); ++j)
      if (total_order_key(results[j].first) < total_order_key(results[best].first)) best = j;

    std::vector<size_t> cand = run.qtns;
    cand.insert(cand.end(), results[best].second.begin(), results[best].second.end());
    std::sort(cand.begin(), cand.end());
    cand.erase(std::unique(cand.begin(), cand.end()), cand.end());
    if (t >= 2 && !cand.empty()) {
      std::vector<size_t> kept;
      for (const size_t i : cand)
        if ((std::isfinite(pval[i]) && pval[i] < run.cutoff) ||
            std::binary_search(run.qtns.begin(), run.qtns.end(), i))
          kept.push_back(i);
      cand = std::move(kept);
    }
    if (!cand.empty()) {
      auto g = decode_packed_rows_dense(run.in, cand);
      if (!g) return g.take_error();
      std::vector<double> cp(cand.size());
      for (size_t j = 0; j < cand.size(); ++j) cp[j] = pval[cand[j]];
      const auto keep = farmcpu_super_prune(*g, n, cand.size(), cp, 0.7);
      std::vector<size_t> kept;
      for (size_t j = 0; j < cand.size(); ++j)
        if (keep[j]) kept.push_back(cand[j]);
      cand = std::move(kept);
    }
    QV_TRY(report(progress, t, limit));
    if (cand == run.qtns) break;
    run.qtns = std::move(cand);
    if (t >= limit) break;
  }

  auto final_scan = scan_with_qtns(run, run.qtns, pool);
  if (!final_scan) return final_scan.take_error();
  return write_final_tables(run, *final_scan);
}

// ---------------------------------------------------------------------------
// Result tables.

void farmcpu_table_line(const FarmcpuTable& t, size_t i, std::string& out) {
  const double plrt = farmcpu_plrt(t.beta[i], t.se[i], static_cast<double>(t.df),
                                   static_cast<double>(t.n_obs), false);
  append_assoc_line(out, (*t.chrom)[i], (*t.pos)[i], (*t.allele0)[i], (*t.allele1)[i], t.maf[i],
                    t.beta[i], t.se[i], t.pwald[i], plrt);
}

Status farmcpu_write_table(const std::string& path, const FarmcpuTable& t,
                           const std::vector<size_t>* rows, size_t buffer_bytes,
                           const char* row_error) {
  auto file = AtomicOutputFile::create(path);
  if (!file.ok()) return err(fmt::format("create {}: {}", path, file.error().msg));
  const int fd = file->fd();
  std::string buf;
  buf.reserve(buffer_bytes);
  buf.append(kAssocHeaderFull);
  const size_t count = rows ? rows->size() : t.chrom->size();
  for (size_t k = 0; k < count; ++k) {
    const size_t i = rows ? (*rows)[k] : k;
    farmcpu_table_line(t, i, buf);
    if (buf.size() >= buffer_bytes) {
      if (auto st = write_full(fd, buf.data(), buf.size()); !st)
        return err(fmt::format("{} {} to {}: {}", row_error, i, path, st.error().msg));
      buf.clear();
    }
  }
  if (auto st = write_full(fd, buf.data(), buf.size()); !st)
    return err(fmt::format("flush {}: {}", path, st.error().msg));
  if (auto st = file->commit(); !st) return err(fmt::format("flush {}: {}", path, st.error().msg));
  return ok_status();
}

}  // namespace qv
