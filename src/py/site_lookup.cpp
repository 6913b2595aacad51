// count_vcf_snps, count_hmp_snps, load_site_info: a look at a genotype file
// before reading it, on the calling thread with the interpreter lock held.
#include "io/site_lookup.h"
#include "py/chunk_reader.h"
#include "py/functions.h"
#include "py/siteinfo.h"

namespace qv::py {

Result<uint64_t> count_vcf_snps(Path path) {
  return count_vcf_data_lines(path);
}

Result<uint64_t> count_hmp_snps(Path path) {
  return count_hmp_data_lines(path);
}

Result<PyObj> load_site_info(Path path_or_prefix, std::optional<std::string> delimiter) {
  auto sites = load_site_table(path_or_prefix, delimiter);
  if (!sites) return sites.take_error();
  PyObj list = site_info_list(std::move(*sites));
  if (!list) return err(ErrKind::PyErrSet, "");
  return list;
}

}  // namespace qv::py
