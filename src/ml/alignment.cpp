/*
 * Turns a strided float32 dosage chunk into a byte alignment. Each site's ref, alt and
 * heterozygote letters are fixed first. One pool pass then writes a site-major letter matrix, and
 * a second transposes it into sample-major rows. The transpose reads the site-major scratch
 * buffer, so it must follow the first pass.
 */
#include "ml/alignment.h"

#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include "stats/parallel.h"

namespace qv {

namespace {

uint8_t normalise_letter(uint8_t c) {
  if (c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 'a' + 'A');
  // After upper-casing, anything other than A, C, G or T becomes N, including other IUPAC letters.
  return (c == 'A' || c == 'C' || c == 'G' || c == 'T') ? c : uint8_t{'N'};
}

uint8_t het_code(uint8_t a, uint8_t b) {
  if (a == b) return a;
  if (a > b) std::swap(a, b);
  if (a == 'A' && b == 'C') return 'M';
  if (a == 'A' && b == 'G') return 'R';
  if (a == 'A' && b == 'T') return 'W';
  if (a == 'C' && b == 'G') return 'S';
  if (a == 'C' && b == 'T') return 'Y';
  // Once ordered a < b, G with T is the only distinct pair left among A, C, G, T.
  return 'K';  // G, T
}

struct SiteLetters {
  uint8_t ref, alt, het;
};

SiteLetters site_letters(uint8_t ref_byte, uint8_t alt_byte) {
  uint8_t ref = normalise_letter(ref_byte), alt = normalise_letter(alt_byte);
  // Missing letters are replaced so that ref and alt differ. Both missing gives A/G; a missing ref
  // becomes C when alt is A, else A; a missing alt becomes T when ref is G, else G. Example: ref
  // 'x' with alt 'a' gives C, A and het M.
  if (ref == 'N' && alt == 'N') {
    ref = 'A';
    alt = 'G';
  } else if (ref == 'N') {
    ref = alt == 'A' ? 'C' : 'A';
  } else if (alt == 'N') {
    alt = ref == 'G' ? 'T' : 'G';
  }
  return {ref, alt, het_code(ref, alt)};
}

}  // namespace

uint8_t allele_letter(std::string_view allele) {
  for (char c : allele) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') continue;
    return static_cast<uint8_t>(c);
  }
  return 'N';
}

Result<std::vector<uint8_t>> build_alignment_u8(const GenoView& geno, std::span<const uint8_t> ref,
                                                std::span<const uint8_t> alt) {
  const size_t n_sites = geno.n_sites, n_samples = geno.n_samples;
  if (ref.size() != n_sites || alt.size() != n_sites)
    return err(ErrKind::Value,
               fmt::format("ref/alt length mismatch: expected {}, got {}/{}", n_sites, ref.size(), alt.size()));
  if (n_sites == 0 || n_samples == 0) return std::vector<uint8_t>{};
  size_t total;
  // The product is checked before any allocation, so the size passed to can_allocate and the
  // vectors is exact.
  if (__builtin_mul_overflow(n_sites, n_samples, &total))
    return err(ErrKind::Value, "matrix size overflow in conversion");
  std::vector<SiteLetters> letters(n_sites);
  for (size_t i = 0; i < n_sites; ++i) letters[i] = site_letters(ref[i], alt[i]);
  // Both buffers of total bytes are needed at once: the site-major scratch and the result.
  if (!can_allocate(total, 2, 1)) return err(ErrKind::Memory, "cannot allocate alignment buffers");
  auto site_major = try_make_vector<uint8_t>(total);
  auto out = try_make_vector<uint8_t>(total);
  if (!site_major || !out) return err(ErrKind::Memory, "cannot allocate alignment buffers");
  uint8_t* sm = site_major->data();
  uint8_t* dst = out->data();
  run_in_global_pool([&] {
    pool_for(size_t{0}, n_sites, [&](size_t i) {
      const SiteLetters L = letters[i];
      const char* row = geno.data + static_cast<ptrdiff_t>(i) * geno.site_stride;
      uint8_t* o = sm + i * n_samples;
      for (size_t s = 0; s < n_samples; ++s) {
        float x;
        // memcpy reads the float at any byte offset, whatever its alignment or stride sign.
        std::memcpy(&x, row + static_cast<ptrdiff_t>(s) * geno.sample_stride, sizeof x);
        uint8_t c;
        // Negative or non-finite dosage is N, up to 0.5 is ref, from 1.5 is alt, and anything
        // between is the het letter; e.g. 0.7 gives het and 1.5 gives alt.
        if (!std::isfinite(x) || x < 0.0f) c = 'N';
        else if (x <= 0.5f) c = L.ref;
        else if (x >= 1.5f) c = L.alt;
        else c = L.het;
        o[s] = c;
      }
    });
    // Each sample writes only its own output row, so tasks never share output bytes.
    pool_for(size_t{0}, n_samples, [&](size_t s) {
      uint8_t* o = dst + s * n_sites;
      for (size_t i = 0; i < n_sites; ++i) o[i] = sm[i * n_samples + s];
    });
  });
  return std::move(*out);
}

}  // namespace qv
