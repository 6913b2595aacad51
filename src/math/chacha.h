// ChaCha key-stream generator (original layout: 64-bit block counter in words
// 12-13, 64-bit nonce in words 14-15), keyed by the PCG32 expansion of a
// 64-bit seed or by 32 key bytes (little-endian words). Draws from standard
// distributions over it are in math/random.h.
#pragma once

#include <array>
#include <cstdint>

namespace qv {

class ChaChaRng {
 public:
  ChaChaRng(const std::array<uint32_t, 8>& key, int rounds) : rounds_(rounds) {
    state_[0] = 0x61707865;
    state_[1] = 0x3320646e;
    state_[2] = 0x79622d32;
    state_[3] = 0x6b206574;
    for (int i = 0; i < 8; ++i) state_[4 + i] = key[i];
    for (int i = 12; i < 16; ++i) state_[i] = 0;
  }

  // Key of 32 bytes, read as eight little-endian 32-bit words.
  static ChaChaRng from_key_bytes(const std::array<uint8_t, 32>& bytes, int rounds) {
    std::array<uint32_t, 8> key{};
    for (int i = 0; i < 8; ++i)
      key[i] = static_cast<uint32_t>(bytes[4 * i]) | (static_cast<uint32_t>(bytes[4 * i + 1]) << 8) |
               (static_cast<uint32_t>(bytes[4 * i + 2]) << 16) | (static_cast<uint32_t>(bytes[4 * i + 3]) << 24);
    return ChaChaRng(key, rounds);
  }

  // Key with eight PCG32 outputs of `seed` (state = state * 6364136223846793005
  // + 11634580027462260723, output xorshift-rotate of the new state).
  static ChaChaRng from_u64_seed(uint64_t seed, int rounds) {
    std::array<uint32_t, 8> key{};
    uint64_t state = seed;
    for (auto& k : key) {
      state = state * 6364136223846793005ULL + 11634580027462260723ULL;
      const auto xorshifted = static_cast<uint32_t>(((state >> 18) ^ state) >> 27);
      const auto rot = static_cast<uint32_t>(state >> 59);
      k = (xorshifted >> rot) | (xorshifted << ((32 - rot) & 31));
    }
    return ChaChaRng(key, rounds);
  }

  // Moves to block `block` of stream `stream` (the nonce, words 14-15): the
  // next draw is the first word of that block. Any block of any stream costs
  // one block function, so draws can be tied to what they belong to (a
  // stream per probe, a block per run of samples) rather than to the order
  // they are made in.
  void seek(uint64_t stream, uint64_t block) {
    state_[12] = static_cast<uint32_t>(block);
    state_[13] = static_cast<uint32_t>(block >> 32);
    state_[14] = static_cast<uint32_t>(stream);
    state_[15] = static_cast<uint32_t>(stream >> 32);
    index_ = 16;
  }

  uint32_t next_u32() {
    if (index_ == 16) refill();
    return block_[index_++];
  }
  // Two consecutive words, the first as the low half.
  uint64_t next_u64() {
    const uint64_t lo = next_u32();
    const uint64_t hi = next_u32();
    return lo | (hi << 32);
  }

 private:
  static uint32_t rotl(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }
  static void quarter(uint32_t* x, int a, int b, int c, int d) {
    x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 16);
    x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 12);
    x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 8);
    x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 7);
  }
  void refill() {
    uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = state_[i];
    for (int r = 0; r < rounds_; r += 2) {
      quarter(x, 0, 4, 8, 12);
      quarter(x, 1, 5, 9, 13);
      quarter(x, 2, 6, 10, 14);
      quarter(x, 3, 7, 11, 15);
      quarter(x, 0, 5, 10, 15);
      quarter(x, 1, 6, 11, 12);
      quarter(x, 2, 7, 8, 13);
      quarter(x, 3, 4, 9, 14);
    }
    for (int i = 0; i < 16; ++i) block_[i] = x[i] + state_[i];
    if (++state_[12] == 0) ++state_[13];
    index_ = 0;
  }

  int rounds_;
  uint32_t state_[16];
  uint32_t block_[16] = {};
  int index_ = 16;
};

}  // namespace qv
