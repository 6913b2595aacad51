#include "stats/ld_prune_plink.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <fmt/format.h>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "io/bedsource.h"
#include "io/ld_plink.h"
#include "io/plink_write.h"
#include "math/bedmath.h"
#include "math/ld.h"

namespace qv {

namespace {

uint64_t sat_add_u64(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? std::numeric_limits<uint64_t>::max() : r;
}

int64_t sat_add_i64(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

// Sequential reads of the source .bed through a large buffer. Errors are the
// bare text ("failed to fill whole buffer" at an early end).
class BedSequentialReader {
 public:
  BedSequentialReader(int fd, size_t buffer_bytes) : fd_(fd), buf_(buffer_bytes) {}

  Status read(uint8_t* dst, size_t n) {
    while (n > 0) {
      if (pos_ == end_) {
        QV_TRY(fill());
        if (pos_ == end_) return err(std::string(kShortReadMsg));
      }
      const size_t take = std::min(n, end_ - pos_);
      std::copy_n(buf_.data() + pos_, take, dst);
      pos_ += take;
      dst += take;
      n -= take;
    }
    return ok_status();
  }
  // Whether one more byte can be read.
  Result<bool> has_more() {
    if (pos_ == end_) QV_TRY(fill());
    return pos_ < end_;
  }

 private:
  Status fill() {
    auto got = read_full(fd_, buf_.data(), buf_.size());
    if (!got.ok()) return got.take_error();
    pos_ = 0;
    end_ = got.value();
    return ok_status();
  }
  int fd_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, end_ = 0;
};

// Output bytes between two starts of the disk writes.
constexpr uint64_t kWritebackBytes = uint64_t{2} << 20;

struct WindowRow {
  std::vector<uint8_t> packed;
  std::string bim_text;
  LdRowPlanes planes;
  LdRowStats stats;
  // The positions of its missing calls, and the row as the pair test reads
  // it (views of stats, planes, packed and missing_at).
  std::vector<uint32_t> missing_at;
  LdPruneRow view;
  int64_t pos = 0;
  uint64_t chrom_index = 0;
  uint64_t checked_upto = 0;
  bool removed = false;
  bool finalised = false;
  bool open() const { return !removed && !finalised; }
};

struct ChromWindow {
  std::deque<uint64_t> open_rows;  // slot indices, file order
  uint64_t rows_seen = 0;
  std::vector<int64_t> positions;
  uint64_t anchor = 0;
  uint64_t scan_end = 0;
};

class StreamPrune {
 public:
  StreamPrune(const LdPruneWindow& w, uint64_t n_samples, uint64_t n_rows)
      : w_(w), slots_(n_rows), step_(std::max<uint64_t>(w.step_variants, 1)),
        tail_mask_(ld_tail_mask(n_samples)), linked_(n_samples, w.r2_threshold, tail_mask_, sparse_words_) {}

  WindowRow* slot(uint64_t i) { return slots_[i].get(); }
  bool is_open(uint64_t i) {
    const WindowRow* r = slot(i);
    return r && r->open();
  }

  // Adds row i of chromosome window `cw` and runs every window it completes.
  void add_row(uint64_t i, std::unique_ptr<WindowRow> row, ChromWindow& cw, bool last) {
    // open_rows may keep rows that were removed: every reader of it skips
    // rows that are not open, and finalize_rows_before pops them once the
    // anchor passes them, so it never holds more than the current window.
    cw.open_rows.push_back(i);
    slots_[i] = std::move(row);
    window_loop(cw, last);
    if (last) {
      for (uint64_t s : cw.open_rows)
        if (is_open(s)) slot(s)->finalised = true;
      cw.open_rows.clear();
    }
  }

  void finalise_all(std::deque<uint64_t>& rows) {
    for (uint64_t s : rows)
      if (is_open(s)) slot(s)->finalised = true;
    rows.clear();
  }

  // Writes or drops the settled rows from next_write_ on, in file order.
  Status flush(uint64_t rows_read, PlinkOutputSet& out) {
    while (next_write_ < rows_read) {
      WindowRow* r = slot(next_write_);
      if (r && r->open()) break;
      if (r && !r->removed) {
        if (auto s = out.bed().write(r->packed.data(), r->packed.size()); !s.ok()) return out.bed_error(s.error());
        Status s = out.bim().write(r->bim_text);
        if (s.ok()) s = out.bim().write("\n");
        if (!s.ok()) return err(fmt::format("{}: {}", out.bim_path(), s.error().msg));
        ++kept_;
        // The disk writes start every few MiB rather than all at the commit:
        // the buffered bytes go to the files, whose writing then begins.
        unsynced_ += r->packed.size() + r->bim_text.size() + 1;
        if (unsynced_ >= kWritebackBytes) {
          if (auto s = out.bed().flush(); !s.ok()) return out.bed_error(s.error());
          if (auto s = out.bim().flush(); !s.ok()) return err(fmt::format("{}: {}", out.bim_path(), s.error().msg));
          out.start_writeback();
          unsynced_ = 0;
        }
      }
      if (r) spare_.push_back(std::move(slots_[next_write_]));
      ++next_write_;
    }
    return ok_status();
  }

  uint64_t kept() const { return kept_; }
  // The plane length of the sparse pair test: rows' hi and two planes are
  // padded with zero words to it.
  uint64_t sparse_words() const { return sparse_words_; }

  // A row record to fill, reusing the buffers of a written or dropped row.
  std::unique_ptr<WindowRow> take_row() {
    if (spare_.empty()) return std::make_unique<WindowRow>();
    auto r = std::move(spare_.back());
    spare_.pop_back();
    r->removed = r->finalised = false;
    return r;
  }

 private:
  void finalize_rows_before(std::deque<uint64_t>& rows, uint64_t anchor) {
    while (!rows.empty()) {
      WindowRow* r = slot(rows.front());
      if (r && r->open() && r->chrom_index >= anchor) break;
      if (r && r->open()) r->finalised = true;
      rows.pop_front();
    }
  }

  // A removed row keeps its buffers until its slot is recycled.
  static void mark_row_removed(WindowRow& r) { r.removed = r.finalised = true; }

  void window_loop(ChromWindow& cw, bool last) {
    const uint64_t m = cw.rows_seen;
    while (cw.anchor < m) {
      uint64_t end;
      if (w_.window_bp) {
        const int64_t lim = sat_add_i64(cw.positions[cw.anchor], *w_.window_bp);
        uint64_t e = std::max(cw.scan_end, cw.anchor + 1);
        while (e < m && cw.positions[e] <= lim) ++e;
        if (e < m) {
          end = cw.scan_end = e;
        } else {
          cw.scan_end = m;
          if (!last) break;
          end = m;
        }
      } else {
        const uint64_t lim = sat_add_u64(cw.anchor, *w_.window_variants);
        if (!last && m < lim) break;
        end = std::min(m, lim);
      }
      if (end > cw.anchor + 1) window_pass(cw, cw.anchor, end);
      cw.anchor = sat_add_u64(cw.anchor, step_);
      finalize_rows_before(cw.open_rows, cw.anchor);
    }
  }

  // Sweeps over the open rows of [anchor, end) until one removes nothing.
  void window_pass(ChromWindow& cw, uint64_t anchor, uint64_t end) {
    std::vector<WindowRow*>& list = pass_rows_;
    std::vector<uint64_t>& index = pass_index_;  // chrom_index of each, ascending
    std::vector<const LdPruneRow*>& views = pass_views_;  // their views, null once removed
    list.clear();
    index.clear();
    views.clear();
    for (uint64_t s : cw.open_rows) {
      WindowRow* r = slot(s);
      if (r && r->open() && r->chrom_index >= anchor && r->chrom_index < end) {
        list.push_back(r);
        index.push_back(r->chrom_index);
        views.push_back(&r->view);
      }
    }
    for (;;) {
      if (list.size() < 2) return;
      bool removed_any = false;
      // Most rows resume at the same row (the first one after the last
      // window): its place is looked up once for them.
      uint64_t cached_lb = 0;
      size_t cached_first = 0;
      for (size_t xi = 0; xi + 1 < list.size(); ++xi) {
        WindowRow& x = *list[xi];
        if (x.removed) continue;
        const uint64_t lb = std::max(x.checked_upto, anchor + 1);
        if (lb >= end) {  // tested against every row of the window
          x.checked_upto = std::max(x.checked_upto, end);
          continue;
        }
        // The partners start at the first row at or above lb (after x, as
        // lb exceeds x's index): the rows before it were tested already.
        if (lb != cached_lb || cached_first <= xi) {
          const auto after_x = index.begin() + static_cast<std::ptrdiff_t>(xi) + 1;
          cached_first = static_cast<size_t>(std::lower_bound(after_x, index.end(), lb) - index.begin());
          cached_lb = lb;
        }
        const size_t first = cached_first;
        const size_t yi = first + linked_.first_linked(x.view, views.data() + first, list.size() - first);
        if (yi == list.size()) {
          x.checked_upto = std::max(x.checked_upto, end);
          continue;
        }
        removed_any = true;
        WindowRow& y = *list[yi];
        if (y.stats.maf * kLdMafMargin > x.stats.maf) {
          mark_row_removed(x);
          views[xi] = nullptr;
        } else {
          mark_row_removed(y);
          views[yi] = nullptr;
          uint64_t next = end;
          for (size_t zi = yi + 1; zi < list.size(); ++zi)
            if (!list[zi]->removed) {
              next = list[zi]->chrom_index;
              break;
            }
          x.checked_upto = std::max(x.checked_upto, next);
        }
      }
      if (!removed_any) return;
      // The next sweep's rows: the same, less the ones removed (nothing else
      // changes during a pass).
      size_t kept = 0;
      for (size_t k = 0; k < list.size(); ++k)
        if (!list[k]->removed) {
          list[kept] = list[k];
          index[kept] = index[k];
          views[kept] = views[k];
          ++kept;
        }
      list.resize(kept);
      index.resize(kept);
      views.resize(kept);
    }
  }

  LdPruneWindow w_;
  std::vector<std::unique_ptr<WindowRow>> slots_;
  uint64_t step_;
  std::vector<uint64_t> tail_mask_;
  // The length of the rows' hi and lo planes, padded to whole blocks of 4
  // words for the sparse pair test (bench/cpp/ld_kernels.cpp: no
  // word-by-word tail).
  uint64_t sparse_words_ = ld_padded_words(tail_mask_.size());
  LdLinkTest linked_;
  std::vector<std::unique_ptr<WindowRow>> spare_;
  std::vector<WindowRow*> pass_rows_;  // window_pass's lists, kept between passes
  std::vector<uint64_t> pass_index_;
  std::vector<const LdPruneRow*> pass_views_;
  uint64_t next_write_ = 0;
  uint64_t kept_ = 0;
  uint64_t unsynced_ = 0;  // bytes handed to the output since the last start of its disk writes
};

}  // namespace

Result<std::pair<uint64_t, uint64_t>> stream_prune_plink(const std::string& src_prefix, const std::string& out_prefix,
                                                         const LdPruneWindow& window, ProgressSink& progress,
                                                         uint64_t progress_every, const BimSummary* known_summary) {
  QV_TRY(check_ld_prune_window(window));
  Result<BimSummary> read = known_summary ? Result<BimSummary>(BimSummary{}) : read_bim_summary(src_prefix);
  if (!read.ok()) return read.take_error();
  const BimSummary* summary = known_summary ? known_summary : &*read;
  if (window.window_bp && !summary->positions_nondecreasing)
    return err("streaming packed prune requires BIM positions to be nondecreasing within each chromosome");
  auto ids = read_fam_sample_ids(src_prefix);
  if (!ids.ok()) return ids.take_error();
  const uint64_t n_samples = ids->size();
  const uint64_t n_rows = summary->n_rows;
  if (n_rows == 0 || n_samples == 0) return err("empty PLINK input (no samples or no SNPs)");
  QV_TRY(check_output_not_source(src_prefix, out_prefix));
  auto out = PlinkOutputSet::prepare(out_prefix, OutputFolder::CreateMissing);
  if (!out.ok()) return out.take_error();

  const std::string bed_path = src_prefix + ".bed";
  auto fd = open_read_only(bed_path);
  if (!fd.ok()) return err(fmt::format("{}: {}", bed_path, fd.error().msg));
  FileHandle bed_guard(fd.value());
  BedSequentialReader bed(fd.value(), size_t{8} << 20);
  uint8_t magic[3];
  if (auto s = bed.read(magic, 3); !s.ok()) return err(fmt::format("{}: {}", bed_path, s.error().msg));
  if (magic[0] != kBedMagic[0] || magic[1] != kBedMagic[1] || magic[2] != kBedMagic[2])
    return err(fmt::format("{}: unsupported BED header (expect SNP-major 0x6C 0x1B 0x01)", bed_path));
  auto bim = BimLines::open(src_prefix + ".bim");
  if (!bim.ok()) return bim.take_error();
  QV_TRY(out->open_bed_bim());

  const uint64_t bps = bed_bytes_per_snp(n_samples);
  const uint64_t step = std::max<uint64_t>(window.step_variants, 1);
  const uint64_t interval = progress_every > 0 ? progress_every : std::max(step, n_rows / 200);
  (void)packed_byte_lut();
  if (progress.has_callback()) QV_TRY(progress.point(0, n_rows));

  StreamPrune prune(window, n_samples, n_rows);
  const uint64_t sparse_words = prune.sparse_words();
  std::unordered_map<std::string, ChromWindow> windows;
  ChromWindow* cur = nullptr;  // the window of cur_chrom
  std::string cur_chrom;
  std::optional<uint64_t> cur_last;  // its last row
  uint64_t last_point = 0;
  for (uint64_t i = 0; i < n_rows; ++i) {
    auto line = bim->next();
    if (!line.ok()) return line.take_error();
    if (!line.value()) return err(fmt::format("{}: unexpected EOF at variant row {}", bim->path(), i + 1));
    std::string_view text = *line.value();
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    auto parsed = parse_bim_row(text, i + 1, bim->path());
    if (!parsed.ok()) return parsed.take_error();

    auto row = prune.take_row();
    row->bim_text.assign(text);
    row->pos = parsed->pos;
    row->packed.resize(bps);
    if (auto s = bed.read(row->packed.data(), bps); !s.ok())
      return err(fmt::format("{}: row {}: {}", bed_path, i + 1, s.error().msg));
    row->packed.back() &= bed_last_byte_mask(n_samples);  // written as read, spare codes cleared
    // hi and lo padded with zero words to a multiple of 4: the sparse pair
    // test reads whole blocks of 4.
    const RowCodeCounts codes = build_ld_prune_row_planes(row->packed.data(), bps, n_samples, sparse_words,
                                                          row->planes);
    row->stats = ld_row_stats_of_counts(codes, n_samples, n_samples);
    row->missing_at.resize(codes.missing);
    if (codes.missing > 0)
      ld_missing_positions(row->planes.missing.data(), row->planes.missing.size(), row->missing_at.data());
    const uint64_t sum = codes.het + 2 * codes.hom_alt, sumsq = codes.het + 4 * codes.hom_alt;
    row->view = {&row->stats, row->planes.missing.data(), row->missing_at.size(), false,
                 {row->planes.hi.data(), row->planes.lo.data(), row->packed.data(), row->missing_at,
                  row->stats.called, sum, sumsq}};
    ld_prune_row_finish(row->view);

    // Rows of one chromosome mostly follow each other: its window and last
    // row are looked up again only when the text changes.
    if (!cur || parsed->chrom != cur_chrom) {
      cur_chrom.assign(parsed->chrom);
      cur = &windows.try_emplace(cur_chrom).first->second;
      const auto last_it = summary->last_row_by_chrom.find(cur_chrom);
      cur_last = std::nullopt;
      if (last_it != summary->last_row_by_chrom.end()) cur_last = last_it->second;
    }
    ChromWindow& cw = *cur;
    row->chrom_index = cw.rows_seen++;
    row->checked_upto = row->chrom_index + 1;
    cw.positions.push_back(row->pos);
    const bool last = cur_last == i;
    prune.add_row(i, std::move(row), cw, last);
    if (last) {
      windows.erase(cur_chrom);
      cur = nullptr;
    }
    QV_TRY(prune.flush(i + 1, *out));

    const uint64_t done = i + 1;
    if (done == n_rows || done >= sat_add_u64(last_point, interval)) {
      QV_TRY(progress.point(done, n_rows));
      last_point = done;
    }
  }

  auto extra = bed.has_more();
  if (!extra.ok()) return err(fmt::format("{}: {}", bed_path, extra.error().msg));
  if (extra.value())
    return err(fmt::format("{}: payload size mismatch, found extra bytes after {} SNP rows", bed_path, n_rows));
  auto more = bim->next();
  if (!more.ok()) return more.take_error();
  if (more.value()) return err(fmt::format("{}: contains more rows than expected ({})", bim->path(), n_rows));
  for (auto& [chrom, cw] : windows) prune.finalise_all(cw.open_rows);
  QV_TRY(prune.flush(n_rows, *out));
  if (auto s = out->bed().flush(); !s.ok()) return out->bed_error(s.error());
  if (auto s = out->bim().flush(); !s.ok()) return err(fmt::format("{}: {}", out->bim_path(), s.error().msg));
  QV_TRY(out->copy_fam(src_prefix + ".fam"));
  QV_TRY(out->commit());
  return std::pair{prune.kept(), n_rows};
}

}  // namespace qv
