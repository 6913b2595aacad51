/*
 * Implements the stage with a folder made by mkdtemp next to the destination, so staged files and
 * their targets share a file system and commit can move each with rename. Moves hand the folder
 * over and leave the source empty, so at most one stage ever removes it. discard is the single
 * cleanup path, used by the destructor, by move assignment and by a successful commit.
 */
#include "tulvane/bin_output.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <system_error>
#include <utility>
#include <vector>

#include "io/textio.h"

namespace qv {

namespace fs = std::filesystem;

Result<BinOutputStage> BinOutputStage::create(const std::string& out_bin_path, bool make_parents) {
  const fs::path out(out_bin_path);
  const fs::path parent = out.parent_path();
  if (make_parents && !parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return err(fmt::format("create parent dir {}: {}", parent.string(), os_error_text(ec.value())));
  }
  std::error_code dir_ec;
  // A path ending in a separator has no filename, and an existing directory at the destination
  // would make the final rename of the BIN file fail; both report EISDIR before any folder is
  // made.
  if (!out.has_filename() || fs::is_directory(out, dir_ec)) return err(os_error_text(EISDIR));
  BinOutputStage s;
  s.bin_name_ = out.filename().string();
  s.dest_dir_ = parent.string();
  // For out/a.bin the template is out/.a.bin.part-XXXXXX, and mkdtemp replaces the six X's; the
  // leading dot hides the folder in listings.
  std::string tmpl = (parent.empty() ? std::string() : parent.string() + "/") + "." + s.bin_name_ + ".part-XXXXXX";
  // mkdtemp writes into its argument, so it needs a mutable, NUL-terminated buffer rather than the
  // string's own storage.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return err(os_error_text(errno));
  s.dir_ = buf.data();
  s.staged_bin_ = s.dir_ + "/" + s.bin_name_;
  return s;
}

// The source is left with an empty dir_, so its destructor's discard does nothing.
BinOutputStage::BinOutputStage(BinOutputStage&& o) noexcept
    : dir_(std::exchange(o.dir_, {})),
      dest_dir_(std::move(o.dest_dir_)),
      bin_name_(std::move(o.bin_name_)),
      staged_bin_(std::move(o.staged_bin_)) {}

BinOutputStage& BinOutputStage::operator=(BinOutputStage&& o) noexcept {
  if (this != &o) {
    // This stage's own folder is removed first, so it is not left behind when the other's folder
    // replaces it.
    discard();
    dir_ = std::exchange(o.dir_, {});
    dest_dir_ = std::move(o.dest_dir_);
    bin_name_ = std::move(o.bin_name_);
    staged_bin_ = std::move(o.staged_bin_);
  }
  return *this;
}

void BinOutputStage::discard() {
  if (dir_.empty()) return;
  std::error_code ec;
  fs::remove_all(dir_, ec);
  dir_.clear();
}

std::string BinOutputStage::unstage(std::string msg) const {
  if (dir_.empty()) return msg;
  const std::string from = dir_ + "/";
  const std::string to = dest_dir_.empty() ? std::string() : dest_dir_ + "/";
  // The search resumes after the inserted text, so a replacement is never matched again; with no
  // destination folder the prefix is simply dropped, e.g. "read .a.bin.part-Q1/a.bin.site" becomes
  // "read a.bin.site".
  for (size_t p = msg.find(from); p != std::string::npos; p = msg.find(from, p + to.size()))
    msg.replace(p, from.size(), to);
  return msg;
}

Status BinOutputStage::commit() {
  std::vector<std::string> names;
  std::error_code ec;
  // An iteration error ends the loop and is reported below; the BIN file is left out here so it
  // can be appended last.
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string() != bin_name_) names.push_back(it->path().filename().string());
  if (ec) return err(fmt::format("read {}: {}", dir_, os_error_text(ec.value())));
  names.push_back(bin_name_);  // the matrix appears last, once its sidecars are in place
  for (const auto& name : names) {
    const std::string from = dir_ + "/" + name;
    const std::string to = dest_dir_.empty() ? name : dest_dir_ + "/" + name;
    // On a failure the loop stops: files already renamed stay at the destination, and the rest
    // stay staged until discard removes them.
    if (::rename(from.c_str(), to.c_str()) != 0)
      return err(fmt::format("rename {} -> {}: {}", from, to, os_error_text(errno)));
  }
  // Only the emptied folder is left to remove; clearing dir_ also turns later unstage and discard
  // calls into no-ops.
  discard();
  return ok_status();
}

}  // namespace qv
