// Glue functions of every Python function, one header for the registration
// table. Each family's glue lives in src/py/<family>.cpp and calls its kernel.
#pragma once

#include "binding.h"
#include "io/gfcore.h"
#include "stats/lmm_scan.h"
#include "tulvane/scan.h"

namespace qv::py {

// Bit-word kernels (py/bitwise.cpp).
uint64_t popcount(Arr<uint64_t, 1> words);
// Returns a Result where popcount returns a bare count, so this pairing of two word arrays can be
// refused with an error instead of giving a value.
Result<uint64_t> and_popcount(Arr<uint64_t, 1> lhs, Arr<uint64_t, 1> rhs);
// dst is the only writable argument; it is changed in place using rhs, and only a Status comes
// back.
Status bitand_assign(ArrMut<uint64_t, 1> dst, Arr<uint64_t, 1> rhs);
// Uses the same calling pattern as bitand_assign: dst is changed in place, src is only read, and a
// Status is the only result.
Status bitor_into(ArrMut<uint64_t, 1> dst, Arr<uint64_t, 1> src);
// Works in place on words and takes the count of valid bits as its own argument, because the word
// array's length does not carry it.
Status bitnot_masked(ArrMut<uint64_t, 1> words, uint64_t n_valid_bits);

// Packed 0/1 feature scores (py/score.cpp).
using ScorePair = std::tuple<OwnedArray<double>, OwnedArray<double>>;
// In each of these four scores n_samples may be omitted, and each score yields one double for one
// bit-vector feature.
Result<double> score_binary_ba(Arr<uint8_t, 1> y, Arr<uint64_t, 1> bits, std::optional<uint64_t> n_samples);
Result<double> score_binary_mcc(Arr<uint8_t, 1> y, Arr<uint64_t, 1> bits, std::optional<uint64_t> n_samples);
Result<double> score_cont_mean_diff(Arr<double, 1> y, Arr<uint64_t, 1> bits, std::optional<uint64_t> n_samples);
Result<double> score_cont_corr(Arr<double, 1> y, Arr<uint64_t, 1> bits, std::optional<uint64_t> n_samples);
// The batch forms take a 2-D bits array and return both of their named scores at once, as the
// ScorePair of owned arrays.
Result<ScorePair> score_binary_ba_mcc_batch(Arr<uint8_t, 1> y, Arr<uint64_t, 2> bits,
                                            std::optional<uint64_t> n_samples);
Result<ScorePair> score_cont_mean_diff_corr_batch(Arr<double, 1> y, Arr<uint64_t, 2> bits,
                                                  std::optional<uint64_t> n_samples);

// AND-rule beam search on "QVBIN001" files (py/beam.cpp): (rows, best score).
using BeamPick = std::tuple<std::vector<uint64_t>, double>;
// The beam searches read genotypes from a file at bin_path rather than from arrays; only the
// phenotype comes in as an array.
Result<BeamPick> beam_search_and_binary_mcc_bin(Path bin_path, Arr<uint8_t, 1> y, uint64_t max_pick,
                                                uint64_t beam_width);
// This differs from the form above only by the snp_indices list, taken by value, that it adds.
Result<BeamPick> beam_search_and_binary_mcc_bin_indices(Path bin_path, Arr<uint8_t, 1> y,
                                                        std::vector<uint64_t> snp_indices, uint64_t max_pick,
                                                        uint64_t beam_width);
Result<BeamPick> beam_search_and_continuous_corr_bin(Path bin_path, Arr<double, 1> y, uint64_t max_pick,
                                                     uint64_t beam_width);
Result<BeamPick> beam_search_and_continuous_corr_bin_indices(Path bin_path, Arr<double, 1> y,
                                                             std::vector<uint64_t> snp_indices, uint64_t max_pick,
                                                             uint64_t beam_width);
// One window's result: (window number, chrom, start, end, candidate rows,
// score, selected rows).
using WindowResultTuple =
    std::tuple<uint64_t, std::string, int32_t, int32_t, uint64_t, double, std::vector<uint64_t>>;
// Takes the window results by value and turns each one into a WindowResultTuple for Python.
std::vector<WindowResultTuple> window_result_tuples(std::vector<WindowScanResult> results);
// Window scans of the beam search: (indices, score, chrom, start, end,
// n_candidates, n_windows, window results).
using BeamWindowScan = std::tuple<std::vector<uint64_t>, double, std::string, int32_t, int32_t, uint64_t, uint64_t,
                                  std::vector<WindowResultTuple>>;
// step may be omitted; the last slot of BeamWindowScan holds the per-window tuples, and
// return_window_results is the caller's switch for them.
Result<BeamWindowScan> beam_scan_windows_binary_mcc_bin(Path bin_path, Arr<uint8_t, 1> y, uint64_t max_pick,
                                                        uint64_t beam_width, uint64_t extension,
                                                        std::optional<uint64_t> step, bool return_window_results);
// The continuous twin of the scan above, with a float64 phenotype and the same window options.
Result<BeamWindowScan> beam_scan_windows_continuous_corr_bin(Path bin_path, Arr<double, 1> y, uint64_t max_pick,
                                                             uint64_t beam_width, uint64_t extension,
                                                             std::optional<uint64_t> step,
                                                             bool return_window_results);
// Dense 0/1 feature scores (py/ml.cpp).
using MlTopK = std::tuple<std::vector<uint64_t>, std::vector<double>>;
// Returns a flat vector of doubles, while the top-k form below returns (indices, scores) as
// MlTopK; both take the same model options as plain values.
Result<std::vector<double>> tulvane_ml_feature_scores(Arr<int8_t, 2> x, Arr<double, 1> y, std::string response,
                                                      std::string method, uint64_t n_estimators, uint64_t max_depth,
                                                      uint64_t min_samples_leaf, bool bootstrap, uint64_t seed,
                                                      double feature_subsample);
Result<MlTopK> tulvane_ml_select_topk(Arr<int8_t, 2> x, Arr<double, 1> y, uint64_t topk, std::string response,
                                      std::string method, uint64_t n_estimators, uint64_t max_depth,
                                      uint64_t min_samples_leaf, bool bootstrap, uint64_t seed,
                                      double feature_subsample);
// Exhaustive best conjunction with negated literals (py/logreg.cpp).
Result<Dict> fit_best_and_not(std::vector<std::vector<uint8_t>> x, std::vector<double> y, std::string response,
                              std::string score, uint64_t max_literals, bool allow_empty,
                              std::optional<std::vector<double>> weights);

// Rule search on "QVBIN001" files (py/tulvane.cpp).
using RuleEvalTuple = std::tuple<double, uint64_t, PyObj>;
// The rule is given as snp_indices into the bin file, and the result is (double, count, Python
// object) as RuleEvalTuple.
Result<RuleEvalTuple> tulvane_eval_rule_bin(Path bin_path, Arr<double, 1> y, std::vector<uint64_t> snp_indices,
                                            std::string response);
// (sites_seen, sites_kept, rows_written, n_samples)
using PrepareTuple = std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>;
// Both sample_ids and sample_indices are optional, and the four counts of PrepareTuple come back
// in the order its comment gives.
Result<PrepareTuple> tulvane_prepare_input_bin(Path input_path, Path out_bin_path, std::string input_kind,
                                               std::string mode, uint64_t threads, double maf, double geno,
                                               bool impute, double het,
                                               std::optional<std::vector<std::string>> sample_ids,
                                               std::optional<std::vector<uint64_t>> sample_indices);
// Writes a new bin file from bin_path, keeping the listed samples; only a Status is returned.
Status tulvane_subset_bin_samples(Path bin_path, Path out_bin_path, std::vector<uint64_t> sample_indices);
// (chrom, start, end) of a region; (group index, rows, score, selected rows).
using RegionTuple = std::tuple<std::string, int32_t, int32_t>;
using GroupScanTuple = std::tuple<uint64_t, uint64_t, double, std::vector<uint64_t>>;
// Each group is a list of (chrom, start, end) regions, and the result holds one GroupScanTuple per
// entry returned.
Result<std::vector<GroupScanTuple>> tulvane_scan_groups_bin(Path bin_path, Arr<double, 1> y_train,
                                                            std::vector<std::vector<RegionTuple>> groups,
                                                            std::string response, uint64_t max_pick,
                                                            uint64_t beam_width, bool enforce_feature_exclusion);
// Takes the same window options as the beam window scans, but names the response as a string and
// returns only the window tuples.
Result<std::vector<WindowResultTuple>> tulvane_scan_windows_bin(Path bin_path, Arr<double, 1> y_train,
                                                              std::string response, uint64_t max_pick,
                                                              uint64_t beam_width, uint64_t extension,
                                                              std::optional<uint64_t> step,
                                                              bool enforce_feature_exclusion);

// Bulk segregant analysis (py/bsa.cpp).
using BsaTuple =
    std::tuple<std::string, std::string, std::vector<std::tuple<std::string, uint64_t, uint64_t>>>;
// The result is two strings and a list of (string, count, count) triples, as BsaTuple declares.
Result<BsaTuple> preprocess_bsa(Path input_path, std::string bulk1, std::string bulk2, Path out_prefix,
                                int64_t min_dp, int64_t min_gq, int64_t total_dp_min, int64_t total_dp_max,
                                double ref_allele_freq, int64_t depth_difference, double window_mb,
                                double step_mb, int32_t ed_power);

// GWAS result tables (py/gwasio.cpp).
Result<PyObj> load_gwas_triplet_fast(Path path, std::vector<std::string> chrom_candidates,
                                     std::vector<std::string> pos_candidates,
                                     std::vector<std::string> p_candidates);

// BLAS/LAPACK back end and eigen-decomposition (py/eigh.cpp).
using EighTuple = std::tuple<OwnedArray<double>, std::optional<OwnedArray<double>>, std::string,
                             std::string, uint64_t, int64_t, int64_t, int64_t, bool, double>;
using EighDebugTuple = std::tuple<std::string, std::string, std::string, uint64_t, int64_t, int64_t,
                                  int64_t, bool, double, double, double>;
// The back-end queries take no arguments and report names as strings.
std::string native_sgemm_backend();
std::string native_eigh_lapack_backend();
// Setting the BLAS thread count returns a bool, while reading it gives a signed int64_t.
bool native_blas_set_num_threads(uint64_t threads);
int64_t native_blas_get_num_threads();
// The debug form takes a size, a seed and a thread count instead of a matrix, and returns the
// EighDebugTuple.
Result<EighDebugTuple> native_eigh_debug_f64(uint64_t n, uint64_t threads, uint64_t seed,
                                             std::optional<std::string> driver, std::string jobz,
                                             bool require_lapack);
// The second array of EighTuple is optional; the driver may be omitted, while jobz and
// require_lapack must always be given.
Result<EighTuple> native_eigh_from_array_f64(Arr<double, 2> a, uint64_t threads,
                                             std::optional<std::string> driver, std::string jobz,
                                             bool require_lapack);
// Reads its matrix from the file at path and returns the same EighTuple as the array form.
Result<EighTuple> native_eigh_from_matrix_file_f64(Path path, uint64_t threads,
                                                   std::optional<std::string> driver,
                                                   std::string jobz, bool require_lapack);
// Takes the same arguments as the array form and returns the same EighTuple.
Result<EighTuple> native_eigh_from_array_f64_inplace(Arr<double, 2> a, uint64_t threads,
                                                     std::optional<std::string> driver,
                                                     std::string jobz, bool require_lapack);

// Multi-trait ranking model (py/top.cpp): the model travels as a dict.
Result<PyObj> top_fit_model(std::vector<std::string> sample_ids, std::vector<std::string> trait_names,
                            Arr<double, 2> y_true_raw, Arr<double, 2> y_pred_oof_raw,
                            std::optional<std::vector<std::string>> selected_models, std::string mode,
                            uint64_t exact_threshold, uint64_t max_iter, double tol, double l2, double damping,
                            uint64_t max_backtracking, double line_search_shrink, double line_search_c1,
                            uint64_t batch_size, uint64_t epochs, double learning_rate, double beta1, double beta2,
                            double eps, bool normalize_weights, uint64_t seed, std::string calibration_mode);
// The model comes back in as a DictArg, the dict that top_fit_model returns as a PyObj.
Result<PyObj> top_rank_to_target_sample(DictArg model, std::vector<std::string> train_sample_ids,
                                        std::vector<std::string> trait_names, Arr<double, 2> y_true_raw,
                                        Arr<double, 2> y_pred_oof_raw, std::vector<std::string> candidate_ids,
                                        Arr<double, 2> y_candidate_pred_raw, std::string target_sample_id);
// The target is given as trait values rather than as a training sample id, so no training data is
// passed.
Result<PyObj> top_rank_to_target_values(DictArg model, std::vector<std::string> trait_names,
                                        std::vector<std::string> candidate_ids,
                                        Arr<double, 2> y_candidate_pred_raw, std::vector<double> target_values);

// Average-information REML (py/aireml.cpp).
using AiRemlNullTuple = std::tuple<double, double, double, double, double, uint64_t, bool>;
using AiRemlMultiTuple = std::tuple<OwnedArray<double>, double, double, uint64_t, bool>;
// The null fit returns five doubles, a count and a flag, as AiRemlNullTuple.
Result<AiRemlNullTuple> ai_reml_null_f64(Arr<double, 1> s, Arr<double, 2> xcov, Arr<double, 1> y_rot,
                                         uint64_t max_iter, double tol, double min_var);
// k_stack is a 3-D array holding a stack of matrices, and the trace options add a probe count and
// a seed.
Result<AiRemlMultiTuple> ai_reml_multi_f64(Arr<double, 3> k_stack, Arr<double, 2> xcov, Arr<double, 1> y,
                                           uint64_t max_iter, double tol, double min_var,
                                           uint64_t trace_probes, uint64_t trace_seed);

// Relationship matrices (py/grm.cpp).
Result<OwnedArray<float>> grm_packed_f32(Arr<uint8_t, 2> packed, uint64_t n_samples, Arr<bool, 1> row_flip,
                                         Arr<float, 1> row_maf, std::optional<Arr<int64_t, 1>> sample_indices,
                                         uint64_t method, uint64_t block_cols, uint64_t threads,
                                         Callback progress_callback, uint64_t progress_every);
// The with_stats forms return an extra array and a double beside the matrix; the f32 and f64
// variants differ in the matrix's element type.
Result<std::tuple<OwnedArray<float>, OwnedArray<double>, double>> grm_packed_f32_with_stats(
    Arr<uint8_t, 2> packed, uint64_t n_samples, Arr<bool, 1> row_flip, Arr<float, 1> row_maf,
    std::optional<Arr<int64_t, 1>> sample_indices, uint64_t method, uint64_t block_cols, uint64_t threads,
    Callback progress_callback, uint64_t progress_every);
Result<std::tuple<OwnedArray<double>, OwnedArray<double>, double>> grm_packed_f64_with_stats(
    Arr<uint8_t, 2> packed, uint64_t n_samples, Arr<bool, 1> row_flip, Arr<float, 1> row_maf,
    std::optional<Arr<int64_t, 1>> sample_indices, uint64_t method, uint64_t block_cols, uint64_t threads,
    Callback progress_callback, uint64_t progress_every);
// The streaming forms read a PLINK prefix, and mmap_window_mb may be omitted.
Result<std::tuple<OwnedArray<float>, uint64_t, uint64_t>> grm_stream_bed_f32(
    Path prefix, uint64_t method, float maf_threshold, float max_missing_rate, uint64_t block_cols,
    uint64_t threads, Callback progress_callback, uint64_t progress_every, std::optional<uint64_t> mmap_window_mb);
// Writes the matrix to out_npy_path instead of returning it, and returns two counts.
Result<std::tuple<uint64_t, uint64_t>> grm_stream_bed_f32_to_npy(
    Path prefix, Path out_npy_path, uint64_t method, float maf_threshold, float max_missing_rate,
    uint64_t block_cols, uint64_t threads, Callback progress_callback, uint64_t progress_every,
    std::optional<uint64_t> mmap_window_mb);
Result<std::tuple<OwnedArray<float>, uint64_t, uint64_t>> grm_packed_bed_f32(
    Path prefix, uint64_t method, float maf_threshold, float max_missing_rate, uint64_t block_cols,
    uint64_t threads, Callback progress_callback, uint64_t progress_every);
// A benchmark on simulated rows that returns four doubles, a count and a string.
Result<std::tuple<double, double, double, double, uint64_t, std::string>> grm_sim_bench_f32(
    uint64_t n_rows, uint64_t n_samples, std::string mode, uint64_t batch_rows, uint64_t threads,
    uint64_t repeats, uint64_t seed);
// Packed M'M and principal-component covariates (py/gs_packed.cpp).
Result<OwnedArray<double>> packed_mtm_f64(Arr<uint8_t, 2> packed, uint64_t n_samples, Arr<bool, 1> row_flip,
                                          Arr<float, 1> row_maf, std::optional<Arr<int64_t, 1>> sample_indices,
                                          uint64_t block_rows, uint64_t threads, Callback progress_callback,
                                          uint64_t progress_every);
// qdim is given as its own argument; the result is two float32 arrays, a string and a double.
Result<std::tuple<OwnedArray<float>, OwnedArray<float>, std::string, double>> farmcpu_q_packed_grm_pca_f32(
    Arr<uint8_t, 2> packed, uint64_t n_samples, Arr<bool, 1> row_flip, Arr<float, 1> row_maf, uint64_t qdim,
    std::optional<Arr<int64_t, 1>> sample_indices, uint64_t method, uint64_t block_cols, uint64_t threads,
    Callback progress_callback, uint64_t progress_every);
// Linkage disequilibrium (py/ld.cpp).
Result<PyObj> bed_packed_ld_prune_maf_priority(Arr<uint8_t, 2> packed, uint64_t n_samples,
                                               Arr<int32_t, 1> chrom_codes, Arr<int64_t, 1> positions,
                                               std::optional<int64_t> window_bp,
                                               std::optional<uint64_t> window_variants, uint64_t step_variants,
                                               double r2_threshold, uint64_t threads);
// (kernel, avx2 available, False, forced, total, avx2, 0, scalar, avx2 share)
using PruneStatsTuple = std::tuple<std::string, bool, bool, bool, uint64_t, uint64_t, uint64_t, uint64_t, double>;
// When reset is true the counters are cleared; the tuple layout follows its comment.
PruneStatsTuple packed_prune_kernel_stats(bool reset);
// chrom_ranges, start_bp and end_bp are parallel lists, and the selected chromosome and position
// lists may be omitted.
Result<std::tuple<OwnedArray<float>, std::vector<std::string>, std::vector<int64_t>>> bed_ldblock_r2_native(
    Path bfile, std::vector<std::string> chrom_ranges, std::vector<int64_t> start_bp, std::vector<int64_t> end_bp,
    std::optional<std::vector<std::string>> selected_chrom, std::optional<std::vector<int64_t>> selected_pos,
    uint64_t threads);
// Writes the pruned PLINK set under out_prefix and returns two counts.
Result<std::tuple<uint64_t, uint64_t>> bed_prune_to_plink_native(Path src_prefix, Path out_prefix,
                                                                 std::optional<int64_t> window_bp,
                                                                 std::optional<uint64_t> window_variants,
                                                                 uint64_t step_variants, double r2_threshold,
                                                                 uint64_t threads, Callback progress_callback,
                                                                 uint64_t progress_every);
// PLINK loaders (py/bed_load.cpp). The _impl form is also called by other
// families with the interpreter lock held.
Result<std::tuple<PyObj, OwnedArray<float>, OwnedArray<float>, OwnedArray<float>, uint64_t>>
load_bed_2bit_packed_impl(const std::string& prefix);
// The Path form for Python; the _impl form above takes a plain std::string.
Result<std::tuple<PyObj, OwnedArray<float>, OwnedArray<float>, OwnedArray<float>, uint64_t>> load_bed_2bit_packed(
    Path prefix);
// The argument order differs from the Python form: snps_only comes first here and last in
// prepare_bed_2bit_packed, and only this form takes threads, defaulting to 0.
Result<std::tuple<PyObj, OwnedArray<float>, OwnedArray<float>, OwnedArray<float>, PyObj, PyObj, uint64_t, uint64_t>>
prepare_bed_2bit_packed_impl(const std::string& prefix, bool snps_only, float maf_threshold, float max_missing_rate,
                             float het_threshold, uint64_t threads = 0);
Result<std::tuple<PyObj, OwnedArray<float>, OwnedArray<float>, OwnedArray<float>, PyObj, PyObj, uint64_t, uint64_t>>
prepare_bed_2bit_packed(Path prefix, float maf_threshold, float max_missing_rate, float het_threshold,
                        bool snps_only);
// Reads statistics from the prefix only, with no filter arguments.
Result<std::tuple<OwnedArray<float>, OwnedArray<float>, OwnedArray<float>, PyObj, OwnedArray<float>, uint64_t>>
scan_bed_2bit_packed_stats(Path prefix);
// Each of the three filter options may be omitted.
Result<OwnedArray<uint8_t>> load_bed_u8_matrix(Path prefix, std::optional<float> maf_threshold,
                                               std::optional<float> max_missing_rate,
                                               std::optional<bool> fill_missing);

// Packed-record decoders (py/packed.cpp).
Result<PyObj> bed_packed_row_flip_mask(Arr<uint8_t, 2> packed, uint64_t n_samples);
// row_indices must be given here, while sample_indices may be omitted.
Result<PyObj> bed_packed_decode_rows_f32(Arr<uint8_t, 2> packed, uint64_t n_samples,
                                                     Arr<int64_t, 1> row_indices, Arr<bool, 1> row_flip,
                                                     Arr<float, 1> row_maf,
                                                     std::optional<Arr<int64_t, 1>> sample_indices);
// Unlike most packed functions, sample_indices must be given here.
Result<std::tuple<OwnedArray<double>, OwnedArray<double>, OwnedArray<double>>> bed_packed_decode_stats_f64(
    Arr<uint8_t, 2> packed, uint64_t n_samples, Arr<bool, 1> row_flip, Arr<float, 1> row_maf,
    Arr<int64_t, 1> sample_indices, uint64_t threads);

// Packed block products (py/packed_products.cpp).
Result<OwnedArray<double>> packed_malpha_f64(Arr<uint8_t, 2> packed, uint64_t n_samples, Arr<bool, 1> row_flip,
                                             Arr<float, 1> row_maf, Arr<int64_t, 1> sample_indices,
                                             Arr<double, 1> alpha, uint64_t block_rows, uint64_t threads);
// Identical to packed_malpha_f64 except for the added mode string.
Result<OwnedArray<double>> packed_malpha_mode_f64(Arr<uint8_t, 2> packed, uint64_t n_samples,
                                                  Arr<bool, 1> row_flip, Arr<float, 1> row_maf,
                                                  Arr<int64_t, 1> sample_indices, Arr<double, 1> alpha,
                                                  std::string mode, uint64_t block_rows, uint64_t threads);
// Besides the arrays it takes four precomputed scalars, passed by value.
Result<OwnedArray<double>> cross_grm_times_alpha_packed_f64(
    Arr<uint8_t, 2> packed, uint64_t n_samples, Arr<bool, 1> row_flip, Arr<float, 1> row_maf,
    Arr<int64_t, 1> sample_indices, Arr<double, 1> m_alpha, Arr<double, 1> m_mean, double alpha_sum,
    double mean_sq, double mean_malpha, double m_var_sum, uint64_t block_rows, uint64_t threads);

// Signed hashing (py/signed_hash.cpp).
Result<std::tuple<OwnedArray<float>, double, uint64_t>> bed_packed_signed_hash_f32(
    Arr<uint8_t, 2> packed, uint64_t n_samples, Arr<bool, 1> row_flip, Arr<float, 1> row_maf, uint64_t n_buckets,
    uint64_t seed, std::optional<Arr<int64_t, 1>> sample_indices, std::optional<Arr<float, 1>> row_missing,
    double min_maf, double max_missing, bool standardize, uint64_t threads, Callback progress_callback,
    uint64_t progress_every);
// The ZtZ form needs train_sample_indices and y_train, and row_missing may be omitted.
Result<std::tuple<OwnedArray<double>, OwnedArray<double>, OwnedArray<double>, OwnedArray<double>, double, uint64_t>>
bed_packed_signed_hash_ztz_stats_f64(Arr<uint8_t, 2> packed, uint64_t n_samples, Arr<bool, 1> row_flip,
                                     Arr<float, 1> row_maf, uint64_t n_buckets, Arr<int64_t, 1> train_sample_indices,
                                     Arr<double, 1> y_train, uint64_t seed, std::optional<Arr<float, 1>> row_missing,
                                     double min_maf, double max_missing, bool standardize, uint64_t threads,
                                     uint64_t sample_block, Callback progress_callback, uint64_t progress_every);
// Both train and test sample sets are taken, and the test set may be omitted.
Result<std::tuple<OwnedArray<double>, OwnedArray<double>, uint64_t>> bed_packed_signed_hash_kernels_f64(
    Arr<uint8_t, 2> packed, uint64_t n_samples, Arr<bool, 1> row_flip, Arr<float, 1> row_maf, uint64_t n_buckets,
    Arr<int64_t, 1> train_sample_indices, std::optional<Arr<int64_t, 1>> test_sample_indices, uint64_t seed,
    std::optional<Arr<float, 1>> row_missing, double min_maf, double max_missing, bool standardize, uint64_t threads,
    uint64_t bucket_block, Callback progress_callback, uint64_t progress_every);

// BED filters and bit-plane packing (py/bedfilter.cpp).
OwnedArray<uint8_t> gfd_packbits_from_dosage_block(Arr<float, 2> block);
// Returns three counts; model and het_threshold may be omitted.
Result<std::tuple<uint64_t, uint64_t, uint64_t>> bed_filter_stream_to_plink_native(
    Path src_prefix, Path out_prefix, float maf_threshold, float max_missing_rate,
    std::optional<std::string> model, std::optional<float> het_threshold);
// Every selection filter here (samples, sites, range, chromosome keys, bp bounds, ranges) may be
// omitted.
Result<std::tuple<uint64_t, uint64_t, uint64_t>> bed_filter_to_plink_native(
    Path src_prefix, Path out_prefix, float maf_threshold, float max_missing_rate,
    bool fill_missing, std::optional<std::string> model, std::optional<float> het_threshold,
    std::optional<std::vector<std::string>> sample_ids,
    std::optional<std::vector<std::pair<std::string, int32_t>>> snp_sites,
    std::optional<std::tuple<std::string, int32_t, int32_t>> bim_range, std::optional<std::vector<std::string>> chr_keys,
    std::optional<int32_t> bp_min, std::optional<int32_t> bp_max,
    std::optional<std::vector<std::tuple<std::string, int32_t, int32_t>>> ranges);
// Returns four counts, with block_rows and parallel controlling how the file is read.
Result<std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>> bed_mmap_filter_to_plink_native(
    Path src_prefix, Path out_prefix, float maf_threshold, float max_missing_rate, float het_threshold,
    uint64_t block_rows, bool parallel);

// BedChunkReader (py/bed_chunk_reader.cpp); SiteInfo is declared in py/siteinfo.h.
PyObject* BedChunkReader_type();

// BedMmapReader (py/bedmmap.cpp).
PyObject* BedMmapReader_type();

// Stream writers (py/stream_writers.cpp).
PyObject* PlinkStreamWriter_type();
// These return the Python type objects used to register the stream-writer classes.
PyObject* VcfStreamWriter_type();
PyObject* HmpStreamWriter_type();
PyObject* GwasAssocTsvWriter_type();
// NpyMmapReader (py/npy_mmap_reader.cpp), VcfChunkReader and HmpChunkReader
// (py/vcfhmp_chunk_reader.cpp), TxtChunkReader (py/txt_chunk_reader.cpp).
PyObject* NpyMmapReader_type();
PyObject* VcfChunkReader_type();
PyObject* HmpChunkReader_type();
PyObject* TxtChunkReader_type();

// Genotype and trait simulation (py/sim.cpp).
PyObject* SimChunkGenerator_type();
PyObject* SimEngine_type();
PyObject* SimTraitAccumulator_type();
// y is the only writable argument and is updated in place from g and beta; a Status is the only
// result.
Status sim_trait_accumulate_i8_f32(ArrMut<float, 1> y, Arr<int8_t, 2> g, Arr<float, 1> beta);

// Site counts and site tables (py/site_lookup.cpp).
Result<uint64_t> count_vcf_snps(Path path);
// Counting returns a Result, so a file that cannot be read is reported as an error rather than a
// count.
Result<uint64_t> count_hmp_snps(Path path);
// delimiter may be omitted.
Result<PyObj> load_site_info(Path path_or_prefix, std::optional<std::string> delimiter);

// Merging and conversion (py/gmerge.cpp).
PyObject* PyMergeStats_type();
// These return the type objects of the merge and conversion statistics returned as PyObj below.
PyObject* PyConvertStats_type();
// inputs is a list of paths merged into out, and the output format may be omitted.
Result<PyObj> merge_genotypes(std::vector<Path> inputs, Path out, std::optional<std::string> out_fmt,
                              bool sample_prefix, double maf, double geno);
// Either sample_ids or sample_indices may be given, each optional, to limit the samples converted.
Result<PyObj> convert_genotypes(Path input, Path out, std::optional<std::string> out_fmt,
                                Callback progress_callback, uint64_t progress_every, uint64_t threads,
                                bool snps_only, double maf, double geno, bool impute, std::string model,
                                double het, std::optional<std::vector<std::string>> sample_ids,
                                std::optional<std::vector<uint64_t>> sample_indices);

// Linear-model scans (py/glm.cpp).
Result<OwnedArray<double>> glmf32(Arr<double, 1> y, Arr<double, 2> x, Arr<double, 2> ixx,
                                  Arr<float, 2> g, size_t step, size_t threads);
// Takes the same arguments as glmf32, so the two differ only in the result array they fill.
Result<OwnedArray<double>> glmf32_full(Arr<double, 1> y, Arr<double, 2> x, Arr<double, 2> ixx,
                                       Arr<float, 2> g, size_t step, size_t threads);
// Takes no ixx, only y and x.
Result<OwnedArray<double>> glm_ixx_from_x_qr(Arr<double, 1> y, Arr<double, 2> x);
Result<OwnedArray<double>> glmf32_packed(Arr<double, 1> y, Arr<double, 2> x, Arr<double, 2> ixx,
                                         Arr<uint8_t, 2> packed, uint64_t n_samples,
                                         Arr<bool, 1> row_flip, Arr<float, 1> row_maf,
                                         std::optional<Arr<int64_t, 1>> sample_indices,
                                         size_t step, size_t threads);
// The assoc form adds a progress callback and reporting interval to the packed scan.
Result<OwnedArray<double>> glmf32_packed_assoc(
    Arr<double, 1> y, Arr<double, 2> x, Arr<double, 2> ixx, Arr<uint8_t, 2> packed,
    uint64_t n_samples, Arr<bool, 1> row_flip, Arr<float, 1> row_maf,
    std::optional<Arr<int64_t, 1>> sample_indices, size_t step, size_t threads,
    Callback progress_callback, uint64_t progress_every);
// ixx may be omitted here but must be given in the array forms above.
Result<uint64_t> glmf32_packed_assoc_to_tsv(
    Arr<double, 1> y, Arr<double, 2> x, std::optional<Arr<double, 2>> ixx, Arr<uint8_t, 2> packed,
    uint64_t n_samples, Arr<bool, 1> row_flip, Arr<float, 1> row_maf,
    std::vector<std::string> chrom, std::vector<int64_t> pos, std::vector<std::string> allele0,
    std::vector<std::string> allele1, Path out_tsv,
    std::optional<Arr<int64_t, 1>> sample_indices, std::optional<Arr<int64_t, 1>> row_indices,
    uint64_t step, uint64_t threads, Callback progress_callback, uint64_t progress_every);
// sample_ids selects samples by id rather than by index, and mmap_window_mb may be omitted.
Result<std::tuple<uint64_t, uint64_t>> lm_stream_bed_to_tsv(
    Path prefix, Arr<double, 1> y, Arr<double, 2> x, std::optional<Arr<double, 2>> ixx,
    Path out_tsv, std::optional<std::vector<std::string>> sample_ids, float maf_threshold,
    float max_missing_rate, std::string genetic_model, float het_threshold, bool snps_only,
    uint64_t chunk_size, uint64_t threads, Callback progress_callback, uint64_t progress_every,
    std::optional<uint64_t> mmap_window_mb);
// The packed scan to TSV behind glmf32_packed_assoc_to_tsv, also called by the
// multi-trait driver for its jobs of model "lm" (lock held on entry).
// With check_only, the arguments are checked and nothing else is done (0).
Result<uint64_t> glm_packed_scan_to_tsv(
    Arr<double, 1> y, Arr<double, 2> x, std::optional<Arr<double, 2>> ixx, Arr<uint8_t, 2> packed,
    uint64_t n_samples, Arr<bool, 1> row_flip, Arr<float, 1> row_maf,
    const std::vector<std::string>& chrom, const std::vector<int64_t>& pos,
    const std::vector<std::string>& allele0, const std::vector<std::string>& allele1,
    const std::string& out_tsv, std::optional<Arr<int64_t, 1>> sample_indices,
    std::optional<Arr<int64_t, 1>> row_indices, uint64_t step, uint64_t threads,
    Callback progress_callback, uint64_t progress_every, bool check_only = false);


// Mixed models on rotated data (py/lmm.cpp). lmm_reml_packed_scan_to_tsv is
// the TSV scan's implementation, entered with the interpreter lock held (the
// multi-trait driver calls it with a job's converted options).
Result<std::tuple<double, double, double>> lmm_reml_null_f32(Arr<double, 1> s, Arr<double, 2> xcov,
                                                            Arr<double, 1> y_rot, double low,
                                                            double high, uint64_t max_iter,
                                                            double tol);
// The null log-likelihood is evaluated at a single log10 lambda rather than searched for.
Result<double> ml_loglike_null_f32(Arr<double, 1> s, Arr<double, 2> xcov, Arr<double, 1> y_rot,
                                   double log10_lbd);
// nullml may be omitted, and the chunk is a rotated genotype block.
Result<OwnedArray<double>> lmm_reml_chunk_f32(Arr<double, 1> s, Arr<double, 2> xcov,
                                              Arr<double, 1> y_rot, double low, double high,
                                              Arr<float, 2> g_rot_chunk, uint64_t max_iter,
                                              double tol, uint64_t threads,
                                              std::optional<double> nullml);
// Takes a fixed log10 lambda in place of the low/high search bounds.
Result<OwnedArray<double>> lmm_assoc_chunk_f32(Arr<double, 1> s, Arr<double, 2> xcov,
                                               Arr<double, 1> y_rot, double log10_lbd,
                                               Arr<float, 2> g_rot_chunk, uint64_t threads,
                                               std::optional<double> nullml);
Result<std::tuple<OwnedArray<double>, OwnedArray<double>>> lmm_rotate_x_y_with_ut_f64(
    Arr<float, 2> u_t, Arr<double, 2> x, Arr<double, 1> y, uint64_t threads);
// Takes unrotated SNP rows plus u_t, with rotate_block_rows as an argument.
Result<OwnedArray<double>> lmm_reml_chunk_from_snp_f32(
    Arr<double, 1> s, Arr<double, 2> xcov, Arr<double, 1> y_rot, double low, double high,
    Arr<float, 2> snp_chunk, Arr<float, 2> u_t, uint64_t max_iter, double tol, uint64_t threads,
    std::optional<double> nullml, uint64_t rotate_block_rows);
Result<OwnedArray<double>> lmm_assoc_chunk_from_snp_f32(
    Arr<double, 1> s, Arr<double, 2> xcov, Arr<double, 1> y_rot, double log10_lbd,
    Arr<float, 2> snp_chunk, Arr<float, 2> u_t, uint64_t threads, std::optional<double> nullml,
    uint64_t rotate_block_rows);
// Row and sample selections may be omitted, as may nullml and the starting log10 lambda.
Result<OwnedArray<double>> lmm_reml_assoc_packed_f32(
    Arr<uint8_t, 2> packed, uint64_t n_samples, Arr<bool, 1> row_flip, Arr<float, 1> row_maf,
    Arr<double, 1> s, Arr<double, 2> xcov, Arr<double, 1> y_rot, Arr<float, 2> u_t,
    std::optional<Arr<int64_t, 1>> sample_indices, std::optional<Arr<int64_t, 1>> row_indices,
    double low, double high, uint64_t max_iter, double tol, uint64_t threads, std::string model,
    Callback progress_callback, uint64_t progress_every, std::optional<double> nullml,
    std::optional<double> init_log10_lbd, uint64_t rotate_block_rows);
// Takes every array and list by const reference so the driver can pass its own, with check_only
// defaulting to false.
Result<uint64_t> lmm_reml_packed_scan_to_tsv(
    const Arr<uint8_t, 2>& packed, uint64_t n_samples, const Arr<bool, 1>& row_flip,
    const Arr<float, 1>& row_maf, const Arr<double, 1>& s, const Arr<double, 2>& xcov,
    const Arr<double, 1>& y_rot, const Arr<float, 2>& u_t, const std::vector<std::string>& chrom,
    const std::vector<int64_t>& pos, const std::vector<std::string>& allele0,
    const std::vector<std::string>& allele1, const std::string& out_tsv,
    const std::optional<Arr<int64_t, 1>>& sample_indices,
    const std::optional<Arr<int64_t, 1>>& row_indices, double low, double high,
    uint64_t max_iter, double tol, uint64_t threads, const std::string& model,
    Callback progress_callback, uint64_t progress_every, std::optional<double> nullml,
    std::optional<double> init_log10_lbd, uint64_t rotate_block_rows, bool check_only = false);
// The Python form takes its arguments by value and has no check_only argument.
Result<uint64_t> lmm_reml_assoc_packed_f32_to_tsv(
    Arr<uint8_t, 2> packed, uint64_t n_samples, Arr<bool, 1> row_flip, Arr<float, 1> row_maf,
    Arr<double, 1> s, Arr<double, 2> xcov, Arr<double, 1> y_rot, Arr<float, 2> u_t,
    std::vector<std::string> chrom, std::vector<int64_t> pos, std::vector<std::string> allele0,
    std::vector<std::string> allele1, Path out_tsv,
    std::optional<Arr<int64_t, 1>> sample_indices, std::optional<Arr<int64_t, 1>> row_indices,
    double low, double high, uint64_t max_iter, double tol, uint64_t threads, std::string model,
    Callback progress_callback, uint64_t progress_every, std::optional<double> nullml,
    std::optional<double> init_log10_lbd, uint64_t rotate_block_rows);
// Packed fixed-lambda scans (py/lmm.cpp). fastlmm_packed_scan_to_tsv is the
// TSV scan's implementation, entered with the interpreter lock held (the
// multi-trait driver calls it with a job's converted options and reads the
// null fit); fastlmm_packed_scan is its twin behind the array function.
Result<std::tuple<LmmNullFit, OwnedArray<double>>> fastlmm_packed_scan(
    const Arr<uint8_t, 2>& packed, uint64_t n_samples, const Arr<bool, 1>& row_flip,
    const Arr<float, 1>& row_maf, const Arr<float, 2>& u, const Arr<float, 1>& s,
    const Arr<double, 1>& y, const std::optional<Arr<double, 2>>& x,
    const std::optional<Arr<int64_t, 1>>& sample_indices,
    const std::optional<Arr<int64_t, 1>>& row_indices, double low, double high,
    uint64_t max_iter, double tol, double tau, uint64_t threads, const std::string& model,
    Callback progress_callback, uint64_t progress_every, std::optional<double> fixed_lbd,
    std::optional<double> fixed_ml0);
// Returns the null fit itself rather than a count; row_indices comes near the end here, unlike in
// fastlmm_packed_scan.
Result<LmmNullFit> fastlmm_packed_scan_to_tsv(
    const Arr<uint8_t, 2>& packed, uint64_t n_samples, const Arr<bool, 1>& row_flip,
    const Arr<float, 1>& row_maf, const Arr<float, 2>& u, const Arr<float, 1>& s,
    const Arr<double, 1>& y, const std::optional<Arr<double, 2>>& x,
    const std::optional<Arr<int64_t, 1>>& sample_indices, double low, double high,
    uint64_t max_iter, double tol, double tau, uint64_t threads, const std::string& model,
    const std::vector<std::string>& chrom, const std::vector<int64_t>& pos,
    const std::vector<std::string>& allele0, const std::vector<std::string>& allele1,
    const std::string& out_tsv, Callback progress_callback, uint64_t progress_every,
    std::optional<double> fixed_lbd, std::optional<double> fixed_ml0,
    const std::optional<Arr<int64_t, 1>>& row_indices, bool check_only = false);
// low is Elided, so an omitted argument can be told apart from a given one; the to_tsv form below
// takes a plain double.
Result<std::tuple<double, double, double, OwnedArray<double>>> fastlmm_assoc_packed_f32(
    Arr<uint8_t, 2> packed, uint64_t n_samples, Arr<bool, 1> row_flip, Arr<float, 1> row_maf,
    Arr<float, 2> u, Arr<float, 1> s, Arr<double, 1> y, std::optional<Arr<double, 2>> x,
    std::optional<Arr<int64_t, 1>> sample_indices, std::optional<Arr<int64_t, 1>> row_indices,
    Elided<double> low, double high, uint64_t max_iter, double tol, double tau, uint64_t threads,
    std::string model, Callback progress_callback, uint64_t progress_every,
    std::optional<double> fixed_lbd, std::optional<double> fixed_ml0);
// Returns three doubles, and row_indices is the last argument.
Result<std::tuple<double, double, double>> fastlmm_assoc_packed_f32_to_tsv(
    Arr<uint8_t, 2> packed, uint64_t n_samples, Arr<bool, 1> row_flip, Arr<float, 1> row_maf,
    Arr<float, 2> u, Arr<float, 1> s, Arr<double, 1> y, std::optional<Arr<double, 2>> x,
    std::optional<Arr<int64_t, 1>> sample_indices, double low, double high, uint64_t max_iter,
    double tol, double tau, uint64_t threads, std::string model, std::vector<std::string> chrom,
    std::vector<int64_t> pos, std::vector<std::string> allele0, std::vector<std::string> allele1,
    Path out_tsv, Callback progress_callback, uint64_t progress_every,
    std::optional<double> fixed_lbd, std::optional<double> fixed_ml0,
    std::optional<Arr<int64_t, 1>> row_indices);
// Low-rank mixed model (py/lmm.cpp).
Result<std::tuple<double, double, double>> fastlmm_reml_null_f32(
    Arr<double, 1> s, Arr<double, 2> u1tx, Arr<double, 2> u2tx, Arr<double, 1> u1ty,
    Arr<double, 1> u2ty, double low, double high, uint64_t max_iter, double tol,
    std::string model);
// The low-rank forms take the data split into u1t and u2t parts; nullml may be omitted.
Result<OwnedArray<double>> fastlmm_reml_chunk_f32(
    Arr<double, 1> s, Arr<double, 2> u1tx, Arr<double, 2> u2tx, Arr<double, 1> u1ty,
    Arr<double, 1> u2ty, Arr<float, 2> snp_chunk, Arr<float, 2> u1t, double low, double high,
    uint64_t max_iter, double tol, uint64_t threads, std::optional<double> nullml,
    std::string model);
// Takes a fixed log10 lambda and both rotated SNP chunks.
Result<OwnedArray<double>> fastlmm_assoc_chunk_f32(
    Arr<double, 1> s, Arr<double, 2> u1tx, Arr<double, 2> u2tx, Arr<double, 1> u1ty,
    Arr<double, 1> u2ty, double log10_lbd, Arr<float, 2> u1tsnp_chunk,
    Arr<float, 2> u2tsnp_chunk, uint64_t threads, std::optional<double> nullml);
// FarmCPU (py/farmcpu.cpp).
using FarmcpuRemResult = std::tuple<double, std::vector<uint64_t>>;
// Refuses sz <= 0 and needs one p-value and position per row of g (markers by samples), a y as
// long as g has columns, an x with that many rows, and finite y and x. It returns the REM score
// with the lead rows farmcpu_bin_leads picked.
Result<FarmcpuRemResult> farmcpu_rem_dense(int64_t sz, uint64_t n_lead, Arr<double, 1> pvalue,
                                           Arr<int64_t, 1> pos, Arr<float, 2> g, Arr<double, 1> y,
                                           Arr<double, 2> x, double delta_exp_start,
                                           double delta_exp_end, double delta_step,
                                           double svd_eps);
// n_samples fixes the row width, row_flip and row_maf need one entry per packed row, and y and x
// describe only the selected samples, so len(y) must equal the sample_indices length, or n_samples
// without them.
Result<FarmcpuRemResult> farmcpu_rem_packed(int64_t sz, uint64_t n_lead, Arr<double, 1> pvalue,
                                            Arr<int64_t, 1> pos, Arr<uint8_t, 2> packed,
                                            uint64_t n_samples, Arr<bool, 1> row_flip,
                                            Arr<float, 1> row_maf, Arr<double, 1> y,
                                            Arr<double, 2> x,
                                            std::optional<Arr<int64_t, 1>> sample_indices,
                                            double delta_exp_start, double delta_exp_end,
                                            double delta_step, double svd_eps);
// Returns a NumPy boolean array with one flag per row_indices entry, from farmcpu_super_prune over
// those rows of g, with pvalue paired by position.
Result<PyObj> farmcpu_super_dense(Arr<int64_t, 1> row_indices, Arr<double, 1> pvalue,
                                  Arr<float, 2> g, double thr);
// Flags and frequencies are per packed row and indices are checked against packed rows; the
// decoded block has one row per selected sample, and there is no phenotype whose length must
// match.
Result<PyObj> farmcpu_super_packed(Arr<int64_t, 1> row_indices, Arr<double, 1> pvalue,
                                   Arr<uint8_t, 2> packed, uint64_t n_samples,
                                   Arr<bool, 1> row_flip, Arr<float, 1> row_maf,
                                   std::optional<Arr<int64_t, 1>> sample_indices, double thr);
using FarmcpuCounts = std::tuple<uint64_t, uint64_t, uint64_t>;
// An omitted szbin becomes 5e5, 5e6 and 5e7; every other argument passes unchanged to
// farmcpu_packed_scan_to_tsv, with check_only left false.
Result<FarmcpuCounts> farmcpu_packed_to_tsv(
    Arr<double, 1> y, Arr<double, 2> x_cov, std::vector<std::string> chrom,
    std::vector<int64_t> pos, std::vector<std::string> allele0, std::vector<std::string> allele1,
    Arr<uint8_t, 2> packed, uint64_t n_samples, Arr<bool, 1> row_flip, Arr<float, 1> row_maf,
    Path out_tsv, std::optional<Arr<int64_t, 1>> sample_indices,
    std::optional<Arr<int64_t, 1>> row_indices, double threshold, uint64_t max_iter,
    std::optional<uint64_t> qtn_bound, uint64_t nbin, Elided<std::vector<double>> szbin,
    uint64_t threads, Callback progress_callback, std::optional<Path> pseudo_tsv);
// Writes every row to out_tsv, then, only when both qtn_idx and pseudo_tsv are given, the rows
// qtn_idx names to pseudo_tsv; indices outside [0, m) are skipped and repeats are kept once. It
// returns (rows written, pseudo rows written).
Result<std::tuple<uint64_t, uint64_t>> farmcpu_write_assoc_tsv(
    std::vector<std::string> chrom, std::vector<int64_t> pos, std::vector<std::string> allele0,
    std::vector<std::string> allele1, Arr<float, 1> maf, Arr<double, 1> beta, Arr<double, 1> se,
    Arr<double, 1> pwald, uint64_t n_obs, uint64_t df, Path out_tsv,
    std::optional<Arr<int64_t, 1>> qtn_idx, std::optional<Path> pseudo_tsv);

// The whole FarmCPU run behind farmcpu_packed_to_tsv, also called by the
// multi-trait driver for its jobs of model "farmcpu". Entered and left with
// the interpreter lock held; arguments as farmcpu_packed_to_tsv takes them
// (szbin empty: the default bin sizes). Result: (rows written, pseudo-QTN
// rows, QTN count); a callback exception or Ctrl+C comes back as an Error of
// kind PyErrSet, raised unchanged by the binding layer. With check_only, the
// arguments are checked and nothing else is done (zero counts).
Result<FarmcpuCounts> farmcpu_packed_scan_to_tsv(
    Arr<double, 1> y, Arr<double, 2> x_cov, const std::vector<std::string>& chrom,
    const std::vector<int64_t>& pos, const std::vector<std::string>& allele0,
    const std::vector<std::string>& allele1, Arr<uint8_t, 2> packed, uint64_t n_samples,
    Arr<bool, 1> row_flip, Arr<float, 1> row_maf, const std::string& out_tsv,
    std::optional<Arr<int64_t, 1>> sample_indices, std::optional<Arr<int64_t, 1>> row_indices,
    double threshold, uint64_t max_iter, std::optional<uint64_t> qtn_bound, uint64_t nbin,
    std::vector<double> szbin, uint64_t threads, Callback progress_callback,
    std::optional<std::string> pseudo_tsv, bool check_only = false);

// Multi-trait driver, job plans and the LM-versus-LMM null decision
// (py/gwas.cpp). The driver holds the interpreter lock between jobs; each
// scan releases it for its own work.
Result<PyObj> gwas_packed_unified_to_tsv(
    Any jobs, Arr<uint8_t, 2> packed, uint64_t n_samples, Arr<bool, 1> row_flip,
    Arr<float, 1> row_maf, std::vector<std::string> chrom, std::vector<int64_t> pos,
    std::vector<std::string> allele0, std::vector<std::string> allele1, uint64_t step,
    uint64_t threads, Callback progress_callback, uint64_t progress_every,
    std::optional<Arr<int64_t, 1>> row_indices);
// Builds a schedule from the model and trait name lists, with FarmCPU included only when
// include_farmcpu is true.
Result<PyObj> gwas_trait_model_schedule(std::vector<std::string> models,
                                        std::vector<std::string> traits, bool include_farmcpu);
// Identical to the schedule above except for the added use_packed_fastlmm switch.
Result<PyObj> gwas_trait_model_dispatch_v2(std::vector<std::string> models,
                                           std::vector<std::string> traits, bool include_farmcpu,
                                           bool use_packed_fastlmm);
// Takes the LMM null log-likelihood from the caller and returns a flag with three doubles.
Result<std::tuple<bool, double, double, double>> gwas_lmm_lm_null_lrt_decision(
    Arr<double, 1> y, Arr<double, 2> x_cov, double lmm_ml0, double alpha, bool boundary_mixture);

// Bayesian marker regressions (py/bayes.cpp).
using BayesATuple = std::tuple<OwnedArray<double>, OwnedArray<double>, OwnedArray<double>, double, double, double>;
using BayesBTuple = std::tuple<OwnedArray<double>, OwnedArray<double>, OwnedArray<double>, double, double, double,
                               double, double>;
using BayesCpiTuple =
    std::tuple<OwnedArray<double>, OwnedArray<double>, double, double, double, double, double, double>;
// The dense samplers take the marker matrix m as float64; x and seed may be omitted.
Result<BayesATuple> bayesa(Arr<double, 1> y, Arr<double, 2> m, std::optional<Arr<double, 2>> x, uint64_t n_iter,
                           uint64_t burnin, uint64_t thin, double r2, double df0_b, double shape0,
                           std::optional<double> rate0, std::optional<double> s0_b, double df0_e,
                           std::optional<double> s0_e, double min_abs_beta, std::optional<uint64_t> seed);
// BayesB adds prob_in and counts, and returns two more doubles than BayesA.
Result<BayesBTuple> bayesb(Arr<double, 1> y, Arr<double, 2> m, std::optional<Arr<double, 2>> x, uint64_t n_iter,
                           uint64_t burnin, uint64_t thin, double r2, double df0_b, double shape0,
                           std::optional<double> rate0, std::optional<double> s0_b, double prob_in, double counts,
                           double df0_e, std::optional<double> s0_e, std::optional<uint64_t> seed);
// BayesCpi takes no shape0 or rate0, and returns two arrays and six doubles.
Result<BayesCpiTuple> bayescpi(Arr<double, 1> y, Arr<double, 2> m, std::optional<Arr<double, 2>> x,
                               uint64_t n_iter, uint64_t burnin, uint64_t thin, double r2, double df0_b,
                               std::optional<double> s0_b, double prob_in, double counts, double df0_e,
                               std::optional<double> s0_e, std::optional<uint64_t> seed);
// The packed forms also take per-row mean and inverse SD arrays, and a thread count.
Result<BayesATuple> bayesa_packed(Arr<double, 1> y, Arr<uint8_t, 2> packed, uint64_t n_samples,
                                  Arr<bool, 1> row_flip, Arr<float, 1> row_maf, Arr<float, 1> row_mean,
                                  Arr<float, 1> row_inv_sd, std::optional<Arr<int64_t, 1>> sample_indices,
                                  std::optional<Arr<double, 2>> x, uint64_t n_iter, uint64_t burnin, uint64_t thin,
                                  double r2, double df0_b, double shape0, std::optional<double> rate0,
                                  std::optional<double> s0_b, double df0_e, std::optional<double> s0_e,
                                  double min_abs_beta, uint64_t threads, std::optional<uint64_t> seed);
Result<BayesBTuple> bayesb_packed(Arr<double, 1> y, Arr<uint8_t, 2> packed, uint64_t n_samples,
                                  Arr<bool, 1> row_flip, Arr<float, 1> row_maf, Arr<float, 1> row_mean,
                                  Arr<float, 1> row_inv_sd, std::optional<Arr<int64_t, 1>> sample_indices,
                                  std::optional<Arr<double, 2>> x, uint64_t n_iter, uint64_t burnin, uint64_t thin,
                                  double r2, double df0_b, double shape0, std::optional<double> rate0,
                                  std::optional<double> s0_b, double prob_in, double counts, double df0_e,
                                  std::optional<double> s0_e, uint64_t threads, std::optional<uint64_t> seed);
Result<BayesCpiTuple> bayescpi_packed(Arr<double, 1> y, Arr<uint8_t, 2> packed, uint64_t n_samples,
                                      Arr<bool, 1> row_flip, Arr<float, 1> row_maf, Arr<float, 1> row_mean,
                                      Arr<float, 1> row_inv_sd, std::optional<Arr<int64_t, 1>> sample_indices,
                                      std::optional<Arr<double, 2>> x, uint64_t n_iter, uint64_t burnin,
                                      uint64_t thin, double r2, double df0_b, std::optional<double> s0_b,
                                      double prob_in, double counts, double df0_e, std::optional<double> s0_e,
                                      uint64_t threads, std::optional<uint64_t> seed);

// Admixture model and randomized-SVD products on codes (py/admx.cpp).
using AdamTuple = std::tuple<OwnedArray<double>, OwnedArray<double>, OwnedArray<double>>;
// The plain form returns new P and Q arrays, while the _inplace forms below write into p_em and
// q_em.
Result<std::tuple<OwnedArray<double>, OwnedArray<double>>> admx_em_step(Arr<uint8_t, 2> g, Arr<double, 2> p,
                                                                          Arr<double, 2> q);
Status admx_em_step_inplace(Arr<uint8_t, 2> g, Arr<double, 2> p, Arr<double, 2> q, ArrMut<double, 2> p_em,
                            ArrMut<double, 2> q_em);
// tile_cols may be omitted.
Status admx_em_step_inplace_f32(Arr<uint8_t, 2> g, Arr<float, 2> p, Arr<float, 2> q, ArrMut<float, 2> p_em,
                                ArrMut<float, 2> q_em, std::optional<uint64_t> tile_cols);
// Returns new P, m and v arrays, while the _inplace forms write into p0, m_p and v_p.
Result<AdamTuple> admx_adam_update_p(Arr<double, 2> p0, Arr<double, 2> p1, Arr<double, 2> m_p, Arr<double, 2> v_p,
                                     double alpha, double beta1, double beta2, double epsilon, uint64_t t);
Result<AdamTuple> admx_adam_update_q(Arr<double, 2> q0, Arr<double, 2> q1, Arr<double, 2> m_q, Arr<double, 2> v_q,
                                     double alpha, double beta1, double beta2, double epsilon, uint64_t t);
Status admx_adam_update_p_inplace(ArrMut<double, 2> p0, Arr<double, 2> p1, ArrMut<double, 2> m_p,
                                  ArrMut<double, 2> v_p, double alpha, double beta1, double beta2, double epsilon,
                                  uint64_t t);
Status admx_adam_update_q_inplace(ArrMut<double, 2> q0, Arr<double, 2> q1, ArrMut<double, 2> m_q,
                                  ArrMut<double, 2> v_q, double alpha, double beta1, double beta2, double epsilon,
                                  uint64_t t);
Status admx_adam_update_p_inplace_f32(ArrMut<float, 2> p0, Arr<float, 2> p1, ArrMut<float, 2> m_p,
                                      ArrMut<float, 2> v_p, float alpha, float beta1, float beta2, float epsilon,
                                      uint64_t t);
Status admx_adam_update_q_inplace_f32(ArrMut<float, 2> q0, Arr<float, 2> q1, ArrMut<float, 2> m_q,
                                      ArrMut<float, 2> v_q, float alpha, float beta1, float beta2, float epsilon,
                                      uint64_t t);
// The log-likelihood of codes g under P and Q, in f64 and f32 forms.
Result<double> admx_loglikelihood(Arr<uint8_t, 2> g, Arr<double, 2> p, Arr<double, 2> q);
Result<double> admx_loglikelihood_f32(Arr<uint8_t, 2> g, Arr<float, 2> p, Arr<float, 2> q);
Result<double> admx_rmse_f32(Arr<float, 2> q1, Arr<float, 2> q2);
Result<double> admx_rmse_f64(Arr<double, 2> q1, Arr<double, 2> q2);
Result<double> admx_kl_divergence(Arr<double, 2> q1, Arr<double, 2> q2);
// The map forms always return an array, never a Result.
OwnedArray<float> admx_map_p_f32(Arr<float, 2> p);
OwnedArray<float> admx_map_q_f32(Arr<float, 2> q);
OwnedArray<float> admx_allele_frequency(Arr<uint8_t, 2> g);
// Sets the thread count and returns only a Status.
Status admx_set_threads(uint64_t threads);
// Returns P, Q, a double and a count, with lr_decay and min_lr controlling the step size.
Result<std::tuple<OwnedArray<float>, OwnedArray<float>, double, uint64_t>> admx_adam_optimize_f32(
    Arr<uint8_t, 2> g, Arr<float, 2> p0, Arr<float, 2> q0, float lr, float beta1, float beta2, float epsilon,
    uint64_t max_iter, uint64_t check_every, float lr_decay, float min_lr, std::optional<uint64_t> tile_cols);
// The _inplace twins write into out instead of returning an array.
Result<OwnedArray<float>> admx_multiply_a_omega(Arr<uint8_t, 2> g, Arr<float, 2> omega, Arr<float, 1> f);
Result<OwnedArray<float>> admx_multiply_at_omega(Arr<uint8_t, 2> g, Arr<float, 2> omega, Arr<float, 1> f);
Status admx_multiply_a_omega_inplace(Arr<uint8_t, 2> g, Arr<float, 2> omega, Arr<float, 1> f,
                                     ArrMut<float, 2> out);
Status admx_multiply_at_omega_inplace(Arr<uint8_t, 2> g, Arr<float, 2> omega, Arr<float, 1> f, ArrMut<float, 2> out,
                                      std::optional<uint64_t> tile_cols);
// Writes into both y_out and g_small_out.
Status admx_rsvd_power_step_inplace(Arr<uint8_t, 2> g, Arr<float, 2> omega, Arr<float, 1> f,
                                    ArrMut<float, 2> y_out, ArrMut<float, 2> g_small_out,
                                    std::optional<uint64_t> tile_cols);
// Streams genotypes from genotype_path, where delimiter may be omitted but mmap_window_mb must be
// given.
Result<std::tuple<OwnedArray<float>, OwnedArray<float>>> admx_rsvd_stream(
    Path genotype_path, uint64_t k, uint64_t seed, uint64_t power, float tol, bool snps_only, float maf,
    float missing_rate, std::optional<std::string> delimiter, uint64_t mmap_window_mb);
Result<std::tuple<OwnedArray<float>, OwnedArray<float>>> admx_rsvd_stream_sample(
    Path genotype_path, uint64_t k, uint64_t seed, uint64_t power, float tol, bool snps_only, float maf,
    float missing_rate, std::optional<std::string> delimiter, uint64_t mmap_window_mb);
// Returns three float32 arrays and a Python object, and sample_indices may be omitted.
Result<std::tuple<OwnedArray<float>, OwnedArray<float>, OwnedArray<float>, PyObj>> rsvd_packed_subset(
    Arr<uint8_t, 2> packed, uint64_t n_samples, uint64_t k, std::optional<Arr<int64_t, 1>> sample_indices,
    uint64_t seed, uint64_t power, double tol);
// Haseman-Elston regression (py/he.cpp).
using HeTuple = Result<std::tuple<double, double, double, bool, uint64_t, double, uint64_t, double, double, double,
                                  double, double>>;
// Genotypes come from prefix, or from packed together with packed_n_samples, maf and row_flip,
// which are all optional here.
HeTuple he_pcg_bed(std::string prefix, Arr<int64_t, 1> train_sample_indices, Arr<double, 1> y_train,
                   std::optional<Arr<bool, 1>> site_keep, uint64_t trace_samples, uint64_t trace_probe_batch,
                   double tol, uint64_t max_iter, uint64_t block_rows, double std_eps, bool use_train_maf,
                   bool exact_trace_debug, uint64_t exact_trace_max_n, uint64_t threads, uint64_t seed,
                   std::optional<Arr<uint8_t, 2>> packed, uint64_t packed_n_samples,
                   std::optional<Arr<float, 1>> maf, std::optional<Arr<bool, 1>> row_flip,
                   std::optional<Arr<double, 2>> x_cov, uint64_t blas_threads);
// Genomic prediction (py/gs.cpp).
using RrblupTuple = Result<std::tuple<OwnedArray<double>, OwnedArray<double>, double, bool, uint64_t, double,
                                      uint64_t, double, double, OwnedArray<float>>>;
// The test set, the local prediction indices and site_keep may all be omitted, and
// compute_trainvar is a switch.
RrblupTuple rrblup_pcg_bed(std::string prefix, Arr<int64_t, 1> train_sample_indices, Arr<double, 1> y_train,
                           std::optional<Arr<int64_t, 1>> test_sample_indices,
                           std::optional<Arr<int64_t, 1>> train_pred_local_indices,
                           std::optional<Arr<bool, 1>> site_keep, double lambda_value, double tol,
                           uint64_t max_iter, uint64_t block_rows, double std_eps, uint64_t threads,
                           Callback progress_callback, uint64_t progress_every, bool compute_trainvar,
                           std::optional<Arr<uint8_t, 2>> packed, uint64_t packed_n_samples,
                           std::optional<Arr<float, 1>> maf, std::optional<Arr<bool, 1>> row_flip,
                           uint64_t blas_threads);
using GblupTuple = Result<std::tuple<OwnedArray<double>, OwnedArray<double>, double, double, double, double,
                                     std::string, double, uint64_t, double, double, OwnedArray<double>>>;
// estimate_only, return_effect and return_variance_components are switches on what comes back.
GblupTuple gblup_reml_packed_bed(std::string prefix, Arr<int64_t, 1> train_sample_indices, Arr<double, 1> y_train,
                                 std::optional<Arr<int64_t, 1>> test_sample_indices,
                                 std::optional<Arr<int64_t, 1>> train_pred_local_indices,
                                 std::optional<Arr<bool, 1>> site_keep, double g_eps, double low, double high,
                                 uint64_t max_iter, double tol, uint64_t block_rows, uint64_t threads,
                                 bool return_variance_components, bool estimate_only, bool return_effect);

// Alignments and neighbour-joining trees (py/tree.cpp).
Result<OwnedArray<uint8_t>> geno_chunk_to_alignment_u8(Arr<float, 2> geno, Arr<uint8_t, 1> ref_codes,
                                                       Arr<uint8_t, 1> alt_codes);
// Takes allele strings per site instead of numeric codes.
Result<OwnedArray<uint8_t>> geno_chunk_to_alignment_u8_sites(Arr<float, 2> geno, std::vector<std::string> ref_alleles,
                                                             std::vector<std::string> alt_alleles);
// Takes SiteInfo entries in place of allele strings.
Result<OwnedArray<uint8_t>> geno_chunk_to_alignment_u8_siteinfo(Arr<float, 2> geno, std::vector<SiteInfo> sites);
// nj_approx and top_hits_k are passed along with min_overlap and max_taxa.
Result<std::string> nj_newick_from_alignment_u8(Arr<uint8_t, 2> aln, std::vector<std::string> sample_ids,
                                                uint64_t min_overlap, uint64_t max_taxa, uint64_t threads,
                                                std::string nj_approx, uint64_t top_hits_k);
// Takes a distance matrix directly, with no overlap or thread options.
Result<std::string> nj_newick_from_distance_matrix(Arr<double, 2> dist, std::vector<std::string> sample_ids,
                                                   uint64_t max_taxa);

// Maximum-likelihood trees (py/ml_tree.cpp).
Result<std::string> ml_newick_from_alignment_u8(Arr<uint8_t, 2> aln, std::vector<std::string> sample_ids,
                                                uint64_t min_overlap, uint64_t max_taxa, uint64_t threads,
                                                std::string ml_mode, uint64_t bootstrap_niter,
                                                std::string support_mode);

}  // namespace qv::py
