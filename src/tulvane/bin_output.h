// A "QVBIN001" file and its sidecars written as one output: every file of the
// set is written under its own name inside a private folder made beside the
// destination, and moved into the destination folder only when the whole set
// is complete (the sidecars first, the BIN file last). A failure, or dropping
// the stage before commit(), removes the folder with what it holds, so no
// half-written file reads as a matrix and an earlier output stays as it was.
#pragma once

#include <string>

#include "stats/common.h"

namespace qv {

class BinOutputStage {
 public:
  // Creates the destination's missing parent folders when make_parents
  // ("create parent dir {}: {}"), then the private folder beside
  // out_bin_path (error: the system's text alone).
  static Result<BinOutputStage> create(const std::string& out_bin_path, bool make_parents);
  BinOutputStage() = default;
  BinOutputStage(BinOutputStage&& o) noexcept;
  BinOutputStage& operator=(BinOutputStage&& o) noexcept;
  BinOutputStage(const BinOutputStage&) = delete;
  BinOutputStage& operator=(const BinOutputStage&) = delete;
  ~BinOutputStage() { discard(); }

  // The BIN path inside the stage; sidecars derived from it land there too.
  const std::string& staged_bin_path() const { return staged_bin_; }
  // Moves every staged file into the destination folder, the BIN file last,
  // and removes the folder. Error: "rename {} -> {}: {}".
  Status commit();
  // `msg` with the staged folder's paths named by their destination.
  std::string unstage(std::string msg) const;
  // Removes the folder and its files; idempotent.
  void discard();

 private:
  std::string dir_;         // the private folder
  std::string dest_dir_;    // where the files go ("" for the working folder)
  std::string bin_name_;    // last component of out_bin_path
  std::string staged_bin_;  // dir_ + "/" + bin_name_
};

}  // namespace qv
