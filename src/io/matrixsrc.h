// Dense SNP-major genotype matrices (one row per site, one column per sample):
// delimited text (converted once into a float32 NPY cache beside it), float32
// NPY and the bit-packed "QVBIN001" file, with their sample-ID sidecar and
// their sites (site table, PLINK .bim, cached .bim or placeholders). Every
// value handed out is a dosage in [0, 2] or missing (negative): a text
// matrix is checked once, when it is converted; the rows of a user's NPY
// each time they are read.
//
// Cache files carry a leading "~" on the matrix's file name (~geno.npy and
// ~geno.bim for geno.txt; a read with a delimiter has its own NPY cache,
// ~geno.split-U+002C.npy for a comma). Only those files are ever removed or
// rewritten; they are written under unique temporary names and renamed into
// place, and a read maps the cache file it opened and checked (never the
// name again), so processes opening the same matrix at once never see a
// half-written cache nor fail because another one replaced or removed it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io/bedsource.h"
#include "io/gfcore.h"
#include "io/mapped_file.h"
#include "math/dosage_row.h"
#include "stats/common.h"

namespace qv {

struct MatrixInputPaths {
  std::string prefix;          // base prefix S
  std::string npy_path;        // the NPY input, or T.npy (cache of a text matrix)
  std::string id_path;         // sample-ID sidecar found, or S.id
  std::string cache_bim_path;  // T.bim
  std::optional<std::string> text_path, bin_path, site_path, bim_path;
};

class MatrixSource final : public GenotypeSource {
 public:
  GenotypeSourceKind kind() const override { return GenotypeSourceKind::Matrix; }
  const std::vector<std::string>& sample_ids() const override { return ids; }
  const SiteQcThresholds& qc() const override { return qc_; }
  // Row `cursor`, then the cursor advances; false once it reaches n_rows. A
  // value that is no dosage throws matrix_source_row's error as
  // SourceReadError (the cursor stays on its row).
  bool next_row(GenotypeRow& row) override;

  std::string prefix;
  std::string matrix_path;
  std::string id_path;  // the sample-ID sidecar
  // Every file the source was made from: the matrix (and the text it caches),
  // its sample-ID sidecar and its site files.
  std::vector<std::string> files;
  // Sample IDs in sidecar order, one per column. An ID may repeat: the
  // samples are then told apart by position alone, and an ID selects a
  // sample only when no other sample has it (resolve_sample_selection).
  std::vector<std::string> ids;
  std::vector<SiteInfo> sites;
  MappedFile map;  // checked by the readers before each chunk of rows
  size_t data_offset = 0;
  size_t n_samples = 0;
  size_t n_rows = 0;
  size_t row_bytes = 0;
  size_t cursor = 0;
  bool is_bin = false;
  // A user's NPY: each row read has its values checked (a text cache was
  // checked when it was written).
  bool check_values = false;

 private:
  SiteQcThresholds qc_;
};

// Opens a matrix by path or prefix; `delimiter` is the user's text (text
// matrices only, checked for every kind).
Result<MatrixSource> open_matrix_source(const std::string& path, const std::optional<std::string>& delimiter);

// Row i with a copy of its site; false when i is not below n_rows or the row
// does not lie inside the map. The map is not checked here (the caller checks
// it per chunk of rows). Safe from several threads at once.
// With check_values, NaN is read as missing (kMissingDosage) and a value that
// is no dosage (is_no_dosage) is refused: "{path}: row {i}: value {v} of
// sample {id} (column {k}) is no dosage: {kNoDosageTail}", row and column
// counted from 0 as NumPy indexes the array.
Result<bool> matrix_source_row(const MatrixSource& src, size_t i, GenotypeRow& row);

// The map's check for readers that keep what a cut file still holds: rows
// [0, rows) are whole in the file (all n_rows unless it was cut after it was
// mapped), and `cut` is the check's error when the file cuts the map short
// ("{path}: file was truncated after it was opened: {} bytes, {} needed").
// Error: the system's text when the file's size cannot be read.
struct HeldMatrixRows {
  size_t rows = 0;
  std::optional<Error> cut;
};
Result<HeldMatrixRows> matrix_source_held_rows(const MatrixSource& src);

// The end of the messages that refuse such a value, in text or NPY.
inline constexpr std::string_view kNoDosageTail =
    "dosages lie in [0, 2]; a missing value is negative, NaN, NA, NULL, - or .";

// The NPY cache of a text matrix, mapped from the one descriptor the read
// opened (an existing cache it checked, or the file it just wrote): it is
// never opened again by name, so another process replacing or removing the
// cache meanwhile cannot change what this read sees.
struct TextMatrixCache {
  MappedFile map;
  uint64_t rows = 0, cols = 0, data_offset = 0;
};

// The cache at `npy_path`, reused when it is not older than the text and its
// header notes this read's split and the value check (text_cache_note; a
// cache without that note, an earlier version's, is rebuilt); otherwise the
// text is converted into a new file renamed onto `npy_path`. A cache that
// vanishes before it is opened counts as absent.
// Values: NA, NAN, NULL, -, . (any case) and NaN of any spelling (nan,
// -nan, nan(0x1)) are missing (-9); negative numbers are kept (missing); a
// value that is no dosage (is_no_dosage) is refused, "{path}:{line}: value
// '{text}' of sample {id} (column {k}) is no dosage: {kNoDosageTail}"; a
// field that is empty or no number, "invalid float at {path}:{line} ->
// {field}: value of sample {id} (column {k}) is empty" (or "is no number"),
// the field as split; lines and columns counted from 1. A failure to create
// or write the cache names it: "{npy_path}: {text}".
Result<TextMatrixCache> convert_text_matrix_to_npy_cache(const std::string& text_path, const std::string& npy_path,
                                                        std::optional<char32_t> delimiter,
                                                        std::span<const std::string> sample_ids);
// The note a text cache's NPY header carries: how the text was split and
// that its values were checked, e.g. "text split: U+002C; dosages checked".
std::string text_cache_note(std::optional<char32_t> delimiter);
// The note (npy_header_note) says the values were checked: a text cache
// this module wrote, whose rows are read as stored.
bool note_says_dosages_checked(std::string_view note);
// The cache name of a read that splits as `delimiter` says: `npy_path` for
// the default split, else "{npy_path without .npy}.split-ws.npy" for a
// white-space delimiter and ".split-U+002C.npy" (the character's code) for
// any other, so that reads of one matrix with other delimiters never replace
// each other's cache.
std::string text_cache_path_for_split(const std::string& npy_path, std::optional<char32_t> delimiter);
Result<std::vector<SiteInfo>> load_matrix_sites(const MatrixInputPaths& paths, uint64_t n_rows);
// Error: "{path}: {text}".
Status write_bim_cache(const std::string& path, const std::vector<SiteInfo>& sites);

struct BinShape {
  uint64_t rows = 0;
  uint64_t samples = 0;
  uint64_t data_offset = 32;
};
Result<BinShape> probe_bin_matrix(std::span<const uint8_t> file);

// The path names an existing file or directory (symbolic links followed).
bool path_exists(const std::string& path);

// Path helpers (text paths; the final component is the text after the last '/').
std::string strip_tilde_prefix(const std::string& path);
std::string tilde_sibling_path(const std::string& path);
std::optional<std::string> find_text_matrix(const std::string& base);
std::optional<std::string> find_bin_matrix(const std::string& base);
std::optional<std::string> find_sample_id_sidecar(const std::string& base);
std::optional<std::string> find_site_sidecar(const std::string& base);
std::optional<std::string> find_bim_sidecar(const std::string& base);

// The delimiter argument: none (absent or empty); one character (a tab, a
// blank or another white-space character included); else, after trimming
// white space, "\t" written as backslash-t or one character; a text of
// several white-space characters is a white-space split (tab). Error:
// "delimiter must be a single character or "\\t", got: {}".
Result<std::optional<char32_t>> parse_matrix_delimiter(const std::optional<std::string>& text);

}  // namespace qv
