// Decodes every row of a VCF (plain or gzip) through the VCF source and prints
// "rows values seconds checksum" on one line; used by bench/vcf_decode.py.
#include <chrono>
#include <cstdio>

#include "io/vcfhmp.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s file.vcf[.gz]\n", argv[0]);
    return 2;
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto src = qv::open_vcf_source(argv[1], false, false, 0.0f, 1.0f, 0.02f);
  if (!src.ok()) {
    std::fprintf(stderr, "%s\n", src.error().msg.c_str());
    return 1;
  }
  qv::GenotypeRow row;
  uint64_t rows = 0, values = 0;
  double checksum = 0;
  for (;;) {
    auto r = src.value()->read_next(row);
    if (!r.ok()) {
      std::fprintf(stderr, "%s\n", r.error().msg.c_str());
      return 1;
    }
    if (!r.value()) break;
    ++rows;
    values += row.values.size();
    for (float v : row.values) checksum += v;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("%llu %llu %.6f %.1f\n", static_cast<unsigned long long>(rows), static_cast<unsigned long long>(values),
              secs, checksum);
  return 0;
}
