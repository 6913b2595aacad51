// The module: initialisation and the registration table of every class and
// function, in their fixed order. Each row names its glue function (src/py/)
// and its parameters; rows of families not built yet are kept as comments so
// the table keeps its order.
#define QV_NUMPY_IMPORT
#include "binding.h"

#include <atomic>
#include <mutex>

#include "py/functions.h"
#include "py/siteinfo.h"

namespace {

using qv::py::FunctionEntry;

// One registered class: the attribute name under which build_module adds it, and the function
// build_module calls once per build for the type object. build_module never releases that object,
// so it is treated as a borrowed reference, and a null return abandons the whole build.
struct ClassEntry {
  const char* name;
  PyObject* (*type_object)();  // built on first use, then reused
};

// Classes, in registration order.
const std::vector<ClassEntry>& class_table() {
  // A function-local static, so the table is built once, on the first call, with its
  // initialisation serialised by the language, and lives until exit; its row order is the order of
  // the class attributes and of their names in __all__.
  static const std::vector<ClassEntry> t = {
      QV_CLASS(BedChunkReader),
      QV_CLASS(BedMmapReader),
      QV_CLASS(NpyMmapReader),
      QV_CLASS(VcfChunkReader),
      QV_CLASS(HmpChunkReader),
      QV_CLASS(TxtChunkReader),
      QV_CLASS(PlinkStreamWriter),
      QV_CLASS(VcfStreamWriter),
      QV_CLASS(HmpStreamWriter),
      QV_CLASS(GwasAssocTsvWriter),
      QV_CLASS(SimChunkGenerator),
      QV_CLASS(SimEngine),
      QV_CLASS(SimTraitAccumulator),
      QV_CLASS(SiteInfo),
      QV_CLASS(PyMergeStats),
      QV_CLASS(PyConvertStats),
  };
  // Returned by reference, so no build copies the table.
  return t;
}

// Functions, in registration order.
std::vector<FunctionEntry> function_table() {
  // Returned by value, a new vector at each call; build_module keeps the first copy it makes. Each
  // row gives the Python parameter text with its defaults, and QV_FN_DOC rows add a docstring. Row
  // order fixes the order of __all__; a name given twice would be appended to __all__ twice, with
  // the later function left as the attribute.
  return {
    // 1-5: bit-word kernels (subsystem 1)
      QV_FN(popcount, "words"),
      QV_FN(and_popcount, "lhs, rhs"),
      QV_FN(bitand_assign, "dst, rhs"),
      QV_FN(bitor_into, "dst, src"),
      QV_FN(bitnot_masked, "words, n_valid_bits"),
    // 6-11: scores of bit-packed 0/1 features (subsystem 14)
      QV_FN_PLAIN(score_binary_ba, "y, bits, n_samples=None"),
      QV_FN_PLAIN(score_binary_mcc, "y, bits, n_samples=None"),
      QV_FN_PLAIN(score_binary_ba_mcc_batch, "y, bits, n_samples=None"),
      QV_FN_PLAIN(score_cont_mean_diff, "y, bits, n_samples=None"),
      QV_FN_PLAIN(score_cont_corr, "y, bits, n_samples=None"),
      QV_FN_PLAIN(score_cont_mean_diff_corr_batch, "y, bits, n_samples=None"),
    // 12-17: beam search on "QVBIN001" files (subsystem 14)
      QV_FN_DOC(beam_search_and_binary_mcc_bin, "bin_path, y, max_pick=3, beam_width=128",
                "Run MCC-based AND beam search directly on QVBIN001 (`qv gformat` .bin) input.\n\nReturns `(selected_indices, best_score)`."),
      QV_FN_DOC(beam_search_and_binary_mcc_bin_indices, "bin_path, y, snp_indices, max_pick=3, beam_width=128",
                "Run MCC-based AND beam search on selected row indices from QVBIN001 input.\n\nReturns `(selected_indices_global, best_score)`."),
      QV_FN_DOC(beam_scan_windows_binary_mcc_bin,
                "bin_path, y, max_pick=3, beam_width=5, extension=50000, step=None, return_window_results=False",
                "Run MCC-based AND beam search over chromosome windows derived from site metadata.\n\n"
                "Windows are built and scanned in native code, so no per-site object is converted and no "
                "per-window call is dispatched from Python.\n\n"
                "Returns:\n"
                "- selected indices on global BIN row space\n"
                "- best score\n"
                "- best window chrom/start/end and candidate count\n"
                "- number of non-empty windows evaluated\n"
                "- optional per-window summaries when `return_window_results=true`"),
      QV_FN_DOC(beam_search_and_continuous_corr_bin, "bin_path, y, max_pick=3, beam_width=128",
                "Run abs-correlation-based AND beam search directly on QVBIN001 (`qv gformat` .bin) input.\n\nReturns `(selected_indices, best_score)`, where `best_score = max(abs(corr(y, xcombine)))`."),
      QV_FN_DOC(beam_search_and_continuous_corr_bin_indices, "bin_path, y, snp_indices, max_pick=3, beam_width=128",
                "Run abs-correlation-based AND beam search on selected row indices from QVBIN001 input.\n\nReturns `(selected_indices_global, best_score)`."),
      QV_FN_DOC(beam_scan_windows_continuous_corr_bin,
                "bin_path, y, max_pick=3, beam_width=5, extension=50000, step=None, return_window_results=False",
                "Run abs-correlation-based AND beam search over chromosome windows.\n\n"
                "Returns:\n"
                "- selected indices on global BIN row space\n"
                "- best score (abs corr)\n"
                "- best window chrom/start/end and candidate count\n"
                "- number of non-empty windows evaluated\n"
                "- optional per-window summaries when `return_window_results=true`"),
    // 18-21: merging, conversion, counting (subsystem 8)
      QV_FN(merge_genotypes, "inputs, out, out_fmt=None, sample_prefix=False, maf=0.0, geno=1.0"),
      QV_FN(convert_genotypes, "input, out, out_fmt=None, progress_callback=None, progress_every=10000, threads=0, snps_only=True, maf=0.0, geno=1.0, impute=False, model='add', het=0.02, sample_ids=None, sample_indices=None"),
      QV_FN_PLAIN(count_vcf_snps, "path"),
      QV_FN_PLAIN(count_hmp_snps, "path"),
    // 22-25: loaders of PLINK sets (subsystem 3)
      QV_FN_PLAIN(load_bed_2bit_packed, "prefix"),
      QV_FN_PLAIN(scan_bed_2bit_packed_stats, "prefix"),
      QV_FN_PLAIN(prepare_bed_2bit_packed,
                  "prefix, maf_threshold=0.0, max_missing_rate=1.0, het_threshold=0.0, snps_only=False"),
      QV_FN_PLAIN(load_bed_u8_matrix, "prefix, maf_threshold=None, max_missing_rate=None, fill_missing=None"),
    // 26: site tables (subsystem 8)
      QV_FN_PLAIN(load_site_info, "path_or_prefix, delimiter=None"),
    // 27: bit-plane packing (subsystem 3)
      QV_FN(gfd_packbits_from_dosage_block, "block"),
    // 28: trait simulation (subsystem 16)
      QV_FN(sim_trait_accumulate_i8_f32, "y, g, beta"),
    // 29: GWAS result tables (subsystem 2)
      QV_FN_PLAIN(load_gwas_triplet_fast, "path, chrom_candidates, pos_candidates, p_candidates"),
    // 30-36: linear-model scans (subsystem 4)
      QV_FN_DOC(glmf32, "y, x, ixx, g, step=10000, threads=0",
                "Fast GLM interface:\ny: (n,) float64\nX: (n, q0) float64\nixx: (q0, q0) float64\n"
                "G: (m, n) float32 (marker rows)\n\nReturns: (m, q0 + 3) float64\n  col0: beta_snp\n"
                "  col1: se_snp\n  col2..: p-values for coefficients (q0 covariates + snp)"),
      QV_FN_DOC(glmf32_full, "y, x, ixx, g, step=10000, threads=0",
                "Full GLM interface (returns beta/se/p for all coefficients).\n\n"
                "Returns: (m, 3 * (q0 + 1)) float64\n"
                "  For each coefficient j (0..q0 covariates, q0 is SNP):\n"
                "    col[3*j+0] = beta_j\n    col[3*j+1] = se_j\n    col[3*j+2] = p_j"),
      QV_FN(glm_ixx_from_x_qr, "y, x"),
      QV_FN(glmf32_packed, "y, x, ixx, packed, n_samples, row_flip, row_maf, sample_indices=None, step=10000, threads=0"),
      QV_FN(glmf32_packed_assoc, "y, x, ixx, packed, n_samples, row_flip, row_maf, sample_indices=None, step=10000, threads=0, progress_callback=None, progress_every=0"),
      QV_FN(glmf32_packed_assoc_to_tsv, "y, x, ixx, packed, n_samples, row_flip, row_maf, chrom, pos, allele0, allele1, out_tsv, sample_indices=None, row_indices=None, step=10000, threads=0, progress_callback=None, progress_every=0"),
      QV_FN_DOC(lm_stream_bed_to_tsv,
                "prefix, y, x, ixx, out_tsv, sample_ids=None, maf_threshold=0.0, "
                "max_missing_rate=1.0, genetic_model=\"add\", het_threshold=0.02, snps_only=False, "
                "chunk_size=10000, threads=0, progress_callback=None, progress_every=0, "
                "mmap_window_mb=None",
                "End-to-end LM streaming scan on PLINK BED:\nread BED chunk -> per-row "
                "filter/model/center -> parallel LM assoc -> write TSV"),
    // 37: relationship-matrix timing (subsystem 5)
      QV_FN(grm_sim_bench_f32, "n_rows, n_samples, mode='threadsat_reduce', batch_rows=1024, threads=0, repeats=3, seed=1311768467463790320"),
    // 38-40: packed decoding (subsystem 3)
      QV_FN(bed_packed_row_flip_mask, "packed, n_samples"),
      QV_FN(bed_packed_decode_rows_f32, "packed, n_samples, row_indices, row_flip, row_maf, sample_indices=None"),
      QV_FN(bed_packed_decode_stats_f64, "packed, n_samples, row_flip, row_maf, sample_indices, threads=0"),
    // 41-44: linkage disequilibrium (subsystem 9)
      QV_FN(bed_packed_ld_prune_maf_priority, "packed, n_samples, chrom_codes, positions, window_bp=None, window_variants=None, step_variants=1, r2_threshold=0.2, threads=0"),
      QV_FN(bed_ldblock_r2_native, "bfile, chrom_ranges, start_bp, end_bp, selected_chrom=None, selected_pos=None, threads=0"),
      QV_FN(packed_prune_kernel_stats, "reset=False"),
      QV_FN(bed_prune_to_plink_native, "src_prefix, out_prefix, window_bp=None, window_variants=None, step_variants=1, r2_threshold=0.2, threads=0, progress_callback=None, progress_every=0"),
    // 45-47: signed hashing (subsystem 3)
      QV_FN(bed_packed_signed_hash_f32, "packed, n_samples, row_flip, row_maf, n_buckets, seed=20260428, sample_indices=None, row_missing=None, min_maf=0.0, max_missing=1.0, standardize=True, threads=0, progress_callback=None, progress_every=0"),
      QV_FN(bed_packed_signed_hash_ztz_stats_f64, "packed, n_samples, row_flip, row_maf, n_buckets, train_sample_indices, y_train, seed=20260428, row_missing=None, min_maf=0.0, max_missing=1.0, standardize=True, threads=0, sample_block=1024, progress_callback=None, progress_every=0"),
      QV_FN(bed_packed_signed_hash_kernels_f64, "packed, n_samples, row_flip, row_maf, n_buckets, train_sample_indices, test_sample_indices=None, seed=20260428, row_missing=None, min_maf=0.0, max_missing=1.0, standardize=True, threads=0, bucket_block=64, progress_callback=None, progress_every=0"),
    // 48-50: BED filters (subsystem 3)
      QV_FN_PLAIN(bed_filter_stream_to_plink_native,
                  "src_prefix, out_prefix, maf_threshold=0.0, max_missing_rate=1.0, model=None, "
                  "het_threshold=None"),
      QV_FN_PLAIN(bed_filter_to_plink_native,
                  "src_prefix, out_prefix, maf_threshold=0.0, max_missing_rate=1.0, fill_missing=False, "
                  "model=None, het_threshold=None, sample_ids=None, snp_sites=None, bim_range=None, "
                  "chr_keys=None, bp_min=None, bp_max=None, ranges=None"),
      QV_FN_PLAIN(bed_mmap_filter_to_plink_native,
                  "src_prefix, out_prefix, maf_threshold=0.0, max_missing_rate=1.0, het_threshold=0.0, "
                  "block_rows=8192, parallel=True"),
    // 51-53: packed products (subsystem 3)
      QV_FN(cross_grm_times_alpha_packed_f64, "packed, n_samples, row_flip, row_maf, sample_indices, m_alpha, m_mean, alpha_sum, mean_sq, mean_malpha, m_var_sum, block_rows=4096, threads=0"),
      QV_FN(packed_malpha_f64, "packed, n_samples, row_flip, row_maf, sample_indices, alpha, block_rows=4096, threads=0"),
      QV_FN(packed_malpha_mode_f64, "packed, n_samples, row_flip, row_maf, sample_indices, alpha, mode='a', block_rows=4096, threads=0"),
    // 54-56: genomic prediction (subsystem 11)
      QV_FN(he_pcg_bed, "prefix, train_sample_indices, y_train, site_keep=None, trace_samples=32, trace_probe_batch=64, tol=1e-6, max_iter=32, block_rows=4096, std_eps=1e-12, use_train_maf=True, exact_trace_debug=False, exact_trace_max_n=256, threads=0, seed=20260512, packed=None, packed_n_samples=0, maf=None, row_flip=None, x_cov=None, blas_threads=0"),
      QV_FN(rrblup_pcg_bed, "prefix, train_sample_indices, y_train, test_sample_indices=None, train_pred_local_indices=None, site_keep=None, lambda_value=10000.0, tol=1e-4, max_iter=100, block_rows=4096, std_eps=1e-12, threads=0, progress_callback=None, progress_every=0, compute_trainvar=False, packed=None, packed_n_samples=0, maf=None, row_flip=None, blas_threads=0"),
      QV_FN(gblup_reml_packed_bed, "prefix, train_sample_indices, y_train, test_sample_indices=None, train_pred_local_indices=None, site_keep=None, g_eps=1e-8, low=...=-6.0, high=6.0, max_iter=50, tol=1e-4, block_rows=4096, threads=0, return_variance_components=False, estimate_only=False, return_effect=False"),
    // 57-60: BLAS and LAPACK back end (subsystem 1)
      QV_FN_PLAIN(native_sgemm_backend, ""),
      QV_FN_PLAIN(native_eigh_lapack_backend, ""),
      QV_FN_PLAIN(native_blas_set_num_threads, "threads"),
      QV_FN_PLAIN(native_blas_get_num_threads, ""),
    // 61-64: eigen-decomposition (subsystem 1)
      QV_FN_PLAIN(native_eigh_debug_f64, "n=2048, threads=0, seed=20260501, driver=None, jobz=\"V\", require_lapack=False"),
      QV_FN_PLAIN(native_eigh_from_array_f64, "a, threads=0, driver=None, jobz=\"V\", require_lapack=False"),
      QV_FN_PLAIN(native_eigh_from_matrix_file_f64, "path, threads=0, driver=None, jobz=\"V\", require_lapack=False"),
      QV_FN_PLAIN(native_eigh_from_array_f64_inplace, "a, threads=0, driver=None, jobz=\"V\", require_lapack=False"),
    // 65-67: multi-trait ranking (subsystem 12)
      QV_FN(top_fit_model, "sample_ids, trait_names, y_true_raw, y_pred_oof_raw, selected_models=None, mode='auto', exact_threshold=20000, max_iter=50, tol=1e-6, l2=1e-4, damping=1e-6, max_backtracking=12, line_search_shrink=0.5, line_search_c1=1e-4, batch_size=1024, epochs=20, learning_rate=0.01, beta1=0.9, beta2=0.999, eps=1e-8, normalize_weights=True, seed=2026, calibration_mode='linear'"),
      QV_FN(top_rank_to_target_sample, "model, train_sample_ids, trait_names, y_true_raw, y_pred_oof_raw, candidate_ids, y_candidate_pred_raw, target_sample_id"),
      QV_FN(top_rank_to_target_values, "model, trait_names, candidate_ids, y_candidate_pred_raw, target_values"),
    // 68-73: relationship matrices (subsystem 5)
      QV_FN(grm_packed_bed_f32, "prefix, method=1, maf_threshold=0.02, max_missing_rate=0.05, block_cols=65536, threads=0, progress_callback=None, progress_every=0"),
      QV_FN(grm_stream_bed_f32, "prefix, method=1, maf_threshold=0.02, max_missing_rate=0.05, block_cols=65536, threads=0, progress_callback=None, progress_every=0, mmap_window_mb=None"),
      QV_FN(grm_stream_bed_f32_to_npy, "prefix, out_npy_path, method=1, maf_threshold=0.02, max_missing_rate=0.05, block_cols=65536, threads=0, progress_callback=None, progress_every=0, mmap_window_mb=None"),
      QV_FN(grm_packed_f32, "packed, n_samples, row_flip, row_maf, sample_indices=None, method=1, block_cols=65536, threads=0, progress_callback=None, progress_every=0"),
      QV_FN(grm_packed_f32_with_stats, "packed, n_samples, row_flip, row_maf, sample_indices=None, method=1, block_cols=65536, threads=0, progress_callback=None, progress_every=0"),
      QV_FN(grm_packed_f64_with_stats, "packed, n_samples, row_flip, row_maf, sample_indices=None, method=1, block_cols=65536, threads=0, progress_callback=None, progress_every=0"),
    // 74-75: packed M'M and PCA covariates (subsystem 11)
      QV_FN(packed_mtm_f64, "packed, n_samples, row_flip, row_maf, sample_indices=None, block_rows=2048, threads=0, progress_callback=None, progress_every=0"),
      QV_FN(farmcpu_q_packed_grm_pca_f32, "packed, n_samples, row_flip, row_maf, qdim, sample_indices=None, method=1, block_cols=2048, threads=0, progress_callback=None, progress_every=0"),
    // 76-85: FarmCPU and the multi-trait driver (subsystem 7)
      QV_FN(farmcpu_rem_dense, "sz, n_lead, pvalue, pos, g, y, x, delta_exp_start=-5.0, delta_exp_end=5.0, delta_step=0.1, svd_eps=1e-8"),
      QV_FN(farmcpu_rem_packed, "sz, n_lead, pvalue, pos, packed, n_samples, row_flip, row_maf, y, x, sample_indices=None, delta_exp_start=-5.0, delta_exp_end=5.0, delta_step=0.1, svd_eps=1e-8"),
      QV_FN(farmcpu_super_dense, "row_indices, pvalue, g, thr=0.7"),
      QV_FN(farmcpu_super_packed, "row_indices, pvalue, packed, n_samples, row_flip, row_maf, sample_indices=None, thr=0.7"),
      QV_FN(farmcpu_packed_to_tsv, "y, x_cov, chrom, pos, allele0, allele1, packed, n_samples, row_flip, row_maf, out_tsv, sample_indices=None, row_indices=None, threshold=0.05, max_iter=30, qtn_bound=None, nbin=5, szbin=..., threads=0, progress_callback=None, pseudo_tsv=None"),
      QV_FN(gwas_packed_unified_to_tsv, "jobs, packed, n_samples, row_flip, row_maf, chrom, pos, allele0, allele1, step=10000, threads=0, progress_callback=None, progress_every=0, row_indices=None"),
      QV_FN(gwas_trait_model_dispatch_v2, "models, traits, include_farmcpu=False, use_packed_fastlmm=True"),
      QV_FN(gwas_trait_model_schedule, "models, traits, include_farmcpu=False"),
      QV_FN(gwas_lmm_lm_null_lrt_decision, "y, x_cov, lmm_ml0, alpha=0.05, boundary_mixture=True"),
      QV_FN(farmcpu_write_assoc_tsv, "chrom, pos, allele0, allele1, maf, beta, se, pwald, n_obs, df, out_tsv, qtn_idx=None, pseudo_tsv=None"),
    // 86-101: mixed models (subsystem 6)
      QV_FN(lmm_reml_null_f32, "s, xcov, y_rot, low, high, max_iter=50, tol=1e-2"),
      QV_FN(ml_loglike_null_f32, "s, xcov, y_rot, log10_lbd"),
      QV_FN(ai_reml_null_f64, "s, xcov, y_rot, max_iter=100, tol=1e-6, min_var=1e-12"),
      QV_FN(ai_reml_multi_f64, "k_stack, xcov, y, max_iter=100, tol=1e-6, min_var=1e-12, trace_probes=8, trace_seed=42"),
      QV_FN(lmm_reml_chunk_f32, "s, xcov, y_rot, low, high, g_rot_chunk, max_iter=50, tol=1e-2, threads=0, nullml=None"),
      QV_FN(lmm_reml_chunk_from_snp_f32, "s, xcov, y_rot, low, high, snp_chunk, u_t, max_iter=50, tol=1e-2, threads=0, nullml=None, rotate_block_rows=256"),
      QV_FN(lmm_assoc_chunk_f32, "s, xcov, y_rot, log10_lbd, g_rot_chunk, threads=0, nullml=None"),
      QV_FN(lmm_assoc_chunk_from_snp_f32, "s, xcov, y_rot, log10_lbd, snp_chunk, u_t, threads=0, nullml=None, rotate_block_rows=512"),
      QV_FN(lmm_rotate_x_y_with_ut_f64, "u_t, x, y, threads=0"),
      QV_FN(lmm_reml_assoc_packed_f32, "packed, n_samples, row_flip, row_maf, s, xcov, y_rot, u_t, sample_indices=None, row_indices=None, low=-5.0, high=5.0, max_iter=50, tol=0.01, threads=0, model=\"add\", progress_callback=None, progress_every=0, nullml=None, init_log10_lbd=None, rotate_block_rows=256"),
      QV_FN(lmm_reml_assoc_packed_f32_to_tsv, "packed, n_samples, row_flip, row_maf, s, xcov, y_rot, u_t, chrom, pos, allele0, allele1, out_tsv, sample_indices=None, row_indices=None, low=-5.0, high=5.0, max_iter=50, tol=0.01, threads=0, model=\"add\", progress_callback=None, progress_every=0, nullml=None, init_log10_lbd=None, rotate_block_rows=256"),
      QV_FN(fastlmm_assoc_chunk_f32, "s, u1tx, u2tx, u1ty, u2ty, log10_lbd, u1tsnp_chunk, u2tsnp_chunk, threads=0, nullml=None"),
      QV_FN_DOC(fastlmm_assoc_packed_f32, "packed, n_samples, row_flip, row_maf, u, s, y, x=None, sample_indices=None, row_indices=None, low=..., high=5.0, max_iter=50, tol=1e-2, tau=0.0, threads=0, model=\"add\", progress_callback=None, progress_every=0, fixed_lbd=None, fixed_ml0=None", "With sample_indices, rows sample_indices and the first len(y) columns of u are taken as the eigenvectors of the selected samples' own relationship matrix: the caller decomposes the kinship of those samples."),
      QV_FN_DOC(fastlmm_assoc_packed_f32_to_tsv, "packed, n_samples, row_flip, row_maf, u, s, y, x, sample_indices, low, high, max_iter, tol, tau, threads, model, chrom, pos, allele0, allele1, out_tsv, progress_callback, progress_every, fixed_lbd, fixed_ml0, row_indices", "With sample_indices, rows sample_indices and the first len(y) columns of u are taken as the eigenvectors of the selected samples' own relationship matrix: the caller decomposes the kinship of those samples."),
      QV_FN(fastlmm_reml_null_f32, "s, u1tx, u2tx, u1ty, u2ty, low, high, max_iter=50, tol=1e-2, model=\"add\""),
      QV_FN(fastlmm_reml_chunk_f32, "s, u1tx, u2tx, u1ty, u2ty, snp_chunk, u1t, low, high, max_iter=50, tol=1e-2, threads=0, nullml=None, model=\"add\""),
    // 102-107: Bayesian marker regression (subsystem 10)
      QV_FN(bayesa, "y, m, x=None, n_iter=200, burnin=100, thin=1, r2=0.5, df0_b=5.0, shape0=1.1, rate0=None, s0_b=None, df0_e=5.0, s0_e=None, min_abs_beta=1e-9, seed=None"),
      QV_FN(bayesb, "y, m, x=None, n_iter=200, burnin=100, thin=1, r2=0.5, df0_b=5.0, shape0=1.1, rate0=None, s0_b=None, prob_in=0.5, counts=10.0, df0_e=5.0, s0_e=None, seed=None"),
      QV_FN(bayescpi, "y, m, x=None, n_iter=200, burnin=100, thin=1, r2=0.5, df0_b=5.0, s0_b=None, prob_in=0.5, counts=10.0, df0_e=5.0, s0_e=None, seed=None"),
      QV_FN(bayesa_packed, "y, packed, n_samples, row_flip, row_maf, row_mean, row_inv_sd, sample_indices=None, x=None, n_iter=200, burnin=100, thin=1, r2=0.5, df0_b=5.0, shape0=1.1, rate0=None, s0_b=None, df0_e=5.0, s0_e=None, min_abs_beta=1e-9, threads=0, seed=None"),
      QV_FN(bayesb_packed, "y, packed, n_samples, row_flip, row_maf, row_mean, row_inv_sd, sample_indices=None, x=None, n_iter=200, burnin=100, thin=1, r2=0.5, df0_b=5.0, shape0=1.1, rate0=None, s0_b=None, prob_in=0.5, counts=10.0, df0_e=5.0, s0_e=None, threads=0, seed=None"),
      QV_FN(bayescpi_packed, "y, packed, n_samples, row_flip, row_maf, row_mean, row_inv_sd, sample_indices=None, x=None, n_iter=200, burnin=100, thin=1, r2=0.5, df0_b=5.0, s0_b=None, prob_in=0.5, counts=10.0, df0_e=5.0, s0_e=None, threads=0, seed=None"),
    // 108-134: admixture and randomized SVD (subsystem 13)
      QV_FN_PLAIN(admx_multiply_at_omega, "g, omega, f"),
      QV_FN_PLAIN(admx_multiply_a_omega, "g, omega, f"),
      QV_FN_PLAIN(admx_multiply_at_omega_inplace, "g, omega, f, out, tile_cols=None"),
      QV_FN_PLAIN(admx_multiply_a_omega_inplace, "g, omega, f, out"),
      QV_FN_PLAIN(admx_rsvd_power_step_inplace, "g, omega, f, y_out, g_small_out, tile_cols=None"),
      QV_FN_PLAIN(admx_rsvd_stream, "genotype_path, k, seed=42, power=5, tol=1e-1, snps_only=True, maf=0.02, missing_rate=0.05, delimiter=None, mmap_window_mb=0"),
      QV_FN_PLAIN(admx_rsvd_stream_sample, "genotype_path, k, seed=42, power=5, tol=1e-1, snps_only=True, maf=0.02, missing_rate=0.05, delimiter=None, mmap_window_mb=0"),
      QV_FN_PLAIN(rsvd_packed_subset, "packed, n_samples, k, sample_indices=None, seed=42, power=5, tol=1e-1"),
      QV_FN_PLAIN(admx_allele_frequency, "g"),
      QV_FN_PLAIN(admx_loglikelihood, "g, p, q"),
      QV_FN_PLAIN(admx_loglikelihood_f32, "g, p, q"),
      QV_FN_PLAIN(admx_rmse_f32, "q1, q2"),
      QV_FN_PLAIN(admx_rmse_f64, "q1, q2"),
      QV_FN_PLAIN(admx_kl_divergence, "q1, q2"),
      QV_FN_PLAIN(admx_map_q_f32, "q"),
      QV_FN_PLAIN(admx_map_p_f32, "p"),
      QV_FN_PLAIN(admx_em_step, "g, p, q"),
      QV_FN_PLAIN(admx_em_step_inplace, "g, p, q, p_em, q_em"),
      QV_FN_PLAIN(admx_em_step_inplace_f32, "g, p, q, p_em, q_em, tile_cols=None"),
      QV_FN_PLAIN(admx_adam_update_p, "p0, p1, m_p, v_p, alpha, beta1, beta2, epsilon, t"),
      QV_FN_PLAIN(admx_adam_update_q, "q0, q1, m_q, v_q, alpha, beta1, beta2, epsilon, t"),
      QV_FN_PLAIN(admx_adam_update_p_inplace, "p0, p1, m_p, v_p, alpha, beta1, beta2, epsilon, t"),
      QV_FN_PLAIN(admx_adam_update_q_inplace, "q0, q1, m_q, v_q, alpha, beta1, beta2, epsilon, t"),
      QV_FN_PLAIN(admx_adam_update_p_inplace_f32, "p0, p1, m_p, v_p, alpha, beta1, beta2, epsilon, t"),
      QV_FN_PLAIN(admx_adam_update_q_inplace_f32, "q0, q1, m_q, v_q, alpha, beta1, beta2, epsilon, t"),
      QV_FN_PLAIN(admx_adam_optimize_f32, "g, p0, q0, lr=0.005, beta1=0.80, beta2=0.88, epsilon=1e-8, max_iter=1500, check_every=5, lr_decay=0.5, min_lr=1e-6, tile_cols=None"),
      QV_FN_PLAIN(admx_set_threads, "threads"),
    // 135-142: best conjunction and rule search (subsystem 14)
      QV_FN_PLAIN(fit_best_and_not, "x, y, response='binary', score='loglik', max_literals=0, allow_empty=True, weights=None"),
      QV_FN_PLAIN(tulvane_ml_feature_scores, "x, y, response=\"continuous\", method=\"auto\", n_estimators=200, max_depth=5, min_samples_leaf=1, bootstrap=True, seed=0, feature_subsample=0.0"),
      QV_FN_PLAIN(tulvane_ml_select_topk, "x, y, topk=20, response=\"continuous\", method=\"auto\", n_estimators=200, max_depth=5, min_samples_leaf=1, bootstrap=True, seed=0, feature_subsample=0.0"),
      QV_FN(tulvane_subset_bin_samples, "bin_path, out_bin_path, sample_indices"),
      QV_FN(tulvane_scan_groups_bin, "bin_path, y_train, groups, response='continuous', max_pick=3, beam_width=5, enforce_feature_exclusion=True"),
      QV_FN(tulvane_scan_windows_bin, "bin_path, y_train, response='continuous', max_pick=3, beam_width=5, extension=50000, step=None, enforce_feature_exclusion=True"),
      QV_FN(tulvane_eval_rule_bin, "bin_path, y, snp_indices, response='continuous'"),
      QV_FN(tulvane_prepare_input_bin, "input_path, out_bin_path, input_kind='auto', mode='bin', threads=0, maf=0.0, geno=1.0, impute=False, het=0.05, sample_ids=None, sample_indices=None"),
    // 143: bulk segregant analysis (subsystem 17)
      QV_FN_PLAIN(preprocess_bsa, "input_path, bulk1, bulk2, out_prefix, min_dp, min_gq, total_dp_min, total_dp_max, ref_allele_freq, depth_difference, window_mb, step_mb, ed_power=4"),
    // 144-149: phylogenetic trees (subsystem 15)
      QV_FN(geno_chunk_to_alignment_u8, "geno, ref_codes, alt_codes"),
      QV_FN(geno_chunk_to_alignment_u8_siteinfo, "geno, sites"),
      QV_FN(geno_chunk_to_alignment_u8_sites, "geno, ref_alleles, alt_alleles"),
      QV_FN(nj_newick_from_alignment_u8, "aln, sample_ids, min_overlap=1, max_taxa=2000, threads=0, nj_approx='exact', top_hits_k=64"),
      QV_FN(nj_newick_from_distance_matrix, "dist, sample_ids, max_taxa=20000"),
      QV_FN(ml_newick_from_alignment_u8, "aln, sample_ids, min_overlap=1, max_taxa=2000, threads=0, ml_mode=\"exact\", bootstrap_niter=0, support_mode=\"bootstrap\""),
  };
}

// Definition of a single-phase module; it must outlive the module, hence static storage. m_size 0
// means no per-module state, and the null slots leave no traverse, clear or free hooks. The name
// must match the PyInit_qorvel suffix, the symbol Python looks up for a module named qorvel.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "qorvel",  // m_name
    "",        // m_doc
    0,         // m_size
    nullptr,   // m_methods: functions are added by the initialiser
    nullptr, nullptr, nullptr, nullptr,
};

// ID of the one interpreter allowed to load the module, -1 until the first import claims it.
// Nothing resets it, so the claim stays even when that import's build fails later.
std::atomic<int64_t> g_interpreter_id{-1};
// The built module, with one strong reference held here. It is set only after a complete build and
// only while g_build_mutex is held, so null means no build has succeeded yet.
PyObject* g_module = nullptr;
// Serialises builds: a thread that finds g_module null waits here while another builds it, then
// finds the module ready.
std::mutex g_build_mutex;

// Appends name to the module's __all__, creating that list when the attribute is missing, then
// binds obj to name. obj is not consumed: setting the attribute adds the module's own reference,
// and the caller keeps and must release its own. Returns 0 on success and -1 with a Python error
// set otherwise.
int add_to_module(PyObject* module, const char* name, PyObject* obj) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (!all) {
    // Only a missing attribute means the list is to be created; any other lookup error is passed
    // on as it is.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    // The new list is stored on the module before use, so later calls find it through the same
    // lookup; the local reference from PyList_New is dropped at the end, like a looked-up one.
    all = PyList_New(0);
    if (!all || PyObject_SetAttrString(module, "__all__", all) < 0) {
      // Py_XDECREF covers the case where PyList_New itself returned null.
      Py_XDECREF(all);
      return -1;
    }
  }
  // A tuple or other sequence stored as __all__ is refused, since names are appended in place;
  // list subclasses pass the check.
  if (!PyList_Check(all)) {
    Py_DECREF(all);
    PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
    return -1;
  }
  PyObject* pyname = PyUnicode_FromString(name);
  // A failed conversion or append stops the process through Py_FatalError; this step never hands
  // an error back to the caller.
  if (!pyname || PyList_Append(all, pyname) < 0) {
    Py_XDECREF(pyname);
    Py_DECREF(all);
    Py_FatalError("could not append __name__ to __all__");
  }
  Py_DECREF(pyname);
  Py_DECREF(all);
  // The name is already in __all__ when the attribute is set; the result of the set, 0 or -1, is
  // the function's result.
  return PyObject_SetAttrString(module, name, obj);
}

// Builds the module object: creates it, adds each class in table order, makes the function entries
// once, wraps each in a built-in function object bound to the module and adds it under its own
// name. Any failure releases the partly built module and returns null; success returns a new
// reference owned by the caller.
PyObject* build_module() {
  PyObject* m = PyModule_Create2(&g_module_def, 3);
  // Nothing has been added yet, so a failed creation simply returns.
  if (!m) return nullptr;
  for (const auto& c : class_table()) {
    PyObject* t = c.type_object();
    // A class failure stops the build at once; the classes added before it go with the released
    // module.
    if (!t || add_to_module(m, c.name, t) < 0) {
      Py_DECREF(m);
      return nullptr;
    }
  }
  // Method definitions must outlive the function objects: keep them for the
  // life of the process.
  static std::vector<FunctionEntry>* entries = nullptr;
  try {
    // Only the first successful copy is kept, and a build after a failed one reuses it; the
    // unguarded check holds because build_module is only called from PyInit_qorvel with
    // g_build_mutex held.
    if (!entries) entries = new std::vector<FunctionEntry>(function_table());
  } catch (...) {
    // function_table can throw, for instance std::bad_alloc; no C++ exception may leave this C
    // entry path, so it is turned into a Python error and build_module returns what
    // handle_cpp_exception gives.
    Py_DECREF(m);
    return qv::py::handle_cpp_exception();
  }
  // Passed as the third argument of PyCFunction_NewEx, this string becomes each function's
  // __module__; one object serves every function and is released once, at the end or on failure.
  PyObject* modname = PyUnicode_FromString("qorvel");
  if (!modname) {
    Py_DECREF(m);
    return nullptr;
  }
  // By reference: each function object keeps the address of e.def, so the vector must not be
  // resized or copied after this point, or those addresses would dangle.
  for (auto& e : *entries) {
    // m becomes the function's __self__, as for module-level built-ins, and the new function holds
    // its own references to m and modname.
    PyObject* f = PyCFunction_NewEx(&e.def, m, modname);
    if (!f) {
      Py_DECREF(modname);
      Py_DECREF(m);
      return nullptr;
    }
    // The attribute name is read back from the function, so it is the def's own name and matches
    // what __name__ shows. The UTF-8 pointer lives inside n, which is therefore released only
    // after add_to_module has used s.
    PyObject* n = PyObject_GetAttrString(f, "__name__");
    const char* s = n ? PyUnicode_AsUTF8AndSize(n, nullptr) : nullptr;
    // A name that cannot be read or encoded counts as failure, the same as a failed add.
    const int rc = s ? add_to_module(m, s, f) : -1;
    Py_XDECREF(n);
    // The module now holds the function through its attribute; the creation reference is dropped
    // on every path.
    Py_DECREF(f);
    if (rc < 0) {
      Py_DECREF(modname);
      Py_DECREF(m);
      return nullptr;
    }
  }
  // The function objects keep their own references to modname, so dropping this one does not free
  // it while they live.
  Py_DECREF(modname);
  // The caller owns the returned reference; classes and functions are reachable through the
  // module's attributes and __all__.
  return m;
}

}  // namespace

// Single-phase entry point: the first import in the claiming interpreter builds the module; once
// it is built, later imports from that interpreter get the same object with a new reference, and
// an import from any other interpreter fails with ImportError.
extern "C" PyMODINIT_FUNC PyInit_qorvel(void) {
  PyInterpreterState* interp = PyInterpreterState_Get();
  const int64_t id = PyInterpreterState_GetID(interp);
  // -1 with an error pending means the interpreter's ID could not be read; the import fails with
  // that error.
  if (id == -1 && PyErr_Occurred()) return nullptr;
  int64_t expected = -1;
  // Compare-exchange claims the slot for the first interpreter; on a later call it fails but loads
  // the stored ID into expected. Example: interpreter 0 claims the slot; a later import from
  // interpreter 0 finds expected == 0 == id and goes on, while one from interpreter 1 finds 0 != 1
  // and is refused.
  if (!g_interpreter_id.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError,
                    "qorvel does not support sub-interpreters: it is already loaded in another "
                    "interpreter of this process");
    return nullptr;
  }
  // Fast path, taken with the interpreter lock held but not the mutex: a repeat import, such as
  // one after the module was removed from sys.modules, returns the existing object.
  if (g_module) {
    Py_INCREF(g_module);
    return g_module;
  }
  // Concurrent first imports: wait for the builder without holding the lock.
  std::unique_lock<std::mutex> lk(g_build_mutex, std::defer_lock);
  // The interpreter lock is dropped before blocking on the mutex and taken back after it: a
  // builder that holds the mutex may need the interpreter lock to run Python code during the
  // build, such as the NumPy import, and a waiter blocked while holding it would stall both.
  PyThreadState* ts = qv::py::release_lock();
  lk.lock();
  qv::py::take_lock_back(ts);
  // Checked again under the mutex: a thread that waited while another built the module finds it
  // set and skips a second build.
  if (!g_module) {
    // The NumPy C API is loaded before any function object exists. On failure the error stays
    // pending, g_module stays null and the mutex is released on return, so a later import tries
    // the whole build again.
    if (PyArray_ImportNumPyAPI() < 0) return nullptr;
    // Its failure also ends the import before the module is built; like every failure here, it
    // leaves the interpreter claim in place.
    if (qv::py::watch_interpreter_end() < 0) return nullptr;
    PyObject* m = build_module();
    if (!m) return nullptr;
    // Set only after build_module succeeded: g_module takes over the reference build_module
    // returned.
    g_module = m;
  }
  // Each successful import hands its caller a new reference, while g_module keeps its own for
  // later imports.
  Py_INCREF(g_module);
  return g_module;
}
