// Glue shared by the chunk readers: a finished chunk as the Python result.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "binding.h"
#include "io/chunk_reader.h"

namespace qv::py {

// None when no row was kept; otherwise (values, sites), or (values, sites,
// freq) for prepared chunks. The value buffer becomes the array's memory
// without a copy and, when the array is released, goes back to `buffers`
// while that pool lives.
Result<PyObj> chunk_result(Result<std::optional<ChunkAssembler>> chunk, bool prepared,
                           const std::shared_ptr<ChunkBufferPool>& buffers);

}  // namespace qv::py
