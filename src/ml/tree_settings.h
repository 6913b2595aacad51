// Tuning settings of the tree functions (QORVEL_* variables) and the thread
// rule they share. Settings are read afresh at every call, never cached: a
// change of the environment between two calls takes effect at the second.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "stats/parallel.h"

#include "stats/common.h"

namespace qv {

// Decimal float (optional sign, digits with an optional point, optional
// exponent) or inf / infinity / nan in any case, after trimming Unicode white
// space. Unset, not UTF-8 or unparsable: `def`. NaN and infinities pass.
double env_f64_or(const char* name, double def);
// Unset or not UTF-8: `def`. Otherwise true exactly for "1", "y", "on", "yes",
// "true" (trimmed, ASCII lower-cased); any other value is false.
bool env_bool_or(const char* name, bool def);
// Optional single '+', then ASCII digits only, at most 2^64 - 1 (trimmed).
// Anything else: `def`.
uint64_t env_usize_or(const char* name, uint64_t def);
// The same syntax; nothing where env_usize_or would give its default.
std::optional<uint64_t> env_usize_opt(const char* name);

// Parsers behind the readers, on an already trimmed text.
std::optional<double> parse_tree_f64(std::string_view s);
std::optional<uint64_t> parse_tree_usize(std::string_view s);

// Thread count of the tree drivers: `threads`, or for 0 the processor count
// (1 when the system cannot tell).
size_t tree_thread_count(uint64_t threads);

// The private pool of one tree call: none for a count below 2, else a new
// pool of exactly `count` workers. Error (ValueError):
// "failed to create thread pool: {}".
Result<PoolHandle> make_tree_pool(size_t count);

// Runs f(i) for i in [0, n): inside `pool` when there is one (items in any
// order, each writing only its own output), else in order on the calling
// thread.
template <class F>
void tree_for_each(tbb::task_arena* pool, size_t n, F&& f) {
  if (!pool) {
    for (size_t i = 0; i < n; ++i) f(i);
    return;
  }
  run_in_arena(*pool, [&] { pool_for(size_t{0}, n, [&](size_t i) { f(i); }); });
}

}  // namespace qv
