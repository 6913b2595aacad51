/*
 * Turns a finished chunk into the Python result: the value buffer is moved into a heap
 * ChunkValues, and a capsule that owns it is the base of a float32 array of shape (kept, n), so
 * the array uses that buffer without a copy. When the capsule is released, the destructor hands
 * the buffer back to the reader's ChunkBufferPool if the weak pointer still locks; otherwise the
 * buffer is freed with the holder. chunk_result then builds the SiteInfo list and, for prepared
 * chunks, the frequency vector, and packs them with the values into a tuple.
 */
#include "py/chunk_reader.h"

#include "py/siteinfo.h"

namespace qv::py {

namespace {
// The owner of a chunk array's memory.
struct ChunkValues {
  UninitBuffer<float> buf;
  std::weak_ptr<ChunkBufferPool> home;
  ~ChunkValues() {
    // If the reader's pool is gone, the buffer is freed with the holder instead.
    if (auto pool = home.lock()) pool->give(std::move(buf));
  }
};

PyObj values_array(ChunkAssembler& chunk, const std::shared_ptr<ChunkBufferPool>& buffers) {
  auto* holder = new ChunkValues{std::move(chunk.values()), buffers};
  PyObject* cap = PyCapsule_New(holder, nullptr, [](PyObject* c) {
    delete static_cast<ChunkValues*>(PyCapsule_GetPointer(c, nullptr));
  });
  // No capsule owns the holder yet, so it must be deleted here to avoid a leak.
  if (!cap) {
    delete holder;
    return PyObj();
  }
  return PyObj::steal(make_array_from_buffer(NPY_FLOAT32, sizeof(float), holder->buf.get(),
                                             {chunk.kept(), chunk.n()}, cap));
}
}  // namespace

Result<PyObj> chunk_result(Result<std::optional<ChunkAssembler>> c, bool prepared,
                           const std::shared_ptr<ChunkBufferPool>& buffers) {
  if (!c) return c.take_error();
  // The empty optional means no rows were kept; None is returned as a new reference to the
  // singleton.
  if (!*c) return PyObj::borrow(Py_None);
  ChunkAssembler& chunk = **c;
  PyObj values = values_array(chunk, buffers);
  if (!values) return err(ErrKind::PyErrSet, "");
  PyObj sites = site_info_list(std::move(chunk.sites()));
  if (!sites) return err(ErrKind::PyErrSet, "");
  PyObj out;
  if (prepared) {
    // Only prepared chunks carry a frequency vector, built from the chunk's freq values.
    PyObj freq = to_py(OwnedArray<float>::vec(std::move(chunk.freq())));
    if (!freq) return err(ErrKind::PyErrSet, "");
    // PyTuple_Pack takes its own references, so the local PyObj handles can release theirs on
    // return.
    out = PyObj::steal(PyTuple_Pack(3, values.get(), sites.get(), freq.get()));
  } else {
    out = PyObj::steal(PyTuple_Pack(2, values.get(), sites.get()));
  }
  if (!out) return err(ErrKind::PyErrSet, "");
  return out;
}

}  // namespace qv::py
