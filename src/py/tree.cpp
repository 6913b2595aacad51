// Alignments and neighbour-joining trees. These functions keep the
// interpreter lock for the whole call; every failure is ValueError.
#include "ml/alignment.h"
#include "ml/nj.h"
#include "py/alignment_view.h"
#include "py/functions.h"
#include "py/siteinfo.h"

#include <fmt/format.h>

namespace qv::py {

namespace {

// Arr strides are counted in elements, while GenoView reads through a char pointer, so they are
// scaled to bytes. For a C-contiguous (100, 20) float array, site_stride is 80 and sample_stride
// is 4.
GenoView geno_view(const Arr<float, 2>& geno) {
  GenoView g;
  g.data = reinterpret_cast<const char*>(geno.data());
  g.n_sites = geno.shape(0);
  g.n_samples = geno.shape(1);
  g.site_stride = geno.stride(0) * static_cast<ptrdiff_t>(sizeof(float));
  g.sample_stride = geno.stride(1) * static_cast<ptrdiff_t>(sizeof(float));
  return g;
}

Result<OwnedArray<uint8_t>> alignment_array(const GenoView& g, std::span<const uint8_t> ref,
                                            std::span<const uint8_t> alt) {
  auto buf = build_alignment_u8(g, ref, alt);
  if (!buf) return buf.take_error();
  // The result is sample-major, n_samples rows by n_sites columns, the transpose of the site-major
  // input.
  return OwnedArray<uint8_t>::mat(std::move(*buf), g.n_samples, g.n_sites);
}

// Maps each allele string to one byte with allele_letter, keeping the order.
std::vector<uint8_t> letters_of(const std::vector<std::string>& alleles) {
  std::vector<uint8_t> out;
  out.reserve(alleles.size());
  for (const auto& a : alleles) out.push_back(allele_letter(a));
  return out;
}

}  // namespace

Result<OwnedArray<uint8_t>> geno_chunk_to_alignment_u8(Arr<float, 2> geno, Arr<uint8_t, 1> ref_codes,
                                                       Arr<uint8_t, 1> alt_codes) {
  // The code arrays are copied into vectors. Their lengths are not compared with n_sites here;
  // that is left to build_alignment_u8.
  const std::vector<uint8_t> ref = ref_codes.to_vector(), alt = alt_codes.to_vector();
  return alignment_array(geno_view(geno), ref, alt);
}

Result<OwnedArray<uint8_t>> geno_chunk_to_alignment_u8_sites(Arr<float, 2> geno, std::vector<std::string> ref_alleles,
                                                             std::vector<std::string> alt_alleles) {
  // The two allele lists are checked only against each other here, not against the site count.
  if (ref_alleles.size() != alt_alleles.size())
    return err(ErrKind::Value, fmt::format("ref_alleles/alt_alleles length mismatch: {}/{}", ref_alleles.size(),
                                           alt_alleles.size()));
  return alignment_array(geno_view(geno), letters_of(ref_alleles), letters_of(alt_alleles));
}

Result<OwnedArray<uint8_t>> geno_chunk_to_alignment_u8_siteinfo(Arr<float, 2> geno, std::vector<SiteInfo> sites) {
  const GenoView g = geno_view(geno);
  // Unlike the other two entry points, this one checks the site list against the genotype rows
  // before building the alignment.
  if (sites.size() != g.n_sites)
    return err(ErrKind::Value, fmt::format("sites length mismatch: expected {}, got {}", g.n_sites, sites.size()));
  std::vector<uint8_t> ref, alt;
  ref.reserve(sites.size());
  alt.reserve(sites.size());
  for (const auto& s : sites) {
    ref.push_back(allele_letter(s.ref_allele));
    alt.push_back(allele_letter(s.alt_allele));
  }
  return alignment_array(g, ref, alt);
}

Result<std::string> nj_newick_from_alignment_u8(Arr<uint8_t, 2> aln, std::vector<std::string> sample_ids,
                                                uint64_t min_overlap, uint64_t max_taxa, uint64_t threads,
                                                std::string nj_approx, uint64_t top_hits_k) {
  NjRequest req;
  req.aln = alignment_view(aln);
  req.sample_ids = std::move(sample_ids);
  req.min_overlap = min_overlap;
  req.max_taxa = max_taxa;
  req.threads = threads;
  req.nj_approx = std::move(nj_approx);
  req.top_hits_k = top_hits_k;
  // nj_approx and top_hits_k are passed through unchecked; nj_newick_from_alignment decides which
  // values are valid.
  return nj_newick_from_alignment(std::move(req));
}

Result<std::string> nj_newick_from_distance_matrix(Arr<double, 2> dist, std::vector<std::string> sample_ids,
                                                   uint64_t max_taxa) {
  // As in geno_view, element strides are turned into byte strides for the char-based MatView.
  MatView m;
  m.data = reinterpret_cast<const char*>(dist.data());
  m.rows = dist.shape(0);
  m.cols = dist.shape(1);
  m.row_stride = dist.stride(0) * static_cast<ptrdiff_t>(sizeof(double));
  m.col_stride = dist.stride(1) * static_cast<ptrdiff_t>(sizeof(double));
  // Calls the ml-layer overload that takes a MatView, not this Python entry point itself.
  return nj_newick_from_distance_matrix(m, std::move(sample_ids), max_taxa);
}

}  // namespace qv::py
