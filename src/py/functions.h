// Glue functions of every Python function, one header for the registration
// table. Each family's glue lives in src/py/<family>.cpp and calls its kernel.
#pragma once

#include "binding.h"

namespace qv::py {

// Bit-word kernels (py/bitwise.cpp).
uint64_t popcount(Arr<uint64_t, 1> words);
Result<uint64_t> and_popcount(Arr<uint64_t, 1> lhs, Arr<uint64_t, 1> rhs);
Status bitand_assign(ArrMut<uint64_t, 1> dst, Arr<uint64_t, 1> rhs);
Status bitor_into(ArrMut<uint64_t, 1> dst, Arr<uint64_t, 1> src);
Status bitnot_masked(ArrMut<uint64_t, 1> words, uint64_t n_valid_bits);

// GWAS result tables (py/gwasio.cpp).
Result<PyObj> load_gwas_triplet_fast(Path path, std::vector<std::string> chrom_candidates,
                                     std::vector<std::string> pos_candidates,
                                     std::vector<std::string> p_candidates);

// BLAS/LAPACK back end and eigen-decomposition (py/eigh.cpp).
using EighTuple = std::tuple<OwnedArray<double>, std::optional<OwnedArray<double>>, std::string,
                             std::string, uint64_t, int64_t, int64_t, int64_t, bool, double>;
using EighDebugTuple = std::tuple<std::string, std::string, std::string, uint64_t, int64_t, int64_t,
                                  int64_t, bool, double, double, double>;
std::string native_sgemm_backend();
std::string native_eigh_lapack_backend();
bool native_blas_set_num_threads(uint64_t threads);
int64_t native_blas_get_num_threads();
Result<EighDebugTuple> native_eigh_debug_f64(uint64_t n, uint64_t threads, uint64_t seed,
                                             std::optional<std::string> driver, std::string jobz,
                                             bool require_lapack);
Result<EighTuple> native_eigh_from_array_f64(Arr<double, 2> a, uint64_t threads,
                                             std::optional<std::string> driver, std::string jobz,
                                             bool require_lapack);
Result<EighTuple> native_eigh_from_matrix_file_f64(Path path, uint64_t threads,
                                                   std::optional<std::string> driver,
                                                   std::string jobz, bool require_lapack);
Result<EighTuple> native_eigh_from_array_f64_inplace(Arr<double, 2> a, uint64_t threads,
                                                     std::optional<std::string> driver,
                                                     std::string jobz, bool require_lapack);

// Relationship matrices (py/grm.cpp).
Result<OwnedArray<float>> grm_packed_f32(Arr<uint8_t, 2> packed, uint64_t n_samples, Arr<bool, 1> row_flip,
                                         Arr<float, 1> row_maf, std::optional<Arr<int64_t, 1>> sample_indices,
                                         uint64_t method, uint64_t block_cols, uint64_t threads,
                                         Callback progress_callback, uint64_t progress_every);
Result<std::tuple<OwnedArray<float>, OwnedArray<double>, double>> grm_packed_f32_with_stats(
    Arr<uint8_t, 2> packed, uint64_t n_samples, Arr<bool, 1> row_flip, Arr<float, 1> row_maf,
    std::optional<Arr<int64_t, 1>> sample_indices, uint64_t method, uint64_t block_cols, uint64_t threads,
    Callback progress_callback, uint64_t progress_every);
Result<std::tuple<OwnedArray<double>, OwnedArray<double>, double>> grm_packed_f64_with_stats(
    Arr<uint8_t, 2> packed, uint64_t n_samples, Arr<bool, 1> row_flip, Arr<float, 1> row_maf,
    std::optional<Arr<int64_t, 1>> sample_indices, uint64_t method, uint64_t block_cols, uint64_t threads,
    Callback progress_callback, uint64_t progress_every);
Result<std::tuple<OwnedArray<float>, uint64_t, uint64_t>> grm_stream_bed_f32(
    Path prefix, uint64_t method, float maf_threshold, float max_missing_rate, uint64_t block_cols,
    uint64_t threads, Callback progress_callback, uint64_t progress_every, std::optional<uint64_t> mmap_window_mb);
Result<std::tuple<uint64_t, uint64_t>> grm_stream_bed_f32_to_npy(
    Path prefix, Path out_npy_path, uint64_t method, float maf_threshold, float max_missing_rate,
    uint64_t block_cols, uint64_t threads, Callback progress_callback, uint64_t progress_every,
    std::optional<uint64_t> mmap_window_mb);
Result<std::tuple<OwnedArray<float>, uint64_t, uint64_t>> grm_packed_bed_f32(
    Path prefix, uint64_t method, float maf_threshold, float max_missing_rate, uint64_t block_cols,
    uint64_t threads, Callback progress_callback, uint64_t progress_every);
Result<std::tuple<double, double, double, double, uint64_t, std::string>> grm_sim_bench_f32(
    uint64_t n_rows, uint64_t n_samples, std::string mode, uint64_t batch_rows, uint64_t threads,
    uint64_t repeats, uint64_t seed);
// PLINK loaders (py/bed_load.cpp). The _impl form is also called by other
// families with the interpreter lock held.
Result<std::tuple<PyObj, OwnedArray<float>, OwnedArray<float>, OwnedArray<float>, uint64_t>>
load_bed_2bit_packed_impl(const std::string& prefix);
Result<std::tuple<PyObj, OwnedArray<float>, OwnedArray<float>, OwnedArray<float>, uint64_t>> load_bed_2bit_packed(
    Path prefix);
Result<std::tuple<PyObj, OwnedArray<float>, OwnedArray<float>, OwnedArray<float>, PyObj, PyObj, uint64_t, uint64_t>>
prepare_bed_2bit_packed_impl(const std::string& prefix, bool snps_only, float maf_threshold, float max_missing_rate,
                             float het_threshold);
Result<std::tuple<PyObj, OwnedArray<float>, OwnedArray<float>, OwnedArray<float>, PyObj, PyObj, uint64_t, uint64_t>>
prepare_bed_2bit_packed(Path prefix, float maf_threshold, float max_missing_rate, float het_threshold,
                        bool snps_only);
Result<std::tuple<OwnedArray<float>, OwnedArray<float>, OwnedArray<float>, PyObj, OwnedArray<float>, uint64_t>>
scan_bed_2bit_packed_stats(Path prefix);
Result<OwnedArray<uint8_t>> load_bed_u8_matrix(Path prefix, std::optional<float> maf_threshold,
                                               std::optional<float> max_missing_rate,
                                               std::optional<bool> fill_missing);

// Packed-record decoders (py/packed.cpp).
Result<PyObj> bed_packed_row_flip_mask(Arr<uint8_t, 2> packed, uint64_t n_samples);
Result<PyObj> bed_packed_decode_rows_f32(Arr<uint8_t, 2> packed, uint64_t n_samples,
                                                     Arr<int64_t, 1> row_indices, Arr<bool, 1> row_flip,
                                                     Arr<float, 1> row_maf,
                                                     std::optional<Arr<int64_t, 1>> sample_indices);
Result<std::tuple<OwnedArray<double>, OwnedArray<double>, OwnedArray<double>>> bed_packed_decode_stats_f64(
    Arr<uint8_t, 2> packed, uint64_t n_samples, Arr<bool, 1> row_flip, Arr<float, 1> row_maf,
    Arr<int64_t, 1> sample_indices, uint64_t threads);

// Packed block products (py/packed_products.cpp).
Result<OwnedArray<double>> packed_malpha_f64(Arr<uint8_t, 2> packed, uint64_t n_samples, Arr<bool, 1> row_flip,
                                             Arr<float, 1> row_maf, Arr<int64_t, 1> sample_indices,
                                             Arr<double, 1> alpha, uint64_t block_rows, uint64_t threads);
Result<OwnedArray<double>> packed_malpha_mode_f64(Arr<uint8_t, 2> packed, uint64_t n_samples,
                                                  Arr<bool, 1> row_flip, Arr<float, 1> row_maf,
                                                  Arr<int64_t, 1> sample_indices, Arr<double, 1> alpha,
                                                  std::string mode, uint64_t block_rows, uint64_t threads);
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
Result<std::tuple<OwnedArray<double>, OwnedArray<double>, OwnedArray<double>, OwnedArray<double>, double, uint64_t>>
bed_packed_signed_hash_ztz_stats_f64(Arr<uint8_t, 2> packed, uint64_t n_samples, Arr<bool, 1> row_flip,
                                     Arr<float, 1> row_maf, uint64_t n_buckets, Arr<int64_t, 1> train_sample_indices,
                                     Arr<double, 1> y_train, uint64_t seed, std::optional<Arr<float, 1>> row_missing,
                                     double min_maf, double max_missing, bool standardize, uint64_t threads,
                                     uint64_t sample_block, Callback progress_callback, uint64_t progress_every);
Result<std::tuple<OwnedArray<double>, OwnedArray<double>, uint64_t>> bed_packed_signed_hash_kernels_f64(
    Arr<uint8_t, 2> packed, uint64_t n_samples, Arr<bool, 1> row_flip, Arr<float, 1> row_maf, uint64_t n_buckets,
    Arr<int64_t, 1> train_sample_indices, std::optional<Arr<int64_t, 1>> test_sample_indices, uint64_t seed,
    std::optional<Arr<float, 1>> row_missing, double min_maf, double max_missing, bool standardize, uint64_t threads,
    uint64_t bucket_block, Callback progress_callback, uint64_t progress_every);

// BED filters and bit-plane packing (py/bedfilter.cpp).
OwnedArray<uint8_t> gfd_packbits_from_dosage_block(Arr<float, 2> block);
Result<std::tuple<uint64_t, uint64_t, uint64_t>> bed_filter_stream_to_plink_native(
    Path src_prefix, Path out_prefix, float maf_threshold, float max_missing_rate,
    std::optional<std::string> model, std::optional<float> het_threshold);
Result<std::tuple<uint64_t, uint64_t, uint64_t>> bed_filter_to_plink_native(
    Path src_prefix, Path out_prefix, float maf_threshold, float max_missing_rate,
    bool fill_missing, std::optional<std::string> model, std::optional<float> het_threshold,
    std::optional<std::vector<std::string>> sample_ids,
    std::optional<std::vector<std::pair<std::string, int32_t>>> snp_sites,
    std::optional<std::tuple<std::string, int32_t, int32_t>> bim_range, std::optional<std::vector<std::string>> chr_keys,
    std::optional<int32_t> bp_min, std::optional<int32_t> bp_max,
    std::optional<std::vector<std::tuple<std::string, int32_t, int32_t>>> ranges);
Result<std::tuple<uint64_t, uint64_t, uint64_t, uint64_t>> bed_mmap_filter_to_plink_native(
    Path src_prefix, Path out_prefix, float maf_threshold, float max_missing_rate, float het_threshold,
    uint64_t block_rows, bool parallel);

// BedMmapReader (py/bedmmap.cpp).
PyObject* BedMmapReader_type();

// Linear-model scans (py/glm.cpp).
Result<OwnedArray<double>> glmf32(Arr<double, 1> y, Arr<double, 2> x, Arr<double, 2> ixx,
                                  Arr<float, 2> g, size_t step, size_t threads);
Result<OwnedArray<double>> glmf32_full(Arr<double, 1> y, Arr<double, 2> x, Arr<double, 2> ixx,
                                       Arr<float, 2> g, size_t step, size_t threads);
Result<OwnedArray<double>> glm_ixx_from_x_qr(Arr<double, 1> y, Arr<double, 2> x);
Result<OwnedArray<double>> glmf32_packed(Arr<double, 1> y, Arr<double, 2> x, Arr<double, 2> ixx,
                                         Arr<uint8_t, 2> packed, uint64_t n_samples,
                                         Arr<bool, 1> row_flip, Arr<float, 1> row_maf,
                                         std::optional<Arr<int64_t, 1>> sample_indices,
                                         size_t step, size_t threads);
Result<OwnedArray<double>> glmf32_packed_assoc(
    Arr<double, 1> y, Arr<double, 2> x, Arr<double, 2> ixx, Arr<uint8_t, 2> packed,
    uint64_t n_samples, Arr<bool, 1> row_flip, Arr<float, 1> row_maf,
    std::optional<Arr<int64_t, 1>> sample_indices, size_t step, size_t threads,
    Callback progress_callback, uint64_t progress_every);
Result<uint64_t> glmf32_packed_assoc_to_tsv(
    Arr<double, 1> y, Arr<double, 2> x, std::optional<Arr<double, 2>> ixx, Arr<uint8_t, 2> packed,
    uint64_t n_samples, Arr<bool, 1> row_flip, Arr<float, 1> row_maf,
    std::vector<std::string> chrom, std::vector<int64_t> pos, std::vector<std::string> allele0,
    std::vector<std::string> allele1, Path out_tsv,
    std::optional<Arr<int64_t, 1>> sample_indices, std::optional<Arr<int64_t, 1>> row_indices,
    uint64_t step, uint64_t threads, Callback progress_callback, uint64_t progress_every);
Result<std::tuple<uint64_t, uint64_t>> lm_stream_bed_to_tsv(
    Path prefix, Arr<double, 1> y, Arr<double, 2> x, std::optional<Arr<double, 2>> ixx,
    Path out_tsv, std::optional<std::vector<std::string>> sample_ids, float maf_threshold,
    float max_missing_rate, std::string genetic_model, float het_threshold, bool snps_only,
    uint64_t chunk_size, uint64_t threads, Callback progress_callback, uint64_t progress_every,
    std::optional<uint64_t> mmap_window_mb);
// The packed scan to TSV behind glmf32_packed_assoc_to_tsv, also called by the
// multi-trait driver for its jobs of model "lm" (lock held on entry).
Result<uint64_t> glm_packed_scan_to_tsv(
    Arr<double, 1> y, Arr<double, 2> x, std::optional<Arr<double, 2>> ixx, Arr<uint8_t, 2> packed,
    uint64_t n_samples, Arr<bool, 1> row_flip, Arr<float, 1> row_maf,
    std::vector<std::string> chrom, std::vector<int64_t> pos, std::vector<std::string> allele0,
    std::vector<std::string> allele1, const std::string& out_tsv,
    std::optional<Arr<int64_t, 1>> sample_indices, std::optional<Arr<int64_t, 1>> row_indices,
    uint64_t step, uint64_t threads, Callback progress_callback, uint64_t progress_every);

}  // namespace qv::py
