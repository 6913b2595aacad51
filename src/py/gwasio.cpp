// Python entry point of the GWAS result-table loader. The interpreter lock is
// held for the whole call.
#include "io/gwasio.h"
#include "py/functions.h"

namespace qv::py {

// Loads the table through qv::load_gwas_triplet and turns it into three Python lists of length n:
// the chromosome label of each row, the position as a float and the p-value as a float. They are
// returned with the three matched header names as a 6-tuple, and a loader error passes through
// unchanged.
Result<PyObj> load_gwas_triplet_fast(Path path, std::vector<std::string> chrom_candidates,
                                     std::vector<std::string> pos_candidates,
                                     std::vector<std::string> p_candidates) {
  auto loaded = qv::load_gwas_triplet(path, chrom_candidates, pos_candidates, p_candidates);
  if (!loaded.ok()) return loaded.take_error();
  GwasTriplet& t = loaded.value();
  const auto n = static_cast<Py_ssize_t>(t.pos.size());

  // One str object per distinct label, shared by every row that has it.
  std::vector<PyObj> labels;
  // Builds one str per distinct label, so each row only adds a reference. Every value of
  // chrom_index must be below chrom_names.size().
  labels.reserve(t.chrom_names.size());
  for (const auto& s : t.chrom_names) {
    labels.push_back(to_py(s));
    if (!labels.back()) return err(ErrKind::PyErrSet, "");
  }
  // PyList_New leaves all n slots empty; the loop below must fill every slot before the list
  // reaches Python.
  PyObj chrom = PyObj::steal(PyList_New(n));
  PyObj pos = PyObj::steal(PyList_New(n));
  PyObj pval = PyObj::steal(PyList_New(n));
  if (!chrom || !pos || !pval) return err(ErrKind::PyErrSet, "");
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* label = labels[t.chrom_index[static_cast<size_t>(i)]].get();
    // PyList_SetItem takes over one reference, so the shared label is increfed first. The labels
    // vector still holds its own reference.
    Py_INCREF(label);
    PyList_SetItem(chrom.get(), i, label);
    PyObject* a = PyFloat_FromDouble(t.pos[static_cast<size_t>(i)]);
    // b is made only when a exists. If either allocation fails, a is dropped (Py_XDECREF accepts
    // null) and a Python error is already set.
    PyObject* b = a ? PyFloat_FromDouble(t.pval[static_cast<size_t>(i)]) : nullptr;
    if (!b) {
      Py_XDECREF(a);
      return err(ErrKind::PyErrSet, "");
    }
    PyList_SetItem(pos.get(), i, a);
    PyList_SetItem(pval.get(), i, b);
  }
  return to_py(std::tuple<PyObj, PyObj, PyObj, std::string, std::string, std::string>(
      std::move(chrom), std::move(pos), std::move(pval), std::move(t.chrom_header),
      std::move(t.pos_header), std::move(t.p_header)));
}

}  // namespace qv::py
