// The line and matrix chunk readers and the NPY row reader at kernel level:
// the paths the Python tests reach, here also under the sanitizers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "io/npy.h"
#include "io/npy_mmap.h"
#include "io/txt_chunk_reader.h"
#include "io/vcfhmp_chunk_reader.h"
#include "tmpfiles.h"

namespace {

using qvtest::TempDir;

// The header lists three sample columns: A, B and C.
const std::string kHead = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tA\tB\tC\n";
std::string vcf_line(int pos, const std::string& calls) {
  return "1\t" + std::to_string(pos) + "\t.\tA\tG\t.\t.\t.\tGT\t" + calls + "\n";
}

TEST(LineChunkReader, SelectionQcAndColumnCounts) {
  TempDir d;
  const std::string path = d.write(
      "a.vcf", kHead + vcf_line(1, "0/1\t1/1\t./.") + vcf_line(2, "0|0\t0/1:9\t1/1") + vcf_line(3, "0/1\t0/1") +
                   vcf_line(4, "0/0\t0/1\t1/1\t0/0"));
  qv::LineChunkReaderArgs a;
  a.path = path;
  // Samples are selected out of file order: column C becomes output column 0 and column A becomes
  // column 1.
  a.select.sample_indices = std::vector<uint64_t>{2, 0};
  auto r = qv::open_line_chunk_reader(qv::GenotypeSourceKind::Vcf, a);
  ASSERT_TRUE(r.ok()) << r.error().msg;
  // Two rows are requested. The phased "0|0" call and the ":9" after B's genotype do not stop row
  // 2 from being read.
  auto c = qv::line_chunk_next(*r, 2);
  ASSERT_TRUE(c.ok() && c->has_value());
  ASSERT_EQ((*c)->kept(), 2u);
  // Row 1: C missing, A = 1 of 1 called: p = 0.5, kept as is, C filled with 1.
  // Row 2: C = 2, A = 0.
  const float* v = (*c)->values().get();
  EXPECT_EQ(std::vector<float>(v, v + 4), (std::vector<float>{1.0f, 1.0f, 2.0f, 0.0f}));
  for (const char* want : {"a.vcf:4: expected 3 sample columns, found 2", "a.vcf:5: expected 3 sample columns, found 4"}) {
    auto bad = qv::line_chunk_next(*r, 8);
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().msg.find(want), std::string::npos) << bad.error().msg;
  }
  auto end = qv::line_chunk_next(*r, 8);
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(end->has_value());
}

TEST(NpyMmap, RowsSlicesAndBounds) {
  TempDir d;
  // A 3 x 2 float32 matrix; row 2 holds 4 and 5.
  std::string bytes = qv::npy_f32_header(3, 2);
  const float vals[6] = {0, 1, 2, 3, 4, 5};
  bytes.append(reinterpret_cast<const char*>(vals), sizeof(vals));
  auto r = qv::open_npy_mmap(d.write("m.npy", bytes));
  ASSERT_TRUE(r.ok()) << r.error().msg;
  EXPECT_EQ(qv::npy_mmap_row(*r, 2).value(), (std::vector<float>{4, 5}));
  // An unbounded count from row 1 is clamped to the 2 remaining rows. A start equal to n_rows
  // yields 0 rows, and a start one past it is an error.
  auto s = qv::npy_row_slice(*r, 1, UINT64_MAX);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->second, 2u);
  EXPECT_EQ(s->first, (std::vector<float>{2, 3, 4, 5}));
  EXPECT_EQ(qv::npy_row_slice(*r, 3, 5)->second, 0u);
  EXPECT_EQ(qv::npy_row_slice(*r, 4, 5).error().msg, "start_row out of range: 4 > n_rows=3");
  // A row index whose byte offset wraps is refused, never read.
  EXPECT_EQ(qv::npy_mmap_row(*r, UINT64_MAX / 4).error().msg, "NPY row offset overflow");
  auto empty = qv::open_npy_mmap(d.write("e.npy", ""));
  EXPECT_EQ(empty.error().msg, d.path("e.npy") + ": NPY file too small");
}

TEST(TxtChunkReader, PassThroughFill) {
  // Missing entries take the mean of the called ones: (2 + 1) / 2 = 1.5.
  std::vector<float> row = {2, -9, 1, -9};
  qv::fill_missing_with_called_mean(row);
  EXPECT_EQ(row, (std::vector<float>{2, 1.5f, 1, 1.5f}));
  // With nothing called, every entry becomes 0; the -1 is replaced as well.
  std::vector<float> none = {-9, -1};
  qv::fill_missing_with_called_mean(none);
  EXPECT_EQ(none, (std::vector<float>{0, 0}));
}

}  // namespace
