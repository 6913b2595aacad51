// The module's parallel loops: tbb's, or the same loop on the calling thread
// once the pools are lost (a child forked after they started, see
// pool_state). Every parallel loop of the module goes through these, each
// one a PoolUse.
#pragma once

#include <concepts>
#include <type_traits>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include "stats/common.h"

namespace qv {

namespace parallel_detail {
// The range cut as tbb's simple_partitioner cuts it (halves until a piece is
// no longer divisible), pieces in order: bodies that rely on pieces of at
// most the grain size get them here too.
template <class Range, class Body>
void split_for(Range r, const Body& body) {
  if (!r.is_divisible()) {
    body(r);
    return;
  }
  Range right(r, tbb::split());
  split_for(r, body);
  split_for(right, body);
}

// tbb's deterministic reduction on one thread: the same cuts and the same
// joins in the same order, so the same bits.
template <class Range, class Value, class Func, class Reduction>
Value split_reduce(Range r, const Value& identity, const Func& func, const Reduction& reduction) {
  if (!r.is_divisible()) return func(r, identity);
  Range right(r, tbb::split());
  Value left = split_reduce(r, identity, func, reduction);
  return reduction(left, split_reduce(right, identity, func, reduction));
}

// The same for a reduction body (operator()(range), a splitting
// constructor, join): a right piece's body is split off before the left
// piece runs, and joined into it after both.
template <class Range, class Body>
void split_reduce_body(Range r, Body& body) {
  if (!r.is_divisible()) {
    body(r);
    return;
  }
  Range right(r, tbb::split());
  Body right_body(body, tbb::split());
  split_reduce_body(r, body);
  split_reduce_body(right, right_body);
  body.join(right_body);
}
}  // namespace parallel_detail

// tbb::parallel_for(first, last, f[, partitioner]).
template <std::integral Index, class F>
void pool_for(Index first, Index last, const F& f) {
  PoolUse use;
  if (use.serial()) {
    for (Index i = first; i < last; ++i) f(i);
    return;
  }
  tbb::parallel_for(first, last, f);
}
template <std::integral Index, class F, class Partitioner>
void pool_for(Index first, Index last, const F& f, Partitioner&& partitioner) {
  PoolUse use;
  if (use.serial()) {
    for (Index i = first; i < last; ++i) f(i);
    return;
  }
  tbb::parallel_for(first, last, f, std::forward<Partitioner>(partitioner));
}

// tbb::parallel_for(range, body[, partitioner]).
template <class Range, class Body>
  requires(!std::integral<Range>)
void pool_for(const Range& range, const Body& body) {
  PoolUse use;
  if (use.serial()) {
    body(range);
    return;
  }
  tbb::parallel_for(range, body);
}
template <class Range, class Body, class Partitioner>
  requires(!std::integral<Range>)
void pool_for(const Range& range, const Body& body, Partitioner&& partitioner) {
  PoolUse use;
  if (use.serial()) {
    if constexpr (std::is_same_v<std::decay_t<Partitioner>, tbb::simple_partitioner>)
      parallel_detail::split_for(range, body);
    else
      body(range);
    return;
  }
  tbb::parallel_for(range, body, std::forward<Partitioner>(partitioner));
}

// tbb::parallel_reduce(range, identity, func, reduction).
template <class Range, class Value, class Func, class Reduction>
Value pool_reduce(const Range& range, const Value& identity, const Func& func, const Reduction& reduction) {
  PoolUse use;
  if (use.serial()) return func(range, identity);
  return tbb::parallel_reduce(range, identity, func, reduction);
}

// tbb::parallel_deterministic_reduce(range, identity, func, reduction,
// simple_partitioner) and (range, body, simple_partitioner).
template <class Range, class Value, class Func, class Reduction>
Value pool_deterministic_reduce(const Range& range, const Value& identity, const Func& func,
                                const Reduction& reduction, const tbb::simple_partitioner& partitioner) {
  PoolUse use;
  if (use.serial()) return parallel_detail::split_reduce(range, identity, func, reduction);
  return tbb::parallel_deterministic_reduce(range, identity, func, reduction, partitioner);
}
template <class Range, class Body>
void pool_deterministic_reduce(const Range& range, Body& body, const tbb::simple_partitioner& partitioner) {
  PoolUse use;
  if (use.serial()) {
    parallel_detail::split_reduce_body(range, body);
    return;
  }
  tbb::parallel_deterministic_reduce(range, body, partitioner);
}

}  // namespace qv
