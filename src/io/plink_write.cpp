/*
 * Writes PLINK output files through BufferedFile. BufferedFile is a descriptor-backed writer whose
 * buffer grows on demand up to a capacity, sends oversized writes straight to the file and keeps
 * its first error. The BIM, FAM and BED-row helpers each format records into such a writer.
 * PlinkOutputSet forms the three paths, checks that they are distinct and opens each file through
 * its AtomicOutputSet. The caller writes the .fam and, after open_bed_bim, the .bed and .bim, and
 * calls commit() last, which closes the two large writers before committing the set.
 */
#include "io/plink_write.h"

#include "io/bedsource.h"
#include "io/textio.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {

// A path without a folder part, such as "out.bed", has an empty parent and needs nothing;
// create_directories also succeeds when the folder already exists.
Status create_parent_dirs(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.empty()) return ok_status();
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return err(os_error_text(ec.value()));
  return ok_status();
}

// ---------------------------------------------------------------------------
// BufferedFile.

BufferedFile::BufferedFile(BufferedFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), owns_fd_(o.owns_fd_), buf_(std::move(o.buf_)), cap_(o.cap_),
      used_(std::exchange(o.used_, 0)), in_file_(o.in_file_), failure_(o.failure_) {}

BufferedFile& BufferedFile::operator=(BufferedFile&& o) noexcept {
  if (this != &o) {
    // A descriptor this object owns is closed before the other's is taken; the other is left with
    // fd -1 and nothing buffered, so its destructor neither flushes nor closes.
    if (fd_ >= 0 && owns_fd_) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    owns_fd_ = o.owns_fd_;
    buf_ = std::move(o.buf_);
    cap_ = o.cap_;
    used_ = std::exchange(o.used_, 0);
    in_file_ = o.in_file_;
    failure_ = o.failure_;
  }
  return *this;
}

// Flush errors are dropped here; callers that need them call close() first, after which fd_ is -1
// and this does nothing.
BufferedFile::~BufferedFile() {
  if (fd_ >= 0) {
    (void)flush();
    if (owns_fd_) ::close(fd_);
  }
}

Result<BufferedFile> BufferedFile::create(const std::string& path, size_t buffer_bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return err(os_error_text(errno));
  BufferedFile f;
  f.fd_ = fd;
  // A zero buffer_bytes becomes 1, so any write longer than one byte bypasses the buffer.
  f.cap_ = std::max<size_t>(buffer_bytes, 1);
  return f;
}

BufferedFile BufferedFile::over(int fd, size_t buffer_bytes) {
  BufferedFile f;
  f.fd_ = fd;
  f.owns_fd_ = false;
  f.cap_ = std::max<size_t>(buffer_bytes, 1);
  return f;
}

Status BufferedFile::write_all(const char* p, size_t len) {
  const std::string_view part(p, len);
  size_t written = 0;
  // writev_full reports how many bytes went out before any failure, and those count toward
  // bytes_in_file even when the write fails.
  Status s = failure_.keep(writev_full(fd_, std::span<const std::string_view>(&part, 1), &written));
  in_file_ += written;
  if (!s.ok()) used_ = cap_;
  return s;
}

Status BufferedFile::write(const void* data, size_t len) {
  if (len == 0) return ok_status();
  const char* p = static_cast<const char*>(data);
  // Not enough room: the buffered bytes are flushed, then a write at least as large as the
  // capacity goes straight to the file. Example with cap 8 and 5 bytes used: a 4-byte write
  // flushes the 5 and buffers the 4; a 9-byte write flushes and writes all 9 directly.
  if (len > cap_ - used_) {
    QV_TRY(flush());
    if (len >= cap_) return write_all(p, len);
  }
  if (used_ + len > buf_.size()) {
    // Doubled from 4 KiB as lines arrive, never past the capacity.
    constexpr size_t kFirstBytes = size_t{4} << 10;
    buf_.resize(std::min(cap_, std::max({used_ + len, 2 * buf_.size(), kFirstBytes})));
  }
  std::memcpy(buf_.data() + used_, p, len);
  used_ += len;
  return ok_status();
}

Status BufferedFile::flush() {
  if (failure_.failed()) return failure_.status();
  if (used_ == 0) return ok_status();
  // used_ is reset before the write; on failure write_all sets it to cap_, so later writes take
  // the flush path and get the kept error.
  const size_t n = std::exchange(used_, 0);
  return write_all(buf_.data(), n);
}

Status BufferedFile::close() {
  if (fd_ < 0) return ok_status();
  Status s = flush();
  // fd_ becomes -1 even when flushing failed, so a second close() returns ok; for a writer made by
  // over() the descriptor stays open. A close failure is reported only when the flush succeeded,
  // so the first error wins.
  const int fd = std::exchange(fd_, -1);
  if (owns_fd_ && ::close(fd) != 0 && s.ok()) return failure_.keep(os_error(errno));
  return s;
}

// ---------------------------------------------------------------------------
// BED rows, BIM and FAM.

Status write_bim_line(BufferedFile& writer, const SiteInfo& site, bool flip) {
  fmt::memory_buffer line;
  const std::string& a1 = flip ? site.alt_allele : site.ref_allele;
  const std::string& a2 = flip ? site.ref_allele : site.alt_allele;
  fmt::format_to(std::back_inserter(line), "{}\t{}_{}\t0\t{}\t{}\t{}\n", site.chrom, site.chrom,
                 site.pos, site.pos, a1, a2);
  return writer.write(line.data(), line.size());
}

std::string format_fam_phenotype(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", v);  // shortest text that reads back the same value
  const size_t e = s.find('e');
  if (e == std::string::npos) return s;
  // Example: "1.5e-07" gives mantissa "1.5", exp -7, digits "15" and point -6, hence "0." + six
  // zeros + "15" = "0.00000015"; "1e+20" gives point 21 and "1" followed by twenty zeros.
  const int exp = std::stoi(s.substr(e + 1));
  std::string mant = s.substr(0, e);
  std::string sign;
  if (!mant.empty() && mant[0] == '-') {
    sign = "-";
    mant.erase(0, 1);
  }
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  const int point = 1 + exp;  // digits before the decimal point
  std::string out;
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return sign + out;
}

Status write_fam_lines(BufferedFile& writer, std::span<const std::string> ids,
                       const std::optional<std::vector<double>>& phenotype, std::string_view family_id) {
  fmt::memory_buffer line;
  for (size_t i = 0; i < ids.size(); ++i) {
    line.clear();
    // A present phenotype must hold at least ids.size() values; it is indexed without a check.
    const std::string pheno = phenotype ? format_fam_phenotype((*phenotype)[i]) : std::string("-9");
    fmt::format_to(std::back_inserter(line), "{}\t{}\t0\t0\t1\t{}\n",
                   family_id.empty() ? std::string_view(ids[i]) : family_id, ids[i], pheno);
    QV_TRY(writer.write(line.data(), line.size()));
  }
  return ok_status();
}

Status write_fam_file(const std::string& path, std::span<const std::string> ids,
                      const std::optional<std::vector<double>>& phenotype, std::string_view family_id) {
  // Only the message survives, prefixed with the path; PlinkOutputSet::write_fam keeps the error
  // kind as well.
  auto fail = [&](const Error& e) { return err(fmt::format("{}: {}", path, e.msg)); };
  auto f = BufferedFile::create(path, 8192);
  if (!f.ok()) return fail(f.error());
  if (Status s = write_fam_lines(f.value(), ids, phenotype, family_id); !s) return fail(s.error());
  if (Status s = f->close(); !s) return fail(s.error());
  return ok_status();
}

Status write_bed_row(BufferedFile& bed, std::span<const uint8_t> row, uint64_t n_samples) {
  // Example: 5 samples give mask 0x03, so the last byte keeps the first sample's two bits and the
  // three spare codes become 00; a row with a multiple of 4 samples, or an empty row, is written
  // unchanged.
  const uint8_t mask = bed_last_byte_mask(n_samples);
  if (mask == 0xFF || row.empty()) return bed.write(row.data(), row.size());
  const uint8_t last = row.back() & mask;
  QV_TRY(bed.write(row.data(), row.size() - 1));
  return bed.write(&last, 1);
}

// ---------------------------------------------------------------------------
// Output sets.

Status check_output_not_source(const std::string& src_prefix, const std::string& out_prefix) {
  const std::string refusal = fmt::format("out_prefix names the source PLINK set: {}", out_prefix);
  // The same prefix string is refused first; otherwise each of the three outputs is tested against
  // all three source paths.
  if (src_prefix == out_prefix) return err(refusal);
  const std::string sources[] = {src_prefix + ".bed", src_prefix + ".bim", src_prefix + ".fam"};
  for (const char* ext : {".bed", ".bim", ".fam"})
    if (is_same_file_as_any(out_prefix + ext, sources)) return err(refusal);
  return ok_status();
}

Status check_plink_outputs_distinct(const std::string& out_prefix) {
  const std::string paths[] = {out_prefix + ".bed", out_prefix + ".bim", out_prefix + ".fam"};
  return check_outputs_distinct(paths);
}

Result<PlinkOutputSet> PlinkOutputSet::prepare(const std::string& out_prefix, OutputFolder folder) {
  PlinkOutputSet s;
  // The .bed's parent folder is also that of the .bim and .fam, since all three share the prefix.
  s.bed_ = out_prefix + ".bed";
  s.bim_ = out_prefix + ".bim";
  s.fam_ = out_prefix + ".fam";
  QV_TRY(check_plink_outputs_distinct(out_prefix));
  if (folder == OutputFolder::CreateMissing) QV_TRY(create_parent_dirs(s.bed_));
  return s;
}

Status PlinkOutputSet::write_fam(std::span<const std::string> ids,
                                 const std::optional<std::vector<double>>& phenotype, std::string_view family_id) {
  auto fail = [&](const Error& e) { return err(e.kind, fmt::format("{}: {}", fam_, e.msg)); };
  // The writer over the descriptor of files_ only flushes at close, leaving the descriptor with
  // files_.
  auto fam = files_.add(fam_);
  if (!fam.ok()) return fail(fam.error());
  BufferedFile w = BufferedFile::over(fam.value()->fd(), 8192);
  if (Status s = write_fam_lines(w, ids, phenotype, family_id); !s) return fail(s.error());
  if (Status s = w.close(); !s) return fail(s.error());
  return ok_status();
}

Status PlinkOutputSet::copy_fam(const std::string& src_fam) {
  auto fail = [&](const std::string& text) { return err(fmt::format("{} -> {}: {}", src_fam, fam_, text)); };
  auto in = open_read_only(src_fam);
  if (!in.ok()) return fail(in.error().msg);
  FileHandle in_guard(in.value());
  auto fam = files_.add(fam_);
  if (!fam.ok()) return fail(fam.error().msg);
  // A zero buffer gives capacity 1, so each 64 KiB chunk read goes straight to the file without
  // being copied; a read of 0 bytes ends the loop.
  BufferedFile out = BufferedFile::over(fam.value()->fd(), 0);
  std::vector<char> buf(size_t{1} << 16);
  for (;;) {
    auto got = read_full(in.value(), buf.data(), buf.size());
    if (!got.ok()) return fail(got.error().msg);
    if (got.value() == 0) break;
    if (auto s = out.write(buf.data(), got.value()); !s.ok()) return fail(s.error().msg);
  }
  if (auto s = out.close(); !s.ok()) return fail(s.error().msg);
  return ok_status();
}

Status PlinkOutputSet::open_bed_bim() {
  auto bed = files_.add(bed_);
  if (!bed.ok()) return err(fmt::format("{}: {}", bed_, bed.error().msg));
  // The magic bytes go through the buffer and reach the file at the first flush, at the latest at
  // commit.
  bed_file_ = BufferedFile::over(bed.value()->fd(), size_t{8} << 20);
  QV_TRY(bed_file_.write(kBedMagic, 3));
  auto bim = files_.add(bim_);
  if (!bim.ok()) return err(fmt::format("{}: {}", bim_, bim.error().msg));
  bim_file_ = BufferedFile::over(bim.value()->fd(), size_t{4} << 20);
  return ok_status();
}

Error PlinkOutputSet::bed_error(const Error& e) const { return err(fmt::format("{}: {}", bed_, e.msg)); }

Status PlinkOutputSet::commit() {
  // Both writers must be closed before files_.commit so their buffered bytes are in the files; a
  // failing .bed close stops before the commit.
  if (auto s = bed_file_.close(); !s.ok()) return bed_error(s.error());
  if (auto s = bim_file_.close(); !s.ok()) return err(fmt::format("{}: {}", bim_, s.error().msg));
  return files_.commit();
}

}  // namespace qv
