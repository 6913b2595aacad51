// Python entry point of the exhaustive best-conjunction fit. The lock stays
// held for the whole call; every failure past argument conversion is
// RuntimeError.
#include <optional>
#include <string>

#include "py/functions.h"
#include "stats/logreg.h"

namespace qv::py {

namespace {

// The interpreter's full Unicode lower-case mapping (str.lower()).
std::string unicode_lower(const std::string& s) {
  // Decodes the UTF-8 bytes into a Python str; if decoding fails, `u` is empty and every later
  // step is skipped, so the function falls back to returning `s` unchanged.
  PyObj u = PyObj::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
  // Lowers with the interpreter's own str.lower(), so non-ASCII letters are mapped as Python maps
  // them, for example "AIC" becomes "aic"; with no `u`, `low` stays empty.
  PyObj low = u ? PyObj::steal(PyObject_CallMethod(u.get(), "lower", nullptr)) : PyObj();
  Py_ssize_t len = 0;
  // The returned pointer refers to UTF-8 storage held by `low`, and `len` excludes the terminator,
  // so the copy must be made while `low` is still alive.
  const char* text = low ? PyUnicode_AsUTF8AndSize(low.get(), &len) : nullptr;
  // Any failure in the chain clears the pending Python exception so it cannot surface later, and
  // the raw text is returned so the parser below decides whether it is accepted.
  if (!text) {
    PyErr_Clear();
    return s;
  }
  return std::string(text, static_cast<size_t>(len));
}

}  // namespace

Result<Dict> fit_best_and_not(std::vector<std::vector<uint8_t>> x, std::vector<double> y, std::string response,
                              std::string score, uint64_t max_literals, bool allow_empty,
                              std::optional<std::vector<double>> weights) {
  // Response and score names are matched case-insensitively, so "Logistic" and "logistic" parse
  // alike; an unknown name returns the parser's own error unchanged.
  auto kind = parse_conjunction_response(unicode_lower(response));
  if (!kind) return kind.take_error();
  auto score_kind = parse_conjunction_score(unicode_lower(score));
  if (!score_kind) return score_kind.take_error();
  std::optional<std::span<const double>> w;
  // The span views the vector owned by this call's argument, so it stays valid for the whole fit
  // below.
  if (weights) w = std::span<const double>(*weights);
  auto fit = qv::fit_best_and_not(x, y, *kind, *score_kind, max_literals, allow_empty, w);
  if (!fit) return fit.take_error();
  // Each literal is reported three ways: as an (index, negated) pair, as a 0-based index and as a
  // 1-based index, so index 3 gives 3 and 4.
  std::vector<std::tuple<uint64_t, bool>> literals;
  std::vector<uint64_t> indices, indices_1based;
  for (const auto& l : fit->literals) {
    literals.emplace_back(l.index, l.negated);
    indices.push_back(l.index);
    indices_1based.push_back(l.index + 1);
  }
  std::string expression = conjunction_expression(fit->literals);
  // The fitted 0/1 mask is copied into a Python bytes object; a null result means the allocation
  // failed.
  PyObj mask = PyObj::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(fit->mask.data()),
                                                      static_cast<Py_ssize_t>(fit->mask.size())));
  if (!mask) return err(ErrKind::Memory, "out of memory");
  Dict d;
  d.set("literals", std::move(literals))
      .set("indices", std::move(indices))
      .set("indices_1based", std::move(indices_1based))
      .set("expression", std::move(expression))
      .set("xcombine", std::move(mask))
      .set("score", fit->score);
  return d;
}

}  // namespace qv::py
