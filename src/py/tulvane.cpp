// Python entry points of the rule-search module on "QVBIN001" files:
// preparing and subsetting files, evaluating one rule, and the window and
// group scans with site exclusion. Each keeps the interpreter lock for the
// whole call; argument and response checks raise ValueError, file and search
// failures RuntimeError.
#include "py/functions.h"
#include "tulvane/eval.h"

namespace qv::py {

namespace {

PyObj bytes_of(const std::vector<uint8_t>& v) {
  return PyObj::steal(
      PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v.data()), static_cast<Py_ssize_t>(v.size())));
}

}  // namespace

Result<RuleEvalTuple> tulvane_eval_rule_bin(Path bin_path, Arr<double, 1> y, std::vector<uint64_t> snp_indices,
                                            std::string response) {
  const std::vector<double> yv = y.to_vector();
  auto r = eval_rule_bin(bin_path, yv, snp_indices, response);
  if (!r) return r.take_error();
  PyObj mask = bytes_of(r->mask);
  if (!mask) return err(ErrKind::Memory, "out of memory");
  return RuleEvalTuple{r->score, r->covered, std::move(mask)};
}

}  // namespace qv::py
