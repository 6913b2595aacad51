// convert_genotypes and merge_genotypes with their result classes
// PyConvertStats and PyMergeStats. Both hold the interpreter lock for the
// whole call, except while a parallel batch of a conversion is computed.
#include <tbb/task_arena.h>

#include <limits>

#include "io/gmerge.h"
#include "io/plink_common.h"
#include "io/plink_write.h"
#include "py/functions.h"

namespace qv::py {

namespace {

// The family's RuntimeError; memory that cannot be had stays a MemoryError.
Error runtime(Error e) {
  // Only a memory failure keeps its kind. Any other kind, Value and PyErrSet included, is
  // re-issued as Runtime with its message kept. That is why convert_genotypes passes a PyErrSet
  // error back directly instead of calling this.
  if (e.kind == ErrKind::Memory) return e;
  return err(ErrKind::Runtime, std::move(e.msg));
}

Status check_range(double v, double hi, const char* msg) {
  // The negated test also refuses NaN, because every comparison with NaN is false. Both ends are
  // allowed: with hi = 0.5, a maf of 0.5 or 0.0 passes, while 0.6 or -0.1 fails.
  if (!(v >= 0.0 && v <= hi)) return err(ErrKind::Value, msg);
  return ok_status();
}

// The output check over every input's files.
Status refuse_output_naming_input(OutputFormat fmt, const std::string& out, const std::vector<MergeInput>& inputs) {
  // Puts the file names of all inputs into one list, so that the output names for the format are
  // compared against every input file in a single check.
  std::vector<std::string> files;
  for (const MergeInput& in : inputs)
    for (std::string& f : in.files()) files.push_back(std::move(f));
  // The set of output file names depends on the format; for PLINK it is the prefix's several
  // files.
  const std::vector<std::string> outs = output_files(fmt, out);
  // The status of the comparison is returned unchanged; callers wrap it with runtime.
  return check_output_not_input(outs, files);
}

// Calls the callback only: the conversion makes no signal check of its own.
class CallbackProgress final : public ProgressSink {
 public:
  // The Callback is held by value. Its given() answers has_callback, so the conversion can find
  // out whether a callback exists before it reports points.
  explicit CallbackProgress(Callback cb) : cb_(cb) {}
  bool has_callback() const override { return cb_.given(); }
  Status point(uint64_t done, uint64_t total) override {
    // Calls the Python callable with two unsigned long long arguments (format "KK"), the count
    // done and the total. The counts are widened from uint64_t to match that format.
    PyObject* r = PyObject_CallFunction(cb_.obj, "KK", static_cast<unsigned long long>(done),
                                        static_cast<unsigned long long>(total));
    // A NULL result means the callback raised. The Python exception stays set, and PyErrSet tells
    // the layers above to let it propagate instead of making a new one.
    if (!r) return err(ErrKind::PyErrSet, "exception in progress_callback");
    // The callback's return value is ignored; only its reference is released.
    Py_DECREF(r);
    return ok_status();
  }
  // Never reports an interruption, so a run is stopped only by the callback raising.
  Status check_interrupt() override { return ok_status(); }

 private:
  Callback cb_;
};

// ---------------------------------------------------------------------------
// Result classes.

struct ConvertStatsObj {
  // These hold the input path, the resolved format name and the output prefix, copied into the
  // result object.
  std::string input, out_fmt, out;
  // The counters returned by the conversion, read through cfield.
  ConvertStats s;
};

// The keys match the getter names registered below, so as_dict and attribute access give the same
// values.
Dict convert_as_dict(ConvertStatsObj& o) {
  Dict d;
  d.set("input", o.input).set("out_fmt", o.out_fmt).set("out", o.out).set("n_samples", o.s.n_samples);
  d.set("n_sites_seen", o.s.n_sites_seen).set("n_sites_written", o.s.n_sites_written);
  d.set("n_sites_dropped_multiallelic", o.s.n_sites_dropped_multiallelic);
  d.set("n_sites_dropped_non_snp", o.s.n_sites_dropped_non_snp);
  return d;
}

// n_inputs is the number of paths the caller passed, stored by merge_genotypes and not taken from
// the stats.
struct MergeStatsObj {
  uint64_t n_inputs = 0;
  std::string out_fmt, out;
  MergeStats s;
};

// Covers every getter field, including the per-input vectors, which become Python lists through
// Dict.
Dict merge_as_dict(MergeStatsObj& o) {
  Dict d;
  d.set("n_inputs", o.n_inputs).set("out_fmt", o.out_fmt).set("out", o.out);
  d.set("sample_counts", o.s.sample_counts).set("n_samples_total", o.s.n_samples_total);
  d.set("n_sites_written", o.s.n_sites_written).set("n_sites_union_seen", o.s.n_sites_union_seen);
  d.set("n_sites_dropped_multiallelic", o.s.n_sites_dropped_multiallelic);
  d.set("n_sites_dropped_non_snp", o.s.n_sites_dropped_non_snp);
  d.set("n_sites_dropped_maf", o.s.n_sites_dropped_maf).set("n_sites_dropped_geno", o.s.n_sites_dropped_geno);
  d.set("per_input_present_sites", o.s.per_input_present_sites);
  d.set("per_input_unaligned_sites", o.s.per_input_unaligned_sites);
  d.set("per_input_absent_sites", o.s.per_input_absent_sites);
  return d;
}

// Plain accessors for the fields kept outside the stats struct. Each one returns a copy of its
// string.
std::string c_input(const ConvertStatsObj& o) { return o.input; }
std::string c_out_fmt(const ConvertStatsObj& o) { return o.out_fmt; }
std::string c_out(const ConvertStatsObj& o) { return o.out; }
uint64_t m_n_inputs(const MergeStatsObj& o) { return o.n_inputs; }
std::string m_out_fmt(const MergeStatsObj& o) { return o.out_fmt; }
std::string m_out(const MergeStatsObj& o) { return o.out; }

// The pointer-to-member parameter produces one getter per stats field without writing each by
// hand. The auto return deduces a value type, so vector fields such as sample_counts are copied on
// every read.
template <auto M>
auto cfield(const ConvertStatsObj& o) { return o.s.*M; }
template <auto M>
auto mfield(const MergeStatsObj& o) { return o.s.*M; }

}  // namespace

PyObject* PyConvertStats_type() {
  // Registers only getters and as_dict, so Python code has no way to set the attributes of the
  // result.
  return class_type<ConvertStatsObj>("PyConvertStats", [](ClassBuilder<ConvertStatsObj>& c) {
    c.getter<&c_input>("input");
    c.getter<&c_out_fmt>("out_fmt");
    c.getter<&c_out>("out");
    c.getter<&cfield<&ConvertStats::n_samples>>("n_samples");
    c.getter<&cfield<&ConvertStats::n_sites_seen>>("n_sites_seen");
    c.getter<&cfield<&ConvertStats::n_sites_written>>("n_sites_written");
    c.getter<&cfield<&ConvertStats::n_sites_dropped_multiallelic>>("n_sites_dropped_multiallelic");
    c.getter<&cfield<&ConvertStats::n_sites_dropped_non_snp>>("n_sites_dropped_non_snp");
    // as_dict takes no arguments, and its doc string is empty.
    c.method<&convert_as_dict>("as_dict", "");
  });
}

PyObject* PyMergeStats_type() {
  // Has the same layout as the conversion type, with the merge's own counters and per-input
  // vectors.
  return class_type<MergeStatsObj>("PyMergeStats", [](ClassBuilder<MergeStatsObj>& c) {
    c.getter<&m_n_inputs>("n_inputs");
    c.getter<&m_out_fmt>("out_fmt");
    c.getter<&m_out>("out");
    c.getter<&mfield<&MergeStats::sample_counts>>("sample_counts");
    c.getter<&mfield<&MergeStats::n_samples_total>>("n_samples_total");
    c.getter<&mfield<&MergeStats::n_sites_written>>("n_sites_written");
    c.getter<&mfield<&MergeStats::n_sites_union_seen>>("n_sites_union_seen");
    c.getter<&mfield<&MergeStats::n_sites_dropped_multiallelic>>("n_sites_dropped_multiallelic");
    c.getter<&mfield<&MergeStats::n_sites_dropped_non_snp>>("n_sites_dropped_non_snp");
    c.getter<&mfield<&MergeStats::n_sites_dropped_maf>>("n_sites_dropped_maf");
    c.getter<&mfield<&MergeStats::n_sites_dropped_geno>>("n_sites_dropped_geno");
    c.getter<&mfield<&MergeStats::per_input_present_sites>>("per_input_present_sites");
    c.getter<&mfield<&MergeStats::per_input_unaligned_sites>>("per_input_unaligned_sites");
    c.getter<&mfield<&MergeStats::per_input_absent_sites>>("per_input_absent_sites");
    c.method<&merge_as_dict>("as_dict", "");
  });
}

namespace {
template <class T>
Result<PyObj> new_stats_object(PyObject* (*type_fn)(), T value) {
  PyObject* type = type_fn();
  // A null type means a Python error is already set, so the message is left empty and PyErrSet
  // makes the caller raise that error.
  if (!type) return err(ErrKind::PyErrSet, "");
  // The value is moved into the new Python object, which owns it from then on.
  PyObject* o = new_class_object<T>(type, std::move(value));
  if (!o) return err(ErrKind::PyErrSet, "");
  // steal takes over the new reference without adding one.
  return PyObj::steal(o);
}
}  // namespace

// ---------------------------------------------------------------------------
// Functions.

Result<PyObj> convert_genotypes(Path input, Path out, std::optional<std::string> out_fmt,
                                Callback progress_callback, uint64_t progress_every, uint64_t threads,
                                bool snps_only, double maf, double geno, bool impute, std::string model,
                                double het, std::optional<std::vector<std::string>> sample_ids,
                                std::optional<std::vector<uint64_t>> sample_indices) {
  // The checks run before any file is touched: output prefix first, then the three ranges, the
  // model and the format.
  QV_TRY(check_output_prefix(out, "out"));
  QV_TRY(check_range(maf, 0.5, "maf must be within [0, 0.5]"));
  QV_TRY(check_range(geno, 1.0, "geno must be within [0, 1]"));
  QV_TRY(check_range(het, 0.5, "het must be within [0, 0.5]"));
  // The model is trimmed and made lower case by adding 32 to ASCII capitals, so " Dom " becomes
  // "dom" and is accepted.
  std::string m(trim_ws(model));
  for (char& ch : m)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
  if (m != "add" && m != "dom" && m != "rec" && m != "het")
    return err(ErrKind::Value, "model must be one of: add, dom, rec, het");
  // Without out_fmt the name "auto" is passed, and the format is then worked out from out.
  auto fmt_r = parse_out_fmt(out_fmt.value_or("auto"), out);
  if (!fmt_r.ok()) return fmt_r.take_error();
  const OutputFormat ofmt = fmt_r.value();
  // PLINK writes several files from one prefix; they are checked to be distinct before anything is
  // opened.
  if (ofmt == OutputFormat::Plink) QV_TRY(check_plink_outputs_distinct(out));

  // A PLINK input's pool is made before the input is opened, so that the
  // .bim is checked on it; a failure to make it is reported where it was
  // always reported, after the input and its sample selection.
  std::optional<Result<PoolHandle>> made;
  // The pool is made early only for two or more threads, and only when the input's kind is
  // recognised as Bed. A failed lookup just skips this step.
  if (threads >= 2) {
    const auto kind = named_genotype_input_kind(input, input);
    // The Result is kept even when it holds an error. That error is raised only after the input
    // and its selection have reported their own failures.
    if (kind.ok() && kind.value() == GenotypeSourceKind::Bed) made.emplace(make_thread_pool(threads));
  }
  std::vector<MergeInput> inputs;
  {
    // The reader gets the pool only if it was made without error; otherwise it gets nullptr.
    auto opened = open_merge_input(input, made && made->ok() ? made->value().get() : nullptr);
    if (!opened.ok()) return runtime(opened.take_error());
    // The single input goes into a vector because the output check takes a list of inputs.
    inputs.push_back(std::move(opened.value()));
  }
  // The reference stays valid because nothing more is pushed into inputs.
  MergeInput& in = inputs[0];
  auto sel = resolve_sample_selection(in.sample_ids(), std::move(sample_ids), std::move(sample_indices),
                                      {in.sample_id_file()});
  if (!sel.ok()) return runtime(sel.take_error());
  ConvertSettings st;
  st.maf = static_cast<float>(maf);
  st.geno = static_cast<float>(geno);
  st.het = static_cast<float>(het);
  // Every model except "add" turns on the het filter.
  st.het_filter = m != "add";
  st.fill_missing = impute;
  st.snps_only = snps_only;
  // Worked out before the next line moves the indices out; reversing the two lines would test an
  // emptied vector.
  st.identity = is_identity_selection(sel->indices, in.n_samples());
  st.selection = std::move(sel->indices);

  PoolHandle pool;
  // in.bed is tested on the opened input, which can differ from the kind found by the earlier name
  // lookup.
  if (threads >= 2 && in.bed) {
    if (!made) made.emplace(make_thread_pool(threads));  // the set appeared after the look above
    // A pool failure, whether from the early or the late attempt, surfaces here as a Runtime
    // error.
    if (!made->ok()) return err(ErrKind::Runtime, made->error().msg);
    // The pool moves into a local that lives to the end of the call, covering both the writer and
    // the run.
    pool = std::move(made->value());
  }
  // Checked after the input is opened and before the writer creates any output file.
  if (auto s = refuse_output_naming_input(ofmt, out, inputs); !s.ok()) return runtime(s.take_error());
  // Maps output sample i through the selection to the input's own sample. It captures in and st by
  // reference; both are locals that outlive the writer.
  const SampleIdLocation where{[&](uint64_t i) { return in.sample_location(st.selection[i]); }, true};
  // pool.get() is null when no pool was made, for example with threads below 2.
  auto writer = GenotypeSetWriter::open(ofmt, out, sel->ids, where, {}, pool.get());
  if (!writer.ok()) return runtime(writer.take_error());

  CallbackProgress progress(progress_callback);
  // Lets the conversion release the interpreter lock around each parallel batch through nogil.
  const UnlockedRunner unlocked = [](const std::function<void()>& f) { nogil(f); };
  auto stats = convert_genotypes_run(in, writer.value(), st, &progress, progress_every, pool.get(), unlocked);
  if (!stats.ok()) {
    Error e = stats.take_error();
    // An exception raised by the progress callback propagates as it is; other failures become
    // Runtime.
    return e.kind == ErrKind::PyErrSet ? e : runtime(std::move(e));
  }
  return new_stats_object(&PyConvertStats_type,
                          ConvertStatsObj{input, out_fmt_name(ofmt), out, stats.value()});
}

Result<PyObj> merge_genotypes(std::vector<Path> inputs, Path out, std::optional<std::string> out_fmt,
                              bool sample_prefix, double maf, double geno) {
  QV_TRY(check_output_prefix(out, "out"));
  // Merging needs two or more paths. The format is resolved before the ranges are checked, unlike
  // in the conversion.
  if (inputs.size() < 2) return err(ErrKind::Value, "inputs must contain at least 2 items");
  auto fmt_r = parse_out_fmt(out_fmt.value_or("auto"), out);
  if (!fmt_r.ok()) return fmt_r.take_error();
  const OutputFormat ofmt = fmt_r.value();
  if (ofmt == OutputFormat::Plink) QV_TRY(check_plink_outputs_distinct(out));
  QV_TRY(check_range(maf, 0.5, "maf must be within [0, 0.5]"));
  QV_TRY(check_range(geno, 1.0, "geno must be within [0, 1]"));

  // merge_genotypes_files calls this with the inputs it has opened, so the output check sees every
  // input's files before the writer creates any of its own.
  const MergeOutputOpener open_output = [&](const std::vector<MergeInput>& opened) -> Result<GenotypeSetWriter> {
    QV_TRY(refuse_output_naming_input(ofmt, out, opened));
    // Output sample i is located through the opened inputs, whose samples are laid end to end.
    const SampleIdLocation where{[&](uint64_t i) { return merge_sample_location(opened, i); }};
    // sample_prefix decides whether the merged sample names are prefixed.
    return GenotypeSetWriter::open(ofmt, out, merge_sample_names(opened, sample_prefix), where, "0");
  };
  // The paths are converted to plain strings for the merge routine.
  const std::vector<std::string> paths(inputs.begin(), inputs.end());
  auto stats = merge_genotypes_files(paths, open_output, static_cast<float>(maf), static_cast<float>(geno));
  // Every merge failure, except one caused by running out of memory, is raised as RuntimeError.
  if (!stats.ok()) return runtime(stats.take_error());
  return new_stats_object(&PyMergeStats_type,
                          MergeStatsObj{inputs.size(), out_fmt_name(ofmt), out, std::move(stats.value())});
}

}  // namespace qv::py
