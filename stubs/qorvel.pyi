"""Type stub of the qorvel extension module (written by stubs/make_stub.py).

Array parameters take exactly the NumPy element type given (nothing is
cast); the number of dimensions is part of each function's contract (see
docs/). Results are new arrays, lists, tuples and dicts.
"""
from collections.abc import Callable, Sequence
from types import EllipsisType
from typing import Any

import numpy as np
from numpy.typing import NDArray

__all__ = [
    'BedChunkReader',
    'BedMmapReader',
    'NpyMmapReader',
    'VcfChunkReader',
    'HmpChunkReader',
    'TxtChunkReader',
    'PlinkStreamWriter',
    'VcfStreamWriter',
    'HmpStreamWriter',
    'GwasAssocTsvWriter',
    'SimChunkGenerator',
    'SimEngine',
    'SimTraitAccumulator',
    'SiteInfo',
    'PyMergeStats',
    'PyConvertStats',
    'popcount',
    'and_popcount',
    'bitand_assign',
    'bitor_into',
    'bitnot_masked',
    'score_binary_ba',
    'score_binary_mcc',
    'score_binary_ba_mcc_batch',
    'score_cont_mean_diff',
    'score_cont_corr',
    'score_cont_mean_diff_corr_batch',
    'beam_search_and_binary_mcc_bin',
    'beam_search_and_binary_mcc_bin_indices',
    'beam_scan_windows_binary_mcc_bin',
    'beam_search_and_continuous_corr_bin',
    'beam_search_and_continuous_corr_bin_indices',
    'beam_scan_windows_continuous_corr_bin',
    'merge_genotypes',
    'convert_genotypes',
    'count_vcf_snps',
    'count_hmp_snps',
    'load_bed_2bit_packed',
    'scan_bed_2bit_packed_stats',
    'prepare_bed_2bit_packed',
    'load_bed_u8_matrix',
    'load_site_info',
    'gfd_packbits_from_dosage_block',
    'sim_trait_accumulate_i8_f32',
    'load_gwas_triplet_fast',
    'glmf32',
    'glmf32_full',
    'glm_ixx_from_x_qr',
    'glmf32_packed',
    'glmf32_packed_assoc',
    'glmf32_packed_assoc_to_tsv',
    'lm_stream_bed_to_tsv',
    'grm_sim_bench_f32',
    'bed_packed_row_flip_mask',
    'bed_packed_decode_rows_f32',
    'bed_packed_decode_stats_f64',
    'bed_packed_ld_prune_maf_priority',
    'bed_ldblock_r2_native',
    'packed_prune_kernel_stats',
    'bed_prune_to_plink_native',
    'bed_packed_signed_hash_f32',
    'bed_packed_signed_hash_ztz_stats_f64',
    'bed_packed_signed_hash_kernels_f64',
    'bed_filter_stream_to_plink_native',
    'bed_filter_to_plink_native',
    'bed_mmap_filter_to_plink_native',
    'cross_grm_times_alpha_packed_f64',
    'packed_malpha_f64',
    'packed_malpha_mode_f64',
    'he_pcg_bed',
    'rrblup_pcg_bed',
    'gblup_reml_packed_bed',
    'native_sgemm_backend',
    'native_eigh_lapack_backend',
    'native_blas_set_num_threads',
    'native_blas_get_num_threads',
    'native_eigh_debug_f64',
    'native_eigh_from_array_f64',
    'native_eigh_from_matrix_file_f64',
    'native_eigh_from_array_f64_inplace',
    'top_fit_model',
    'top_rank_to_target_sample',
    'top_rank_to_target_values',
    'grm_packed_bed_f32',
    'grm_stream_bed_f32',
    'grm_stream_bed_f32_to_npy',
    'grm_packed_f32',
    'grm_packed_f32_with_stats',
    'grm_packed_f64_with_stats',
    'packed_mtm_f64',
    'farmcpu_q_packed_grm_pca_f32',
    'farmcpu_rem_dense',
    'farmcpu_rem_packed',
    'farmcpu_super_dense',
    'farmcpu_super_packed',
    'farmcpu_packed_to_tsv',
    'gwas_packed_unified_to_tsv',
    'gwas_trait_model_dispatch_v2',
    'gwas_trait_model_schedule',
    'gwas_lmm_lm_null_lrt_decision',
    'farmcpu_write_assoc_tsv',
    'lmm_reml_null_f32',
    'ml_loglike_null_f32',
    'ai_reml_null_f64',
    'ai_reml_multi_f64',
    'lmm_reml_chunk_f32',
    'lmm_reml_chunk_from_snp_f32',
    'lmm_assoc_chunk_f32',
    'lmm_assoc_chunk_from_snp_f32',
    'lmm_rotate_x_y_with_ut_f64',
    'lmm_reml_assoc_packed_f32',
    'lmm_reml_assoc_packed_f32_to_tsv',
    'fastlmm_assoc_chunk_f32',
    'fastlmm_assoc_packed_f32',
    'fastlmm_assoc_packed_f32_to_tsv',
    'fastlmm_reml_null_f32',
    'fastlmm_reml_chunk_f32',
    'bayesa',
    'bayesb',
    'bayescpi',
    'bayesa_packed',
    'bayesb_packed',
    'bayescpi_packed',
    'admx_multiply_at_omega',
    'admx_multiply_a_omega',
    'admx_multiply_at_omega_inplace',
    'admx_multiply_a_omega_inplace',
    'admx_rsvd_power_step_inplace',
    'admx_rsvd_stream',
    'admx_rsvd_stream_sample',
    'rsvd_packed_subset',
    'admx_allele_frequency',
    'admx_loglikelihood',
    'admx_loglikelihood_f32',
    'admx_rmse_f32',
    'admx_rmse_f64',
    'admx_kl_divergence',
    'admx_map_q_f32',
    'admx_map_p_f32',
    'admx_em_step',
    'admx_em_step_inplace',
    'admx_em_step_inplace_f32',
    'admx_adam_update_p',
    'admx_adam_update_q',
    'admx_adam_update_p_inplace',
    'admx_adam_update_q_inplace',
    'admx_adam_update_p_inplace_f32',
    'admx_adam_update_q_inplace_f32',
    'admx_adam_optimize_f32',
    'admx_set_threads',
    'fit_best_and_not',
    'tulvane_ml_feature_scores',
    'tulvane_ml_select_topk',
    'tulvane_subset_bin_samples',
    'tulvane_scan_groups_bin',
    'tulvane_scan_windows_bin',
    'tulvane_eval_rule_bin',
    'tulvane_prepare_input_bin',
    'preprocess_bsa',
    'geno_chunk_to_alignment_u8',
    'geno_chunk_to_alignment_u8_siteinfo',
    'geno_chunk_to_alignment_u8_sites',
    'nj_newick_from_alignment_u8',
    'nj_newick_from_distance_matrix',
    'ml_newick_from_alignment_u8',
]


class BedChunkReader:
    def __init__(
        self,
        prefix: str,
        maf_threshold: float | None = None,
        max_missing_rate: float | None = None,
        fill_missing: bool | None = None,
        snp_range: tuple[int, int] | None = None,
        snp_indices: Sequence[int] | None = None,
        bim_range: tuple[str, int, int] | None = None,
        snp_sites: Sequence[tuple[str, int]] | None = None,
        sample_ids: Sequence[str] | None = None,
        sample_indices: Sequence[int] | None = None,
        mmap_window_mb: int | None = None,
        chr_keys: Sequence[str] | None = None,
        bp_min: int | None = None,
        bp_max: int | None = None,
        ranges: Sequence[tuple[str, int, int]] | None = None,
        model: str | None = None,
        het_threshold: float | None = None,
    ) -> None: ...
    def next_chunk(self, chunk_size: int) -> tuple[NDArray[np.float32], list[SiteInfo]] | None: ...
    def next_chunk_prepared(
        self,
        chunk_size: int,
        coding: str | None = None,
        snps_only: bool = False,
    ) -> tuple[NDArray[np.float32], list[SiteInfo], NDArray[np.float32]] | None: ...
    @property
    def n_snps(self) -> int: ...
    @property
    def n_samples(self) -> int: ...
    @property
    def sample_ids(self) -> list[str]: ...


class BedMmapReader:
    def __init__(self, prefix: str) -> None: ...
    def seek(self, snp_index: int) -> None: ...
    def reset(self) -> None: ...
    def next_rows_packed(self, max_rows: int) -> NDArray[np.uint8]: ...
    def read_rows_packed(self, start_snp: int, max_rows: int) -> NDArray[np.uint8]: ...
    def get_row_packed(self, snp_index: int) -> NDArray[np.uint8]: ...
    def scan_rows_checksum(
        self,
        max_rows: int = 0,
        block_rows: int = 8192,
    ) -> tuple[int, int, int]: ...
    def random_rows_checksum(self, snp_indices: Sequence[int]) -> int: ...
    def scan_rows_qc_counts(
        self,
        max_rows: int = 0,
        block_rows: int = 8192,
        parallel: bool = True,
    ) -> tuple[int, int, int, int, int]: ...
    def random_rows_qc_counts(
        self,
        snp_indices: Sequence[int],
        parallel: bool = True,
    ) -> tuple[int, int, int, int]: ...
    def scan_rows_filter_counts(
        self,
        maf_threshold: float = 0.0,
        max_missing_rate: float = 1.0,
        het_threshold: float = 0.0,
        max_rows: int = 0,
        block_rows: int = 8192,
        parallel: bool = True,
    ) -> tuple[int, int, int]: ...
    @property
    def prefix(self) -> str: ...
    @property
    def n_samples(self) -> int: ...
    @property
    def n_snps(self) -> int: ...
    @property
    def bytes_per_snp(self) -> int: ...
    @property
    def cursor(self) -> int: ...


class NpyMmapReader:
    def __init__(self, path: str) -> None: ...
    def seek(self, row_index: int) -> None: ...
    def reset(self) -> None: ...
    def get_row(self, row_index: int) -> NDArray[np.float32]: ...
    def next_rows(self, max_rows: int) -> NDArray[np.float32]: ...
    def read_rows(self, start_row: int, max_rows: int) -> NDArray[np.float32]: ...
    @property
    def path(self) -> str: ...
    @property
    def n_rows(self) -> int: ...
    @property
    def n_cols(self) -> int: ...
    @property
    def cursor(self) -> int: ...


class VcfChunkReader:
    def __init__(
        self,
        path: str,
        maf_threshold: float | None = None,
        max_missing_rate: float | None = None,
        fill_missing: bool | None = None,
        sample_ids: Sequence[str] | None = None,
        sample_indices: Sequence[int] | None = None,
        model: str | None = None,
        het_threshold: float | None = None,
        snp_sites: Sequence[tuple[str, int]] | None = None,
        bim_range: tuple[str, int, int] | None = None,
        chr_keys: Sequence[str] | None = None,
        bp_min: int | None = None,
        bp_max: int | None = None,
        ranges: Sequence[tuple[str, int, int]] | None = None,
    ) -> None: ...
    def next_chunk(self, chunk_size: int) -> tuple[NDArray[np.float32], list[SiteInfo]] | None: ...
    @property
    def sample_ids(self) -> list[str]: ...


class HmpChunkReader:
    def __init__(
        self,
        path: str,
        maf_threshold: float | None = None,
        max_missing_rate: float | None = None,
        fill_missing: bool | None = None,
        sample_ids: Sequence[str] | None = None,
        sample_indices: Sequence[int] | None = None,
        model: str | None = None,
        het_threshold: float | None = None,
        snp_sites: Sequence[tuple[str, int]] | None = None,
        bim_range: tuple[str, int, int] | None = None,
        chr_keys: Sequence[str] | None = None,
        bp_min: int | None = None,
        bp_max: int | None = None,
        ranges: Sequence[tuple[str, int, int]] | None = None,
    ) -> None: ...
    def next_chunk(self, chunk_size: int) -> tuple[NDArray[np.float32], list[SiteInfo]] | None: ...
    @property
    def sample_ids(self) -> list[str]: ...


class TxtChunkReader:
    def __init__(
        self,
        path: str,
        delimiter: str | None = None,
        snp_range: tuple[int, int] | None = None,
        snp_indices: Sequence[int] | None = None,
        bim_range: tuple[str, int, int] | None = None,
        snp_sites: Sequence[tuple[str, int]] | None = None,
        sample_ids: Sequence[str] | None = None,
        sample_indices: Sequence[int] | None = None,
        maf_threshold: float | None = None,
        max_missing_rate: float | None = None,
        fill_missing: bool | None = None,
        model: str | None = None,
        het_threshold: float | None = None,
        chr_keys: Sequence[str] | None = None,
        bp_min: int | None = None,
        bp_max: int | None = None,
        ranges: Sequence[tuple[str, int, int]] | None = None,
    ) -> None: ...
    def next_chunk(self, chunk_size: int) -> tuple[NDArray[np.float32], list[SiteInfo]] | None: ...
    @property
    def n_snps(self) -> int: ...
    @property
    def n_samples(self) -> int: ...
    @property
    def sample_ids(self) -> list[str]: ...


class PlinkStreamWriter:
    def __init__(
        self,
        prefix: str,
        sample_ids: Sequence[str],
        phenotype: Sequence[float] | None,
    ) -> None: ...
    def write_chunk(self, geno_chunk: NDArray[np.int8], sites: Sequence[SiteInfo]) -> None: ...
    def flush(self) -> None: ...
    def close(self) -> None: ...
    @property
    def n_samples(self) -> int: ...
    @property
    def written_snps(self) -> int: ...


class VcfStreamWriter:
    def __init__(self, path: str, sample_ids: Sequence[str]) -> None: ...
    def write_chunk(self, geno_chunk: NDArray[np.int8], sites: Sequence[SiteInfo]) -> None: ...
    def flush(self) -> None: ...
    def close(self) -> None: ...
    @property
    def n_samples(self) -> int: ...
    @property
    def written_snps(self) -> int: ...


class HmpStreamWriter:
    def __init__(self, path: str, sample_ids: Sequence[str]) -> None: ...
    def write_chunk(self, geno_chunk: NDArray[np.int8], sites: Sequence[SiteInfo]) -> None: ...
    def flush(self) -> None: ...
    def close(self) -> None: ...
    @property
    def n_samples(self) -> int: ...
    @property
    def written_snps(self) -> int: ...


class GwasAssocTsvWriter:
    def __init__(self, path: str, genetic_model: str = 'add') -> None: ...
    def write_chunk(
        self,
        sites: Sequence[SiteInfo],
        maf: NDArray[np.float32],
        results: NDArray[np.float64],
    ) -> int: ...
    def flush(self) -> None: ...
    def close(self) -> None: ...
    @property
    def rows_written(self) -> int: ...


class SimChunkGenerator:
    def __init__(
        self,
        nsnp: int,
        nidv: int,
        chunk_size: int = 50000,
        maf_low: float = 0.02,
        maf_high: float = 0.45,
        seed: int = 1,
        homo: bool = False,
        sire_idx: Sequence[int] | EllipsisType = ...,
        dam_idx: Sequence[int] | EllipsisType = ...,
        child_groups: Sequence[Sequence[int]] | EllipsisType = ...,
        unrelated_idx: Sequence[int] | EllipsisType = ...,
    ) -> None: ...
    def next_chunk(self) -> tuple[NDArray[np.int8], list[SiteInfo]] | None: ...
    @property
    def n_snps(self) -> int: ...
    @property
    def n_samples(self) -> int: ...
    @property
    def generated_snps(self) -> int: ...


class SimEngine:
    def __init__(
        self,
        nsnp: int,
        nidv: int,
        chunk_size: int = 50000,
        maf_low: float = 0.02,
        maf_high: float = 0.45,
        seed: int = 1,
        homo: bool = False,
        sire_idx: Sequence[int] | EllipsisType = ...,
        dam_idx: Sequence[int] | EllipsisType = ...,
        child_groups: Sequence[Sequence[int]] | EllipsisType = ...,
        unrelated_idx: Sequence[int] | EllipsisType = ...,
        beta_seed: int = 1,
        beta_sd: float = 0.0,
    ) -> None: ...
    def next_chunk(
        self,
        y: NDArray[np.float32],
    ) -> tuple[NDArray[np.int8], list[SiteInfo]] | None: ...
    def set_beta_sd(self, beta_sd: float) -> None: ...
    def reset_beta_seed(self, seed: int) -> None: ...
    @property
    def n_snps(self) -> int: ...
    @property
    def n_samples(self) -> int: ...
    @property
    def generated_snps(self) -> int: ...


class SimTraitAccumulator:
    def __init__(self, seed: int = 1, beta_sd: float = 0.0) -> None: ...
    def accumulate_chunk(self, y: NDArray[np.float32], g: NDArray[np.int8]) -> None: ...
    def set_beta_sd(self, beta_sd: float) -> None: ...
    def reset_seed(self, seed: int) -> None: ...
    @property
    def beta_sd(self) -> float: ...


class SiteInfo:
    def __init__(self, chrom: str, pos: int, ref_allele: str, alt_allele: str) -> None: ...
    @property
    def chrom(self) -> str: ...
    @property
    def pos(self) -> int: ...
    @property
    def ref_allele(self) -> str: ...
    @property
    def alt_allele(self) -> str: ...


class PyMergeStats:
    def as_dict(self) -> dict[str, Any]: ...
    @property
    def n_inputs(self) -> int: ...
    @property
    def out_fmt(self) -> str: ...
    @property
    def out(self) -> str: ...
    @property
    def sample_counts(self) -> list[int]: ...
    @property
    def n_samples_total(self) -> int: ...
    @property
    def n_sites_written(self) -> int: ...
    @property
    def n_sites_union_seen(self) -> int: ...
    @property
    def n_sites_dropped_multiallelic(self) -> int: ...
    @property
    def n_sites_dropped_non_snp(self) -> int: ...
    @property
    def n_sites_dropped_maf(self) -> int: ...
    @property
    def n_sites_dropped_geno(self) -> int: ...
    @property
    def per_input_present_sites(self) -> list[int]: ...
    @property
    def per_input_unaligned_sites(self) -> list[int]: ...
    @property
    def per_input_absent_sites(self) -> list[int]: ...


class PyConvertStats:
    def as_dict(self) -> dict[str, Any]: ...
    @property
    def input(self) -> str: ...
    @property
    def out_fmt(self) -> str: ...
    @property
    def out(self) -> str: ...
    @property
    def n_samples(self) -> int: ...
    @property
    def n_sites_seen(self) -> int: ...
    @property
    def n_sites_written(self) -> int: ...
    @property
    def n_sites_dropped_multiallelic(self) -> int: ...
    @property
    def n_sites_dropped_non_snp(self) -> int: ...

def popcount(words: NDArray[np.uint64]) -> int: ...

def and_popcount(lhs: NDArray[np.uint64], rhs: NDArray[np.uint64]) -> int: ...

def bitand_assign(dst: NDArray[np.uint64], rhs: NDArray[np.uint64]) -> None: ...

def bitor_into(dst: NDArray[np.uint64], src: NDArray[np.uint64]) -> None: ...

def bitnot_masked(words: NDArray[np.uint64], n_valid_bits: int) -> None: ...

def score_binary_ba(
    y: NDArray[np.uint8],
    bits: NDArray[np.uint64],
    n_samples: int | None = None,
) -> float: ...

def score_binary_mcc(
    y: NDArray[np.uint8],
    bits: NDArray[np.uint64],
    n_samples: int | None = None,
) -> float: ...

def score_binary_ba_mcc_batch(
    y: NDArray[np.uint8],
    bits: NDArray[np.uint64],
    n_samples: int | None = None,
) -> tuple[NDArray[np.float64], NDArray[np.float64]]: ...

def score_cont_mean_diff(
    y: NDArray[np.float64],
    bits: NDArray[np.uint64],
    n_samples: int | None = None,
) -> float: ...

def score_cont_corr(
    y: NDArray[np.float64],
    bits: NDArray[np.uint64],
    n_samples: int | None = None,
) -> float: ...

def score_cont_mean_diff_corr_batch(
    y: NDArray[np.float64],
    bits: NDArray[np.uint64],
    n_samples: int | None = None,
) -> tuple[NDArray[np.float64], NDArray[np.float64]]: ...

def beam_search_and_binary_mcc_bin(
    bin_path: str,
    y: NDArray[np.uint8],
    max_pick: int = 3,
    beam_width: int = 128,
) -> tuple[list[int], float]: ...

def beam_search_and_binary_mcc_bin_indices(
    bin_path: str,
    y: NDArray[np.uint8],
    snp_indices: Sequence[int],
    max_pick: int = 3,
    beam_width: int = 128,
) -> tuple[list[int], float]: ...

def beam_scan_windows_binary_mcc_bin(
    bin_path: str,
    y: NDArray[np.uint8],
    max_pick: int = 3,
    beam_width: int = 5,
    extension: int = 50000,
    step: int | None = None,
    return_window_results: bool = False,
) -> tuple[list[int], float, str, int, int, int, int, list[tuple[int, str, int, int, int, float, list[int]]]]: ...

def beam_search_and_continuous_corr_bin(
    bin_path: str,
    y: NDArray[np.float64],
    max_pick: int = 3,
    beam_width: int = 128,
) -> tuple[list[int], float]: ...

def beam_search_and_continuous_corr_bin_indices(
    bin_path: str,
    y: NDArray[np.float64],
    snp_indices: Sequence[int],
    max_pick: int = 3,
    beam_width: int = 128,
) -> tuple[list[int], float]: ...

def beam_scan_windows_continuous_corr_bin(
    bin_path: str,
    y: NDArray[np.float64],
    max_pick: int = 3,
    beam_width: int = 5,
    extension: int = 50000,
    step: int | None = None,
    return_window_results: bool = False,
) -> tuple[list[int], float, str, int, int, int, int, list[tuple[int, str, int, int, int, float, list[int]]]]: ...

def merge_genotypes(
    inputs: Sequence[str],
    out: str,
    out_fmt: str | None = None,
    sample_prefix: bool = False,
    maf: float = 0.0,
    geno: float = 1.0,
) -> PyMergeStats: ...

def convert_genotypes(
    input: str,
    out: str,
    out_fmt: str | None = None,
    progress_callback: Callable[[int, int], object] | None = None,
    progress_every: int = 10000,
    threads: int = 0,
    snps_only: bool = True,
    maf: float = 0.0,
    geno: float = 1.0,
    impute: bool = False,
    model: str = 'add',
    het: float = 0.02,
    sample_ids: Sequence[str] | None = None,
    sample_indices: Sequence[int] | None = None,
) -> PyConvertStats: ...

def count_vcf_snps(path: str) -> int: ...

def count_hmp_snps(path: str) -> int: ...

def load_bed_2bit_packed(
    prefix: str,
) -> tuple[NDArray[np.uint8], NDArray[np.float32], NDArray[np.float32], NDArray[np.float32], int]: ...

def scan_bed_2bit_packed_stats(
    prefix: str,
) -> tuple[NDArray[np.float32], NDArray[np.float32], NDArray[np.float32], NDArray[np.bool_], NDArray[np.float32], int]: ...

def prepare_bed_2bit_packed(
    prefix: str,
    maf_threshold: float = 0.0,
    max_missing_rate: float = 1.0,
    het_threshold: float = 0.0,
    snps_only: bool = False,
) -> tuple[NDArray[np.uint8], NDArray[np.float32], NDArray[np.float32], NDArray[np.float32], NDArray[np.bool_], NDArray[np.bool_], int, int]: ...

def load_bed_u8_matrix(
    prefix: str,
    maf_threshold: float | None = None,
    max_missing_rate: float | None = None,
    fill_missing: bool | None = None,
) -> NDArray[np.uint8]: ...

def load_site_info(path_or_prefix: str, delimiter: str | None = None) -> list[SiteInfo]: ...

def gfd_packbits_from_dosage_block(block: NDArray[np.float32]) -> NDArray[np.uint8]: ...

def sim_trait_accumulate_i8_f32(
    y: NDArray[np.float32],
    g: NDArray[np.int8],
    beta: NDArray[np.float32],
) -> None: ...

def load_gwas_triplet_fast(
    path: str,
    chrom_candidates: Sequence[str],
    pos_candidates: Sequence[str],
    p_candidates: Sequence[str],
) -> tuple[list[str], list[float], list[float], str, str, str]: ...

def glmf32(
    y: NDArray[np.float64],
    x: NDArray[np.float64],
    ixx: NDArray[np.float64],
    g: NDArray[np.float32],
    step: int = 10000,
    threads: int = 0,
) -> NDArray[np.float64]: ...

def glmf32_full(
    y: NDArray[np.float64],
    x: NDArray[np.float64],
    ixx: NDArray[np.float64],
    g: NDArray[np.float32],
    step: int = 10000,
    threads: int = 0,
) -> NDArray[np.float64]: ...

def glm_ixx_from_x_qr(y: NDArray[np.float64], x: NDArray[np.float64]) -> NDArray[np.float64]: ...

def glmf32_packed(
    y: NDArray[np.float64],
    x: NDArray[np.float64],
    ixx: NDArray[np.float64],
    packed: NDArray[np.uint8],
    n_samples: int,
    row_flip: NDArray[np.bool_],
    row_maf: NDArray[np.float32],
    sample_indices: NDArray[np.int64] | None = None,
    step: int = 10000,
    threads: int = 0,
) -> NDArray[np.float64]: ...

def glmf32_packed_assoc(
    y: NDArray[np.float64],
    x: NDArray[np.float64],
    ixx: NDArray[np.float64],
    packed: NDArray[np.uint8],
    n_samples: int,
    row_flip: NDArray[np.bool_],
    row_maf: NDArray[np.float32],
    sample_indices: NDArray[np.int64] | None = None,
    step: int = 10000,
    threads: int = 0,
    progress_callback: Callable[[int, int], object] | None = None,
    progress_every: int = 0,
) -> NDArray[np.float64]: ...

def glmf32_packed_assoc_to_tsv(
    y: NDArray[np.float64],
    x: NDArray[np.float64],
    ixx: NDArray[np.float64] | None,
    packed: NDArray[np.uint8],
    n_samples: int,
    row_flip: NDArray[np.bool_],
    row_maf: NDArray[np.float32],
    chrom: Sequence[str],
    pos: Sequence[int],
    allele0: Sequence[str],
    allele1: Sequence[str],
    out_tsv: str,
    sample_indices: NDArray[np.int64] | None = None,
    row_indices: NDArray[np.int64] | None = None,
    step: int = 10000,
    threads: int = 0,
    progress_callback: Callable[[int, int], object] | None = None,
    progress_every: int = 0,
) -> int: ...

def lm_stream_bed_to_tsv(
    prefix: str,
    y: NDArray[np.float64],
    x: NDArray[np.float64],
    ixx: NDArray[np.float64] | None,
    out_tsv: str,
    sample_ids: Sequence[str] | None = None,
    maf_threshold: float = 0.0,
    max_missing_rate: float = 1.0,
    genetic_model: str = 'add',
    het_threshold: float = 0.02,
    snps_only: bool = False,
    chunk_size: int = 10000,
    threads: int = 0,
    progress_callback: Callable[[int, int], object] | None = None,
    progress_every: int = 0,
    mmap_window_mb: int | None = None,
) -> tuple[int, int]: ...

def grm_sim_bench_f32(
    n_rows: int,
    n_samples: int,
    mode: str = 'threadsat_reduce',
    batch_rows: int = 1024,
    threads: int = 0,
    repeats: int = 3,
    seed: int = 1311768467463790320,
) -> tuple[float, float, float, float, int, str]: ...

def bed_packed_row_flip_mask(packed: NDArray[np.uint8], n_samples: int) -> NDArray[np.bool_]: ...

def bed_packed_decode_rows_f32(
    packed: NDArray[np.uint8],
    n_samples: int,
    row_indices: NDArray[np.int64],
    row_flip: NDArray[np.bool_],
    row_maf: NDArray[np.float32],
    sample_indices: NDArray[np.int64] | None = None,
) -> NDArray[np.float32]: ...

def bed_packed_decode_stats_f64(
    packed: NDArray[np.uint8],
    n_samples: int,
    row_flip: NDArray[np.bool_],
    row_maf: NDArray[np.float32],
    sample_indices: NDArray[np.int64],
    threads: int = 0,
) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64]]: ...

def bed_packed_ld_prune_maf_priority(
    packed: NDArray[np.uint8],
    n_samples: int,
    chrom_codes: NDArray[np.int32],
    positions: NDArray[np.int64],
    window_bp: int | None = None,
    window_variants: int | None = None,
    step_variants: int = 1,
    r2_threshold: float = 0.2,
    threads: int = 0,
) -> NDArray[np.bool_]: ...

def bed_ldblock_r2_native(
    bfile: str,
    chrom_ranges: Sequence[str],
    start_bp: Sequence[int],
    end_bp: Sequence[int],
    selected_chrom: Sequence[str] | None = None,
    selected_pos: Sequence[int] | None = None,
    threads: int = 0,
) -> tuple[NDArray[np.float32], list[str], list[int]]: ...

def packed_prune_kernel_stats(
    reset: bool = False,
) -> tuple[str, bool, bool, bool, int, int, int, int, float]: ...

def bed_prune_to_plink_native(
    src_prefix: str,
    out_prefix: str,
    window_bp: int | None = None,
    window_variants: int | None = None,
    step_variants: int = 1,
    r2_threshold: float = 0.2,
    threads: int = 0,
    progress_callback: Callable[[int, int], object] | None = None,
    progress_every: int = 0,
) -> tuple[int, int]: ...

def bed_packed_signed_hash_f32(
    packed: NDArray[np.uint8],
    n_samples: int,
    row_flip: NDArray[np.bool_],
    row_maf: NDArray[np.float32],
    n_buckets: int,
    seed: int = 20260428,
    sample_indices: NDArray[np.int64] | None = None,
    row_missing: NDArray[np.float32] | None = None,
    min_maf: float = 0.0,
    max_missing: float = 1.0,
    standardize: bool = True,
    threads: int = 0,
    progress_callback: Callable[[int, int], object] | None = None,
    progress_every: int = 0,
) -> tuple[NDArray[np.float32], float, int]: ...

def bed_packed_signed_hash_ztz_stats_f64(
    packed: NDArray[np.uint8],
    n_samples: int,
    row_flip: NDArray[np.bool_],
    row_maf: NDArray[np.float32],
    n_buckets: int,
    train_sample_indices: NDArray[np.int64],
    y_train: NDArray[np.float64],
    seed: int = 20260428,
    row_missing: NDArray[np.float32] | None = None,
    min_maf: float = 0.0,
    max_missing: float = 1.0,
    standardize: bool = True,
    threads: int = 0,
    sample_block: int = 1024,
    progress_callback: Callable[[int, int], object] | None = None,
    progress_every: int = 0,
) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64], NDArray[np.float64], float, int]: ...

def bed_packed_signed_hash_kernels_f64(
    packed: NDArray[np.uint8],
    n_samples: int,
    row_flip: NDArray[np.bool_],
    row_maf: NDArray[np.float32],
    n_buckets: int,
    train_sample_indices: NDArray[np.int64],
    test_sample_indices: NDArray[np.int64] | None = None,
    seed: int = 20260428,
    row_missing: NDArray[np.float32] | None = None,
    min_maf: float = 0.0,
    max_missing: float = 1.0,
    standardize: bool = True,
    threads: int = 0,
    bucket_block: int = 64,
    progress_callback: Callable[[int, int], object] | None = None,
    progress_every: int = 0,
) -> tuple[NDArray[np.float64], NDArray[np.float64], int]: ...

def bed_filter_stream_to_plink_native(
    src_prefix: str,
    out_prefix: str,
    maf_threshold: float = 0.0,
    max_missing_rate: float = 1.0,
    model: str | None = None,
    het_threshold: float | None = None,
) -> tuple[int, int, int]: ...

def bed_filter_to_plink_native(
    src_prefix: str,
    out_prefix: str,
    maf_threshold: float = 0.0,
    max_missing_rate: float = 1.0,
    fill_missing: bool = False,
    model: str | None = None,
    het_threshold: float | None = None,
    sample_ids: Sequence[str] | None = None,
    snp_sites: Sequence[tuple[str, int]] | None = None,
    bim_range: tuple[str, int, int] | None = None,
    chr_keys: Sequence[str] | None = None,
    bp_min: int | None = None,
    bp_max: int | None = None,
    ranges: Sequence[tuple[str, int, int]] | None = None,
) -> tuple[int, int, int]: ...

def bed_mmap_filter_to_plink_native(
    src_prefix: str,
    out_prefix: str,
    maf_threshold: float = 0.0,
    max_missing_rate: float = 1.0,
    het_threshold: float = 0.0,
    block_rows: int = 8192,
    parallel: bool = True,
) -> tuple[int, int, int, int]: ...

def cross_grm_times_alpha_packed_f64(
    packed: NDArray[np.uint8],
    n_samples: int,
    row_flip: NDArray[np.bool_],
    row_maf: NDArray[np.float32],
    sample_indices: NDArray[np.int64],
    m_alpha: NDArray[np.float64],
    m_mean: NDArray[np.float64],
    alpha_sum: float,
    mean_sq: float,
    mean_malpha: float,
    m_var_sum: float,
    block_rows: int = 4096,
    threads: int = 0,
) -> NDArray[np.float64]: ...

def packed_malpha_f64(
    packed: NDArray[np.uint8],
    n_samples: int,
    row_flip: NDArray[np.bool_],
    row_maf: NDArray[np.float32],
    sample_indices: NDArray[np.int64],
    alpha: NDArray[np.float64],
    block_rows: int = 4096,
    threads: int = 0,
) -> NDArray[np.float64]: ...

def packed_malpha_mode_f64(
    packed: NDArray[np.uint8],
    n_samples: int,
    row_flip: NDArray[np.bool_],
    row_maf: NDArray[np.float32],
    sample_indices: NDArray[np.int64],
    alpha: NDArray[np.float64],
    mode: str = 'a',
    block_rows: int = 4096,
    threads: int = 0,
) -> NDArray[np.float64]: ...

def he_pcg_bed(
    prefix: str,
    train_sample_indices: NDArray[np.int64],
    y_train: NDArray[np.float64],
    site_keep: NDArray[np.bool_] | None = None,
    trace_samples: int = 32,
    trace_probe_batch: int = 64,
    tol: float = 1e-06,
    max_iter: int = 32,
    block_rows: int = 4096,
    std_eps: float = 1e-12,
    use_train_maf: bool = True,
    exact_trace_debug: bool = False,
    exact_trace_max_n: int = 256,
    threads: int = 0,
    seed: int = 20260512,
    packed: NDArray[np.uint8] | None = None,
    packed_n_samples: int = 0,
    maf: NDArray[np.float32] | None = None,
    row_flip: NDArray[np.bool_] | None = None,
    x_cov: NDArray[np.float64] | None = None,
    blas_threads: int = 0,
) -> tuple[float, float, float, bool, int, float, int, float, float, float, float, float]: ...

def rrblup_pcg_bed(
    prefix: str,
    train_sample_indices: NDArray[np.int64],
    y_train: NDArray[np.float64],
    test_sample_indices: NDArray[np.int64] | None = None,
    train_pred_local_indices: NDArray[np.int64] | None = None,
    site_keep: NDArray[np.bool_] | None = None,
    lambda_value: float = 10000.0,
    tol: float = 0.0001,
    max_iter: int = 100,
    block_rows: int = 4096,
    std_eps: float = 1e-12,
    threads: int = 0,
    progress_callback: Callable[[int, int, float], object] | Callable[[int, int], object] | None = None,
    progress_every: int = 0,
    compute_trainvar: bool = False,
    packed: NDArray[np.uint8] | None = None,
    packed_n_samples: int = 0,
    maf: NDArray[np.float32] | None = None,
    row_flip: NDArray[np.bool_] | None = None,
    blas_threads: int = 0,
) -> tuple[NDArray[np.float64], NDArray[np.float64], float, bool, int, float, int, float, float, NDArray[np.float32]]: ...

def gblup_reml_packed_bed(
    prefix: str,
    train_sample_indices: NDArray[np.int64],
    y_train: NDArray[np.float64],
    test_sample_indices: NDArray[np.int64] | None = None,
    train_pred_local_indices: NDArray[np.int64] | None = None,
    site_keep: NDArray[np.bool_] | None = None,
    g_eps: float = 1e-08,
    low: float = ...,
    high: float = 6.0,
    max_iter: int = 50,
    tol: float = 0.0001,
    block_rows: int = 4096,
    threads: int = 0,
    return_variance_components: bool = False,
    estimate_only: bool = False,
    return_effect: bool = False,
) -> tuple[NDArray[np.float64], NDArray[np.float64], float, float, float, float, str, float, int, float, float, NDArray[np.float64]]: ...

def native_sgemm_backend() -> str: ...

def native_eigh_lapack_backend() -> str: ...

def native_blas_set_num_threads(threads: int) -> bool: ...

def native_blas_get_num_threads() -> int: ...

def native_eigh_debug_f64(
    n: int = 2048,
    threads: int = 0,
    seed: int = 20260501,
    driver: str | None = None,
    jobz: str = 'V',
    require_lapack: bool = False,
) -> tuple[str, str, str, int, int, int, int, bool, float, float, float]: ...

def native_eigh_from_array_f64(
    a: NDArray[np.float64],
    threads: int = 0,
    driver: str | None = None,
    jobz: str = 'V',
    require_lapack: bool = False,
) -> tuple[NDArray[np.float64], NDArray[np.float64] | None, str, str, int, int, int, int, bool, float]: ...

def native_eigh_from_matrix_file_f64(
    path: str,
    threads: int = 0,
    driver: str | None = None,
    jobz: str = 'V',
    require_lapack: bool = False,
) -> tuple[NDArray[np.float64], NDArray[np.float64] | None, str, str, int, int, int, int, bool, float]: ...

def native_eigh_from_array_f64_inplace(
    a: NDArray[np.float64],
    threads: int = 0,
    driver: str | None = None,
    jobz: str = 'V',
    require_lapack: bool = False,
) -> tuple[NDArray[np.float64], NDArray[np.float64] | None, str, str, int, int, int, int, bool, float]: ...

def top_fit_model(
    sample_ids: Sequence[str],
    trait_names: Sequence[str],
    y_true_raw: NDArray[np.float64],
    y_pred_oof_raw: NDArray[np.float64],
    selected_models: Sequence[str] | None = None,
    mode: str = 'auto',
    exact_threshold: int = 20000,
    max_iter: int = 50,
    tol: float = 1e-06,
    l2: float = 0.0001,
    damping: float = 1e-06,
    max_backtracking: int = 12,
    line_search_shrink: float = 0.5,
    line_search_c1: float = 0.0001,
    batch_size: int = 1024,
    epochs: int = 20,
    learning_rate: float = 0.01,
    beta1: float = 0.9,
    beta2: float = 0.999,
    eps: float = 1e-08,
    normalize_weights: bool = True,
    seed: int = 2026,
    calibration_mode: str = 'linear',
) -> dict[str, Any]: ...

def top_rank_to_target_sample(
    model: dict[str, Any],
    train_sample_ids: Sequence[str],
    trait_names: Sequence[str],
    y_true_raw: NDArray[np.float64],
    y_pred_oof_raw: NDArray[np.float64],
    candidate_ids: Sequence[str],
    y_candidate_pred_raw: NDArray[np.float64],
    target_sample_id: str,
) -> dict[str, Any]: ...

def top_rank_to_target_values(
    model: dict[str, Any],
    trait_names: Sequence[str],
    candidate_ids: Sequence[str],
    y_candidate_pred_raw: NDArray[np.float64],
    target_values: Sequence[float],
) -> dict[str, Any]: ...

def grm_packed_bed_f32(
    prefix: str,
    method: int = 1,
    maf_threshold: float = 0.02,
    max_missing_rate: float = 0.05,
    block_cols: int = 65536,
    threads: int = 0,
    progress_callback: Callable[[int, int], object] | None = None,
    progress_every: int = 0,
) -> tuple[NDArray[np.float32], int, int]: ...

def grm_stream_bed_f32(
    prefix: str,
    method: int = 1,
    maf_threshold: float = 0.02,
    max_missing_rate: float = 0.05,
    block_cols: int = 65536,
    threads: int = 0,
    progress_callback: Callable[[int, int], object] | None = None,
    progress_every: int = 0,
    mmap_window_mb: int | None = None,
) -> tuple[NDArray[np.float32], int, int]: ...

def grm_stream_bed_f32_to_npy(
    prefix: str,
    out_npy_path: str,
    method: int = 1,
    maf_threshold: float = 0.02,
    max_missing_rate: float = 0.05,
    block_cols: int = 65536,
    threads: int = 0,
    progress_callback: Callable[[int, int], object] | None = None,
    progress_every: int = 0,
    mmap_window_mb: int | None = None,
) -> tuple[int, int]: ...

def grm_packed_f32(
    packed: NDArray[np.uint8],
    n_samples: int,
    row_flip: NDArray[np.bool_],
    row_maf: NDArray[np.float32],
    sample_indices: NDArray[np.int64] | None = None,
    method: int = 1,
    block_cols: int = 65536,
    threads: int = 0,
    progress_callback: Callable[[int, int], object] | None = None,
    progress_every: int = 0,
) -> NDArray[np.float32]: ...

def grm_packed_f32_with_stats(
    packed: NDArray[np.uint8],
    n_samples: int,
    row_flip: NDArray[np.bool_],
    row_maf: NDArray[np.float32],
    sample_indices: NDArray[np.int64] | None = None,
    method: int = 1,
    block_cols: int = 65536,
    threads: int = 0,
    progress_callback: Callable[[int, int], object] | None = None,
    progress_every: int = 0,
) -> tuple[NDArray[np.float32], NDArray[np.float64], float]: ...

def grm_packed_f64_with_stats(
    packed: NDArray[np.uint8],
    n_samples: int,
    row_flip: NDArray[np.bool_],
    row_maf: NDArray[np.float32],
    sample_indices: NDArray[np.int64] | None = None,
    method: int = 1,
    block_cols: int = 65536,
    threads: int = 0,
    progress_callback: Callable[[int, int], object] | None = None,
    progress_every: int = 0,
) -> tuple[NDArray[np.float64], NDArray[np.float64], float]: ...

def packed_mtm_f64(
    packed: NDArray[np.uint8],
    n_samples: int,
    row_flip: NDArray[np.bool_],
    row_maf: NDArray[np.float32],
    sample_indices: NDArray[np.int64] | None = None,
    block_rows: int = 2048,
    threads: int = 0,
    progress_callback: Callable[[int, int], object] | None = None,
    progress_every: int = 0,
) -> NDArray[np.float64]: ...

def farmcpu_q_packed_grm_pca_f32(
    packed: NDArray[np.uint8],
    n_samples: int,
    row_flip: NDArray[np.bool_],
    row_maf: NDArray[np.float32],
    qdim: int,
    sample_indices: NDArray[np.int64] | None = None,
    method: int = 1,
    block_cols: int = 2048,
    threads: int = 0,
    progress_callback: Callable[[int, int], object] | None = None,
    progress_every: int = 0,
) -> tuple[NDArray[np.float32], NDArray[np.float32], str, float]: ...

def farmcpu_rem_dense(
    sz: int,
    n_lead: int,
    pvalue: NDArray[np.float64],
    pos: NDArray[np.int64],
    g: NDArray[np.float32],
    y: NDArray[np.float64],
    x: NDArray[np.float64],
    delta_exp_start: float = -5.0,
    delta_exp_end: float = 5.0,
    delta_step: float = 0.1,
    svd_eps: float = 1e-08,
) -> tuple[float, list[int]]: ...

def farmcpu_rem_packed(
    sz: int,
    n_lead: int,
    pvalue: NDArray[np.float64],
    pos: NDArray[np.int64],
    packed: NDArray[np.uint8],
    n_samples: int,
    row_flip: NDArray[np.bool_],
    row_maf: NDArray[np.float32],
    y: NDArray[np.float64],
    x: NDArray[np.float64],
    sample_indices: NDArray[np.int64] | None = None,
    delta_exp_start: float = -5.0,
    delta_exp_end: float = 5.0,
    delta_step: float = 0.1,
    svd_eps: float = 1e-08,
) -> tuple[float, list[int]]: ...

def farmcpu_super_dense(
    row_indices: NDArray[np.int64],
    pvalue: NDArray[np.float64],
    g: NDArray[np.float32],
    thr: float = 0.7,
) -> NDArray[np.bool_]: ...

def farmcpu_super_packed(
    row_indices: NDArray[np.int64],
    pvalue: NDArray[np.float64],
    packed: NDArray[np.uint8],
    n_samples: int,
    row_flip: NDArray[np.bool_],
    row_maf: NDArray[np.float32],
    sample_indices: NDArray[np.int64] | None = None,
    thr: float = 0.7,
) -> NDArray[np.bool_]: ...

def farmcpu_packed_to_tsv(
    y: NDArray[np.float64],
    x_cov: NDArray[np.float64],
    chrom: Sequence[str],
    pos: Sequence[int],
    allele0: Sequence[str],
    allele1: Sequence[str],
    packed: NDArray[np.uint8],
    n_samples: int,
    row_flip: NDArray[np.bool_],
    row_maf: NDArray[np.float32],
    out_tsv: str,
    sample_indices: NDArray[np.int64] | None = None,
    row_indices: NDArray[np.int64] | None = None,
    threshold: float = 0.05,
    max_iter: int = 30,
    qtn_bound: int | None = None,
    nbin: int = 5,
    szbin: Sequence[float] | EllipsisType = ...,
    threads: int = 0,
    progress_callback: Callable[[int, int], object] | None = None,
    pseudo_tsv: str | None = None,
) -> tuple[int, int, int]: ...

def gwas_packed_unified_to_tsv(
    jobs: list[dict[str, Any]],
    packed: NDArray[np.uint8],
    n_samples: int,
    row_flip: NDArray[np.bool_],
    row_maf: NDArray[np.float32],
    chrom: Sequence[str],
    pos: Sequence[int],
    allele0: Sequence[str],
    allele1: Sequence[str],
    step: int = 10000,
    threads: int = 0,
    progress_callback: Callable[[str, int, int, str, str, int, int], object] | None = None,
    progress_every: int = 0,
    row_indices: NDArray[np.int64] | None = None,
) -> list[dict[str, Any]]: ...

def gwas_trait_model_dispatch_v2(
    models: Sequence[str],
    traits: Sequence[str],
    include_farmcpu: bool = False,
    use_packed_fastlmm: bool = True,
) -> list[dict[str, Any]]: ...

def gwas_trait_model_schedule(
    models: Sequence[str],
    traits: Sequence[str],
    include_farmcpu: bool = False,
) -> list[dict[str, Any]]: ...

def gwas_lmm_lm_null_lrt_decision(
    y: NDArray[np.float64],
    x_cov: NDArray[np.float64],
    lmm_ml0: float,
    alpha: float = 0.05,
    boundary_mixture: bool = True,
) -> tuple[bool, float, float, float]: ...

def farmcpu_write_assoc_tsv(
    chrom: Sequence[str],
    pos: Sequence[int],
    allele0: Sequence[str],
    allele1: Sequence[str],
    maf: NDArray[np.float32],
    beta: NDArray[np.float64],
    se: NDArray[np.float64],
    pwald: NDArray[np.float64],
    n_obs: int,
    df: int,
    out_tsv: str,
    qtn_idx: NDArray[np.int64] | None = None,
    pseudo_tsv: str | None = None,
) -> tuple[int, int]: ...

def lmm_reml_null_f32(
    s: NDArray[np.float64],
    xcov: NDArray[np.float64],
    y_rot: NDArray[np.float64],
    low: float,
    high: float,
    max_iter: int = 50,
    tol: float = 0.01,
) -> tuple[float, float, float]: ...

def ml_loglike_null_f32(
    s: NDArray[np.float64],
    xcov: NDArray[np.float64],
    y_rot: NDArray[np.float64],
    log10_lbd: float,
) -> float: ...

def ai_reml_null_f64(
    s: NDArray[np.float64],
    xcov: NDArray[np.float64],
    y_rot: NDArray[np.float64],
    max_iter: int = 100,
    tol: float = 1e-06,
    min_var: float = 1e-12,
) -> tuple[float, float, float, float, float, int, bool]: ...

def ai_reml_multi_f64(
    k_stack: NDArray[np.float64],
    xcov: NDArray[np.float64],
    y: NDArray[np.float64],
    max_iter: int = 100,
    tol: float = 1e-06,
    min_var: float = 1e-12,
    trace_probes: int = 8,
    trace_seed: int = 42,
) -> tuple[NDArray[np.float64], float, float, int, bool]: ...

def lmm_reml_chunk_f32(
    s: NDArray[np.float64],
    xcov: NDArray[np.float64],
    y_rot: NDArray[np.float64],
    low: float,
    high: float,
    g_rot_chunk: NDArray[np.float32],
    max_iter: int = 50,
    tol: float = 0.01,
    threads: int = 0,
    nullml: float | None = None,
) -> NDArray[np.float64]: ...

def lmm_reml_chunk_from_snp_f32(
    s: NDArray[np.float64],
    xcov: NDArray[np.float64],
    y_rot: NDArray[np.float64],
    low: float,
    high: float,
    snp_chunk: NDArray[np.float32],
    u_t: NDArray[np.float32],
    max_iter: int = 50,
    tol: float = 0.01,
    threads: int = 0,
    nullml: float | None = None,
    rotate_block_rows: int = 256,
) -> NDArray[np.float64]: ...

def lmm_assoc_chunk_f32(
    s: NDArray[np.float64],
    xcov: NDArray[np.float64],
    y_rot: NDArray[np.float64],
    log10_lbd: float,
    g_rot_chunk: NDArray[np.float32],
    threads: int = 0,
    nullml: float | None = None,
) -> NDArray[np.float64]: ...

def lmm_assoc_chunk_from_snp_f32(
    s: NDArray[np.float64],
    xcov: NDArray[np.float64],
    y_rot: NDArray[np.float64],
    log10_lbd: float,
    snp_chunk: NDArray[np.float32],
    u_t: NDArray[np.float32],
    threads: int = 0,
    nullml: float | None = None,
    rotate_block_rows: int = 512,
) -> NDArray[np.float64]: ...

def lmm_rotate_x_y_with_ut_f64(
    u_t: NDArray[np.float32],
    x: NDArray[np.float64],
    y: NDArray[np.float64],
    threads: int = 0,
) -> tuple[NDArray[np.float64], NDArray[np.float64]]: ...

def lmm_reml_assoc_packed_f32(
    packed: NDArray[np.uint8],
    n_samples: int,
    row_flip: NDArray[np.bool_],
    row_maf: NDArray[np.float32],
    s: NDArray[np.float64],
    xcov: NDArray[np.float64],
    y_rot: NDArray[np.float64],
    u_t: NDArray[np.float32],
    sample_indices: NDArray[np.int64] | None = None,
    row_indices: NDArray[np.int64] | None = None,
    low: float = -5.0,
    high: float = 5.0,
    max_iter: int = 50,
    tol: float = 0.01,
    threads: int = 0,
    model: str = 'add',
    progress_callback: Callable[[int, int], object] | None = None,
    progress_every: int = 0,
    nullml: float | None = None,
    init_log10_lbd: float | None = None,
    rotate_block_rows: int = 256,
) -> NDArray[np.float64]: ...

def lmm_reml_assoc_packed_f32_to_tsv(
    packed: NDArray[np.uint8],
    n_samples: int,
    row_flip: NDArray[np.bool_],
    row_maf: NDArray[np.float32],
    s: NDArray[np.float64],
    xcov: NDArray[np.float64],
    y_rot: NDArray[np.float64],
    u_t: NDArray[np.float32],
    chrom: Sequence[str],
    pos: Sequence[int],
    allele0: Sequence[str],
    allele1: Sequence[str],
    out_tsv: str,
    sample_indices: NDArray[np.int64] | None = None,
    row_indices: NDArray[np.int64] | None = None,
    low: float = -5.0,
    high: float = 5.0,
    max_iter: int = 50,
    tol: float = 0.01,
    threads: int = 0,
    model: str = 'add',
    progress_callback: Callable[[int, int], object] | None = None,
    progress_every: int = 0,
    nullml: float | None = None,
    init_log10_lbd: float | None = None,
    rotate_block_rows: int = 256,
) -> int: ...

def fastlmm_assoc_chunk_f32(
    s: NDArray[np.float64],
    u1tx: NDArray[np.float64],
    u2tx: NDArray[np.float64],
    u1ty: NDArray[np.float64],
    u2ty: NDArray[np.float64],
    log10_lbd: float,
    u1tsnp_chunk: NDArray[np.float32],
    u2tsnp_chunk: NDArray[np.float32],
    threads: int = 0,
    nullml: float | None = None,
) -> NDArray[np.float64]: ...

def fastlmm_assoc_packed_f32(
    packed: NDArray[np.uint8],
    n_samples: int,
    row_flip: NDArray[np.bool_],
    row_maf: NDArray[np.float32],
    u: NDArray[np.float32],
    s: NDArray[np.float32],
    y: NDArray[np.float64],
    x: NDArray[np.float64] | None = None,
    sample_indices: NDArray[np.int64] | None = None,
    row_indices: NDArray[np.int64] | None = None,
    low: float | EllipsisType = ...,
    high: float = 5.0,
    max_iter: int = 50,
    tol: float = 0.01,
    tau: float = 0.0,
    threads: int = 0,
    model: str = 'add',
    progress_callback: Callable[[int, int], object] | None = None,
    progress_every: int = 0,
    fixed_lbd: float | None = None,
    fixed_ml0: float | None = None,
) -> tuple[float, float, float, NDArray[np.float64]]: ...

def fastlmm_assoc_packed_f32_to_tsv(
    packed: NDArray[np.uint8],
    n_samples: int,
    row_flip: NDArray[np.bool_],
    row_maf: NDArray[np.float32],
    u: NDArray[np.float32],
    s: NDArray[np.float32],
    y: NDArray[np.float64],
    x: NDArray[np.float64] | None,
    sample_indices: NDArray[np.int64] | None,
    low: float,
    high: float,
    max_iter: int,
    tol: float,
    tau: float,
    threads: int,
    model: str,
    chrom: Sequence[str],
    pos: Sequence[int],
    allele0: Sequence[str],
    allele1: Sequence[str],
    out_tsv: str,
    progress_callback: Callable[[int, int], object] | None,
    progress_every: int,
    fixed_lbd: float | None,
    fixed_ml0: float | None,
    row_indices: NDArray[np.int64] | None,
) -> tuple[float, float, float]: ...

def fastlmm_reml_null_f32(
    s: NDArray[np.float64],
    u1tx: NDArray[np.float64],
    u2tx: NDArray[np.float64],
    u1ty: NDArray[np.float64],
    u2ty: NDArray[np.float64],
    low: float,
    high: float,
    max_iter: int = 50,
    tol: float = 0.01,
    model: str = 'add',
) -> tuple[float, float, float]: ...

def fastlmm_reml_chunk_f32(
    s: NDArray[np.float64],
    u1tx: NDArray[np.float64],
    u2tx: NDArray[np.float64],
    u1ty: NDArray[np.float64],
    u2ty: NDArray[np.float64],
    snp_chunk: NDArray[np.float32],
    u1t: NDArray[np.float32],
    low: float,
    high: float,
    max_iter: int = 50,
    tol: float = 0.01,
    threads: int = 0,
    nullml: float | None = None,
    model: str = 'add',
) -> NDArray[np.float64]: ...

def bayesa(
    y: NDArray[np.float64],
    m: NDArray[np.float64],
    x: NDArray[np.float64] | None = None,
    n_iter: int = 200,
    burnin: int = 100,
    thin: int = 1,
    r2: float = 0.5,
    df0_b: float = 5.0,
    shape0: float = 1.1,
    rate0: float | None = None,
    s0_b: float | None = None,
    df0_e: float = 5.0,
    s0_e: float | None = None,
    min_abs_beta: float = 1e-09,
    seed: int | None = None,
) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64], float, float, float]: ...

def bayesb(
    y: NDArray[np.float64],
    m: NDArray[np.float64],
    x: NDArray[np.float64] | None = None,
    n_iter: int = 200,
    burnin: int = 100,
    thin: int = 1,
    r2: float = 0.5,
    df0_b: float = 5.0,
    shape0: float = 1.1,
    rate0: float | None = None,
    s0_b: float | None = None,
    prob_in: float = 0.5,
    counts: float = 10.0,
    df0_e: float = 5.0,
    s0_e: float | None = None,
    seed: int | None = None,
) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64], float, float, float, float, float]: ...

def bayescpi(
    y: NDArray[np.float64],
    m: NDArray[np.float64],
    x: NDArray[np.float64] | None = None,
    n_iter: int = 200,
    burnin: int = 100,
    thin: int = 1,
    r2: float = 0.5,
    df0_b: float = 5.0,
    s0_b: float | None = None,
    prob_in: float = 0.5,
    counts: float = 10.0,
    df0_e: float = 5.0,
    s0_e: float | None = None,
    seed: int | None = None,
) -> tuple[NDArray[np.float64], NDArray[np.float64], float, float, float, float, float, float]: ...

def bayesa_packed(
    y: NDArray[np.float64],
    packed: NDArray[np.uint8],
    n_samples: int,
    row_flip: NDArray[np.bool_],
    row_maf: NDArray[np.float32],
    row_mean: NDArray[np.float32],
    row_inv_sd: NDArray[np.float32],
    sample_indices: NDArray[np.int64] | None = None,
    x: NDArray[np.float64] | None = None,
    n_iter: int = 200,
    burnin: int = 100,
    thin: int = 1,
    r2: float = 0.5,
    df0_b: float = 5.0,
    shape0: float = 1.1,
    rate0: float | None = None,
    s0_b: float | None = None,
    df0_e: float = 5.0,
    s0_e: float | None = None,
    min_abs_beta: float = 1e-09,
    threads: int = 0,
    seed: int | None = None,
) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64], float, float, float]: ...

def bayesb_packed(
    y: NDArray[np.float64],
    packed: NDArray[np.uint8],
    n_samples: int,
    row_flip: NDArray[np.bool_],
    row_maf: NDArray[np.float32],
    row_mean: NDArray[np.float32],
    row_inv_sd: NDArray[np.float32],
    sample_indices: NDArray[np.int64] | None = None,
    x: NDArray[np.float64] | None = None,
    n_iter: int = 200,
    burnin: int = 100,
    thin: int = 1,
    r2: float = 0.5,
    df0_b: float = 5.0,
    shape0: float = 1.1,
    rate0: float | None = None,
    s0_b: float | None = None,
    prob_in: float = 0.5,
    counts: float = 10.0,
    df0_e: float = 5.0,
    s0_e: float | None = None,
    threads: int = 0,
    seed: int | None = None,
) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64], float, float, float, float, float]: ...

def bayescpi_packed(
    y: NDArray[np.float64],
    packed: NDArray[np.uint8],
    n_samples: int,
    row_flip: NDArray[np.bool_],
    row_maf: NDArray[np.float32],
    row_mean: NDArray[np.float32],
    row_inv_sd: NDArray[np.float32],
    sample_indices: NDArray[np.int64] | None = None,
    x: NDArray[np.float64] | None = None,
    n_iter: int = 200,
    burnin: int = 100,
    thin: int = 1,
    r2: float = 0.5,
    df0_b: float = 5.0,
    s0_b: float | None = None,
    prob_in: float = 0.5,
    counts: float = 10.0,
    df0_e: float = 5.0,
    s0_e: float | None = None,
    threads: int = 0,
    seed: int | None = None,
) -> tuple[NDArray[np.float64], NDArray[np.float64], float, float, float, float, float, float]: ...

def admx_multiply_at_omega(
    g: NDArray[np.uint8],
    omega: NDArray[np.float32],
    f: NDArray[np.float32],
) -> NDArray[np.float32]: ...

def admx_multiply_a_omega(
    g: NDArray[np.uint8],
    omega: NDArray[np.float32],
    f: NDArray[np.float32],
) -> NDArray[np.float32]: ...

def admx_multiply_at_omega_inplace(
    g: NDArray[np.uint8],
    omega: NDArray[np.float32],
    f: NDArray[np.float32],
    out: NDArray[np.float32],
    tile_cols: int | None = None,
) -> None: ...

def admx_multiply_a_omega_inplace(
    g: NDArray[np.uint8],
    omega: NDArray[np.float32],
    f: NDArray[np.float32],
    out: NDArray[np.float32],
) -> None: ...

def admx_rsvd_power_step_inplace(
    g: NDArray[np.uint8],
    omega: NDArray[np.float32],
    f: NDArray[np.float32],
    y_out: NDArray[np.float32],
    g_small_out: NDArray[np.float32],
    tile_cols: int | None = None,
) -> None: ...

def admx_rsvd_stream(
    genotype_path: str,
    k: int,
    seed: int = 42,
    power: int = 5,
    tol: float = 0.1,
    snps_only: bool = True,
    maf: float = 0.02,
    missing_rate: float = 0.05,
    delimiter: str | None = None,
    mmap_window_mb: int = 0,
) -> tuple[NDArray[np.float32], NDArray[np.float32]]: ...

def admx_rsvd_stream_sample(
    genotype_path: str,
    k: int,
    seed: int = 42,
    power: int = 5,
    tol: float = 0.1,
    snps_only: bool = True,
    maf: float = 0.02,
    missing_rate: float = 0.05,
    delimiter: str | None = None,
    mmap_window_mb: int = 0,
) -> tuple[NDArray[np.float32], NDArray[np.float32]]: ...

def rsvd_packed_subset(
    packed: NDArray[np.uint8],
    n_samples: int,
    k: int,
    sample_indices: NDArray[np.int64] | None = None,
    seed: int = 42,
    power: int = 5,
    tol: float = 0.1,
) -> tuple[NDArray[np.float32], NDArray[np.float32], NDArray[np.float32], NDArray[np.bool_]]: ...

def admx_allele_frequency(g: NDArray[np.uint8]) -> NDArray[np.float32]: ...

def admx_loglikelihood(
    g: NDArray[np.uint8],
    p: NDArray[np.float64],
    q: NDArray[np.float64],
) -> float: ...

def admx_loglikelihood_f32(
    g: NDArray[np.uint8],
    p: NDArray[np.float32],
    q: NDArray[np.float32],
) -> float: ...

def admx_rmse_f32(q1: NDArray[np.float32], q2: NDArray[np.float32]) -> float: ...

def admx_rmse_f64(q1: NDArray[np.float64], q2: NDArray[np.float64]) -> float: ...

def admx_kl_divergence(q1: NDArray[np.float64], q2: NDArray[np.float64]) -> float: ...

def admx_map_q_f32(q: NDArray[np.float32]) -> NDArray[np.float32]: ...

def admx_map_p_f32(p: NDArray[np.float32]) -> NDArray[np.float32]: ...

def admx_em_step(
    g: NDArray[np.uint8],
    p: NDArray[np.float64],
    q: NDArray[np.float64],
) -> tuple[NDArray[np.float64], NDArray[np.float64]]: ...

def admx_em_step_inplace(
    g: NDArray[np.uint8],
    p: NDArray[np.float64],
    q: NDArray[np.float64],
    p_em: NDArray[np.float64],
    q_em: NDArray[np.float64],
) -> None: ...

def admx_em_step_inplace_f32(
    g: NDArray[np.uint8],
    p: NDArray[np.float32],
    q: NDArray[np.float32],
    p_em: NDArray[np.float32],
    q_em: NDArray[np.float32],
    tile_cols: int | None = None,
) -> None: ...

def admx_adam_update_p(
    p0: NDArray[np.float64],
    p1: NDArray[np.float64],
    m_p: NDArray[np.float64],
    v_p: NDArray[np.float64],
    alpha: float,
    beta1: float,
    beta2: float,
    epsilon: float,
    t: int,
) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64]]: ...

def admx_adam_update_q(
    q0: NDArray[np.float64],
    q1: NDArray[np.float64],
    m_q: NDArray[np.float64],
    v_q: NDArray[np.float64],
    alpha: float,
    beta1: float,
    beta2: float,
    epsilon: float,
    t: int,
) -> tuple[NDArray[np.float64], NDArray[np.float64], NDArray[np.float64]]: ...

def admx_adam_update_p_inplace(
    p0: NDArray[np.float64],
    p1: NDArray[np.float64],
    m_p: NDArray[np.float64],
    v_p: NDArray[np.float64],
    alpha: float,
    beta1: float,
    beta2: float,
    epsilon: float,
    t: int,
) -> None: ...

def admx_adam_update_q_inplace(
    q0: NDArray[np.float64],
    q1: NDArray[np.float64],
    m_q: NDArray[np.float64],
    v_q: NDArray[np.float64],
    alpha: float,
    beta1: float,
    beta2: float,
    epsilon: float,
    t: int,
) -> None: ...

def admx_adam_update_p_inplace_f32(
    p0: NDArray[np.float32],
    p1: NDArray[np.float32],
    m_p: NDArray[np.float32],
    v_p: NDArray[np.float32],
    alpha: float,
    beta1: float,
    beta2: float,
    epsilon: float,
    t: int,
) -> None: ...

def admx_adam_update_q_inplace_f32(
    q0: NDArray[np.float32],
    q1: NDArray[np.float32],
    m_q: NDArray[np.float32],
    v_q: NDArray[np.float32],
    alpha: float,
    beta1: float,
    beta2: float,
    epsilon: float,
    t: int,
) -> None: ...

def admx_adam_optimize_f32(
    g: NDArray[np.uint8],
    p0: NDArray[np.float32],
    q0: NDArray[np.float32],
    lr: float = 0.005,
    beta1: float = 0.8,
    beta2: float = 0.88,
    epsilon: float = 1e-08,
    max_iter: int = 1500,
    check_every: int = 5,
    lr_decay: float = 0.5,
    min_lr: float = 1e-06,
    tile_cols: int | None = None,
) -> tuple[NDArray[np.float32], NDArray[np.float32], float, int]: ...

def admx_set_threads(threads: int) -> None: ...

def fit_best_and_not(
    x: Sequence[Sequence[int]],
    y: Sequence[float],
    response: str = 'binary',
    score: str = 'loglik',
    max_literals: int = 0,
    allow_empty: bool = True,
    weights: Sequence[float] | None = None,
) -> dict[str, Any]: ...

def tulvane_ml_feature_scores(
    x: NDArray[np.int8],
    y: NDArray[np.float64],
    response: str = 'continuous',
    method: str = 'auto',
    n_estimators: int = 200,
    max_depth: int = 5,
    min_samples_leaf: int = 1,
    bootstrap: bool = True,
    seed: int = 0,
    feature_subsample: float = 0.0,
) -> list[float]: ...

def tulvane_ml_select_topk(
    x: NDArray[np.int8],
    y: NDArray[np.float64],
    topk: int = 20,
    response: str = 'continuous',
    method: str = 'auto',
    n_estimators: int = 200,
    max_depth: int = 5,
    min_samples_leaf: int = 1,
    bootstrap: bool = True,
    seed: int = 0,
    feature_subsample: float = 0.0,
) -> tuple[list[int], list[float]]: ...

def tulvane_subset_bin_samples(
    bin_path: str,
    out_bin_path: str,
    sample_indices: Sequence[int],
) -> None: ...

def tulvane_scan_groups_bin(
    bin_path: str,
    y_train: NDArray[np.float64],
    groups: Sequence[Sequence[tuple[str, int, int]]],
    response: str = 'continuous',
    max_pick: int = 3,
    beam_width: int = 5,
    enforce_feature_exclusion: bool = True,
) -> list[tuple[int, int, float, list[int]]]: ...

def tulvane_scan_windows_bin(
    bin_path: str,
    y_train: NDArray[np.float64],
    response: str = 'continuous',
    max_pick: int = 3,
    beam_width: int = 5,
    extension: int = 50000,
    step: int | None = None,
    enforce_feature_exclusion: bool = True,
) -> list[tuple[int, str, int, int, int, float, list[int]]]: ...

def tulvane_eval_rule_bin(
    bin_path: str,
    y: NDArray[np.float64],
    snp_indices: Sequence[int],
    response: str = 'continuous',
) -> tuple[float, int, bytes]: ...

def tulvane_prepare_input_bin(
    input_path: str,
    out_bin_path: str,
    input_kind: str = 'auto',
    mode: str = 'bin',
    threads: int = 0,
    maf: float = 0.0,
    geno: float = 1.0,
    impute: bool = False,
    het: float = 0.05,
    sample_ids: Sequence[str] | None = None,
    sample_indices: Sequence[int] | None = None,
) -> tuple[int, int, int, int]: ...

def preprocess_bsa(
    input_path: str,
    bulk1: str,
    bulk2: str,
    out_prefix: str,
    min_dp: int,
    min_gq: int,
    total_dp_min: int,
    total_dp_max: int,
    ref_allele_freq: float,
    depth_difference: int,
    window_mb: float,
    step_mb: float,
    ed_power: int = 4,
) -> tuple[str, str, list[tuple[str, int, int]]]: ...

def geno_chunk_to_alignment_u8(
    geno: NDArray[np.float32],
    ref_codes: NDArray[np.uint8],
    alt_codes: NDArray[np.uint8],
) -> NDArray[np.uint8]: ...

def geno_chunk_to_alignment_u8_siteinfo(
    geno: NDArray[np.float32],
    sites: Sequence[SiteInfo],
) -> NDArray[np.uint8]: ...

def geno_chunk_to_alignment_u8_sites(
    geno: NDArray[np.float32],
    ref_alleles: Sequence[str],
    alt_alleles: Sequence[str],
) -> NDArray[np.uint8]: ...

def nj_newick_from_alignment_u8(
    aln: NDArray[np.uint8],
    sample_ids: Sequence[str],
    min_overlap: int = 1,
    max_taxa: int = 2000,
    threads: int = 0,
    nj_approx: str = 'exact',
    top_hits_k: int = 64,
) -> str: ...

def nj_newick_from_distance_matrix(
    dist: NDArray[np.float64],
    sample_ids: Sequence[str],
    max_taxa: int = 20000,
) -> str: ...

def ml_newick_from_alignment_u8(
    aln: NDArray[np.uint8],
    sample_ids: Sequence[str],
    min_overlap: int = 1,
    max_taxa: int = 2000,
    threads: int = 0,
    ml_mode: str = 'exact',
    bootstrap_niter: int = 0,
    support_mode: str = 'bootstrap',
) -> str: ...
