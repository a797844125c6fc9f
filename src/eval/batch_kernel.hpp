// Tree::batch (outputs of a point together) and Tree::transposed (one array per
// output): one skeleton for every shape.
//
// Up to 31 points go point by point without allocating. Larger batches are cut into
// chunks of C = max(32 L, 65536) points; each chunk is counting-sorted by leaf
// (bucket L, for points without a leaf, last), evaluated leaf by leaf with W points
// per register, and gathered back into caller order. All scratch is allocated once
// per call, before any output is written.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "eval/classify.hpp"
#include "eval/find_leaf.hpp"
#include "eval/leaf_runs.hpp"
#include "eval/scratch.hpp"
#include "fit/tree.hpp"

namespace quillfern {
namespace batch_detail {

// How many points ahead the gather prefetches its results.
inline constexpr std::size_t kGatherAhead = 32;

template <class T, std::size_t OutDim>
struct InterleavedOutput {
  using Results = runs::InterleavedResults<T, OutDim>;
  T* y;

  void write_point(std::size_t k, const T* v) const noexcept {
    for (std::size_t o = 0; o < OutDim; ++o) y[k * OutDim + o] = v[o];
  }
  static Results results(T* scratch, std::size_t) noexcept { return Results{scratch}; }
  void gather(const Results& r, const std::uint32_t* positions, std::size_t count) const noexcept {
    const auto copy = [&](std::size_t k) {
      const T* src = r.base + std::size_t(positions[k]) * OutDim;
      for (std::size_t o = 0; o < OutDim; ++o) y[k * OutDim + o] = src[o];
    };
    std::size_t k = 0;
    for (; k + kGatherAhead < count; ++k) {
      __builtin_prefetch(r.base + std::size_t(positions[k + kGatherAhead]) * OutDim, 0, 0);
      copy(k);
    }
    for (; k < count; ++k) copy(k);
  }
  void advance(std::size_t count) noexcept { y += count * OutDim; }
};

template <class T, std::size_t OutDim>
struct BlockedOutput {
  using Results = runs::BlockedResults<T, OutDim>;
  std::array<T*, OutDim> ys;

  void write_point(std::size_t k, const T* v) const noexcept {
    for (std::size_t o = 0; o < OutDim; ++o) ys[o][k] = v[o];
  }
  // Block o starts at o*m for every chunk, m being the allocated chunk length.
  static Results results(T* scratch, std::size_t m) noexcept { return Results{scratch, m}; }
  void gather(const Results& r, const std::uint32_t* positions, std::size_t count) const noexcept {
    const auto copy = [&](std::size_t k) {
      const std::size_t s = positions[k];
      for (std::size_t o = 0; o < OutDim; ++o) ys[o][k] = r.base[o * r.block + s];
    };
    std::size_t k = 0;
    for (; k + kGatherAhead < count; ++k) {
      const std::size_t ahead = positions[k + kGatherAhead];
      for (std::size_t o = 0; o < OutDim; ++o)
        __builtin_prefetch(r.base + o * r.block + ahead, 0, 0);
      copy(k);
    }
    for (; k < count; ++k) copy(k);
  }
  void advance(std::size_t count) noexcept {
    for (std::size_t o = 0; o < OutDim; ++o) ys[o] += count;
  }
};

// The cache line the bucket loop prefetches for the next non-empty leaf: its
// coefficients where they lie in the record (1-in/1-out), else the record's start.
template <class T, std::size_t InDim, std::size_t OutDim>
inline const void* leaf_prefetch_address(const Leaf<T, InDim, OutDim>& leaf) noexcept {
  if constexpr (InDim == 1 && OutDim == 1)
    return leaf.coeffs;
  else
    return &leaf;
}

template <class T, std::size_t InDim, std::size_t OutDim, class Output>
void run(const Tree<T, InDim, OutDim>& tree, const T* x, Output out, std::size_t n) {
  if (n == 0) return;
  if (n <= kPointByPointMax) {
    for (std::size_t k = 0; k < n; ++k) {
      T values[OutDim];
      tree.eval(x + k * InDim, values);
      out.write_point(k, values);
    }
    return;
  }

  const std::uint32_t none = tree.leaf_count();
  const Classifier<T, InDim, OutDim> classifier(tree);
  const std::size_t chunk = chunk_points(none);
  const std::size_t m = std::min(n, chunk);

  ScratchArray<std::uint32_t> positions(m);
  ScratchArray<T> sorted_inputs(m * InDim);
  ScratchArray<T> sorted_results(m * OutDim);
  ScratchArray<std::uint32_t> bucket_counts(std::size_t(none) + 1);
  ScratchArray<std::uint32_t> point_buckets(classifier.has_point_buckets() ? m : 0);

  // Raw pointers, captured by value: the hot loops keep them in registers. Each
  // point's bucket waits for the scatter in point_buckets on the general path; a
  // single-table tree, which has no point_buckets, parks it in the point's own
  // positions entry, which the scatter reads before it writes the slot there.
  std::uint32_t* const counts = bucket_counts.data();
  std::uint32_t* const slot_of = positions.data();
  std::uint32_t* const bucket_of = classifier.has_point_buckets() ? point_buckets.data() : slot_of;
  T* const inputs = sorted_inputs.data();
  const auto results = Output::results(sorted_results.data(), m);
  const auto* leaves = tree.leaves.data();

  for (std::size_t done = 0; done < n; done += chunk) {
    const std::size_t count = std::min(chunk, n - done);
    const T* const xc = x + done * InDim;

    std::fill(counts, counts + std::size_t(none) + 1, 0u);
    classifier.each(xc, count, [counts, bucket_of](std::size_t k, std::uint32_t b) {
      ++counts[b];
      bucket_of[k] = b;
    });

    // Exclusive prefix sum; the no-leaf bucket comes last.
    std::uint32_t start = 0;
    for (std::size_t b = 0; b <= none; ++b) {
      const std::uint32_t size = counts[b];
      counts[b] = start;
      start += size;
    }

    // Stable scatter into bucket order; counts[b] ends as the end of bucket b.
    for (std::size_t k = 0; k < count; ++k) {
      const std::uint32_t s = counts[bucket_of[k]]++;
      slot_of[k] = s;
      for (std::size_t d = 0; d < InDim; ++d)
        inputs[std::size_t(s) * InDim + d] = xc[k * InDim + d];
    }

    // Leaves in storage order, the next non-empty one prefetched.
    std::uint32_t b = 0;
    while (b < none && counts[b] == 0) ++b;
    while (b < none) {
      const std::uint32_t begin = b == 0 ? 0 : counts[b - 1];
      std::uint32_t next = b + 1;
      while (next < none && counts[next] == counts[next - 1]) ++next;
      if (next < none) __builtin_prefetch(leaf_prefetch_address(leaves[next]), 0, 3);
      runs::eval_run(leaves[b], inputs + std::size_t(begin) * InDim, counts[b] - begin,
                     results.from(begin));
      b = next;
    }
    results.put_nan(none == 0 ? 0 : counts[none - 1], count);

    out.gather(results, slot_of, count);
    out.advance(count);
  }
}

}  // namespace batch_detail

template <class T, std::size_t InDim, std::size_t OutDim>
inline void Tree<T, InDim, OutDim>::batch(const T* x, T* y, std::size_t n) const {
  batch_detail::run(*this, x, batch_detail::InterleavedOutput<T, OutDim>{y}, n);
}

template <class T, std::size_t InDim, std::size_t OutDim>
inline void Tree<T, InDim, OutDim>::transposed(const T* x, std::array<T*, OutDim> ys,
                                               std::size_t n) const {
  batch_detail::run(*this, x, batch_detail::BlockedOutput<T, OutDim>{ys}, n);
}

}  // namespace quillfern
