// Word-level bit kernels over uint64 bit sets (bit i in word i/64 at bit
// i%64), with a scalar reference and AVX2 variants chosen once per process.
// Arrays of 16384 words or more split over the current pool in chunks.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace qv {

enum class BitwiseBackend : uint8_t { scalar = 0, avx2 = 1 };
const char* bitwise_backend_name(BitwiseBackend b);

inline constexpr size_t kBitwiseChunkWords = 16384;

// Back ends, computed on first fetch (the reduce choice may run the autotune).
BitwiseBackend bitwise_reduce_backend();
BitwiseBackend bitwise_mutate_backend();

// Kernels. Preconditions are the callers': equal lengths, n_valid_bits <=
// 64 * words.size(). A violation throws std::logic_error with the check's text.
uint64_t popcount(std::span<const uint64_t> words);
uint64_t and_popcount(std::span<const uint64_t> lhs, std::span<const uint64_t> rhs);
void bitand_assign(std::span<uint64_t> dst, std::span<const uint64_t> rhs);
void bitor_into(std::span<uint64_t> dst, std::span<const uint64_t> src);
void bitnot_masked(std::span<uint64_t> words, uint64_t n_valid_bits);

// Single-thread kernels of one back end (tests and the autotune).
uint64_t popcount_scalar(std::span<const uint64_t> w);
uint64_t popcount_avx2(std::span<const uint64_t> w);
uint64_t and_popcount_scalar(std::span<const uint64_t> a, std::span<const uint64_t> b);
uint64_t and_popcount_avx2(std::span<const uint64_t> a, std::span<const uint64_t> b);
void bitand_scalar(std::span<uint64_t> d, std::span<const uint64_t> s);
void bitand_avx2(std::span<uint64_t> d, std::span<const uint64_t> s);
void bitor_scalar(std::span<uint64_t> d, std::span<const uint64_t> s);
void bitor_avx2(std::span<uint64_t> d, std::span<const uint64_t> s);
void bitnot_scalar(std::span<uint64_t> d);
void bitnot_avx2(std::span<uint64_t> d);

// Settings as read from the environment (exposed for tests).
uint64_t bitwise_autotune_iters();
uint64_t bitwise_autotune_words();
// Parses an unsigned decimal with one optional leading '+', nothing else.
bool parse_u64_plus(const std::string& s, uint64_t& out);

}  // namespace qv
