// The fit's leaf store: one vector of leaves, appended and trimmed only at its end, so an
// accepted leaf keeps its index.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "fit/tree.hpp"

namespace quillfern {

// Leaf indices are 32 bits with all ones meaning "no leaf", and the evaluators use the
// leaf count itself as a no-leaf marker, so a store holds at most 0xFFFFFFFE leaves.
inline constexpr std::uint64_t kMaxLeaves = 0xFFFFFFFEu;

// Appends a zero-initialised leaf and returns it. Capacity grows to count + max(count, 1),
// capped at the vector's maximum size; growing re-points every moved leaf's coeff_ptr.
template <class LeafT>
inline LeafT& append_leaf(std::vector<LeafT>& store, std::uint64_t max_leaves = kMaxLeaves) {
  const std::size_t count = store.size();
  if (count >= max_leaves)
    throw std::length_error("quillfern fit: more than " + std::to_string(max_leaves) + " leaves");
  if (count == store.capacity()) {
    const std::size_t limit = store.max_size();
    if (count >= limit) throw std::length_error("vector::_M_realloc_append");
    const std::size_t growth = std::max<std::size_t>(count, 1);
    store.reserve(limit - count < growth ? limit : count + growth);
  }
  return store.emplace_back();
}

}  // namespace quillfern
