// SiteInfo: a read-only view of one site record from Python.
#include "py/siteinfo.h"

namespace qv::py {

namespace {
// Builds a SiteInfo from Python arguments; each getter below returns its own copy of a field.
SiteInfo site_new(std::string chrom, int32_t pos, std::string ref_allele, std::string alt_allele) {
  return SiteInfo{std::move(chrom), pos, std::move(ref_allele), std::move(alt_allele)};
}
std::string site_chrom(const SiteInfo& s) { return s.chrom; }
int32_t site_pos(const SiteInfo& s) { return s.pos; }
std::string site_ref(const SiteInfo& s) { return s.ref_allele; }
std::string site_alt(const SiteInfo& s) { return s.alt_allele; }
}  // namespace

PyObject* SiteInfo_type() {
  return class_type<SiteInfo>("SiteInfo", [](ClassBuilder<SiteInfo>& c) {
    c.init<&site_new>("chrom, pos, ref_allele, alt_allele");
    c.getter<&site_chrom>("chrom");
    c.getter<&site_pos>("pos");
    c.getter<&site_ref>("ref_allele");
    c.getter<&site_alt>("alt_allele");
  });
}

// Converts a Python object to SiteInfo. A failed type lookup is a TypeError carrying the pending
// message, an object of the wrong type is a TypeError naming that type, and an object with no
// stored value is a RuntimeError. On success the record is copied out.
bool From<SiteInfo>::conv(PyObject* o, SiteInfo& out, ConvError& e) {
  PyObject* type = SiteInfo_type();
  if (!type) {
    e = {PyExc_TypeError, pyerr_take_message()};
    return false;
  }
  if (!PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(type))) {
    e = {PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'SiteInfo'", type_name(o))};
    return false;
  }
  const SiteInfo* value = reinterpret_cast<ClassObject<SiteInfo>*>(o)->value;
  if (!value) {
    e = {PyExc_RuntimeError, "SiteInfo is not initialised"};
    return false;
  }
  out = *value;
  return true;
}

// Builds a Python list with one new SiteInfo object per record, moving each record in. Any failure
// returns an empty PyObj.
PyObj site_info_list(std::vector<SiteInfo> sites) {
  PyObject* type = SiteInfo_type();
  if (!type) return PyObj();
  PyObj list = PyObj::steal(PyList_New(static_cast<Py_ssize_t>(sites.size())));
  if (!list) return PyObj();
  for (size_t i = 0; i < sites.size(); ++i) {
    PyObject* o = new_class_object<SiteInfo>(type, std::move(sites[i]));
    if (!o) return PyObj();
    // PyList_SetItem steals the reference to o, so o needs no release here.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), o);
  }
  return list;
}

}  // namespace qv::py
