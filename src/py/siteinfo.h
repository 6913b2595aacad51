// The Python class SiteInfo (one genotype site: chrom, pos, ref_allele,
// alt_allele; immutable) and the builder of the site lists every reader and
// operation returns.
#pragma once

#include <vector>

#include "binding.h"
#include "io/gfcore.h"

namespace qv::py {

// The type object of SiteInfo (registered by the class table).
PyObject* SiteInfo_type();

// A new list of new SiteInfo objects, one per record, in order (each holds
// its record: the list takes the records over). Null with a Python exception
// set on failure.
PyObj site_info_list(std::vector<SiteInfo> sites);

}  // namespace qv::py
