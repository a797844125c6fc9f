// Bucket of every point of a batch chunk: its leaf index by the rules of
// Tree::find_leaf, or L (the no-leaf bucket) when it has none.
//
// Single-table trees classify against the subtree's box and table (1-D inputs W
// points per register). Every other tree takes the general path, whose outside
// test (x < lo or x > hi) lets a NaN coordinate through: it lands in a real leaf
// through cell 0, key 0 and the lower children, and its polynomial yields NaN. A
// tree without subtrees has nothing to index: all its points go to the no-leaf bucket.
// Either path's box is widened to take in the caller's corners.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "arch.hpp"
#include "eval/find_leaf.hpp"
#include "fit/tree.hpp"

namespace quillfern {

template <class T, std::size_t InDim, std::size_t OutDim>
class Classifier {
 public:
  enum class Path { SingleTable, General, NoSubtrees };

  explicit Classifier(const Tree<T, InDim, OutDim>& tree) noexcept
      : tree_(tree),
        none_(tree.leaf_count()),
        path_(locate::is_single_table(tree.subtrees) ? Path::SingleTable
              : tree.subtrees.empty()                ? Path::NoSubtrees
                                                     : Path::General),
        box_(path_ == Path::SingleTable
                 ? locate::admitted(tree, tree.subtrees[0].lo, tree.subtrees[0].hi)
                 : locate::admitted(tree, tree.lo, tree.hi)) {}

  Path path() const noexcept { return path_; }
  // Whether the call allocates point_buckets: every tree but a single-table one.
  bool has_point_buckets() const noexcept { return path_ != Path::SingleTable; }

  // Calls visit(k, bucket) for the points k = 0 .. count-1 of x, in order.
  template <class Visit>
  void each(const T* x, std::size_t count, Visit&& visit) const noexcept {
    switch (path_) {
      case Path::SingleTable:
        each_single_table(x, count, visit);
        break;
      case Path::General:
        for (std::size_t k = 0; k < count; ++k) visit(k, general(x + k * InDim));
        break;
      case Path::NoSubtrees:
        for (std::size_t k = 0; k < count; ++k) visit(k, none_);
        break;
    }
  }

 private:
  std::uint32_t single_table(const T* p) const noexcept {
    const Subtree<T, InDim>& s = tree_.subtrees[0];
    if (!locate::inside_box(p, box_)) return none_;
    return s.leaf_table[locate::fast_key(s, p)];
  }

  std::uint32_t general(const T* p) const noexcept {
    for (std::size_t d = 0; d < InDim; ++d)
      if (p[d] < box_.lo[d] || p[d] > box_.hi[d]) return none_;
    return locate::general_leaf(tree_, p);
  }

  template <class Visit>
  void each_single_table(const T* x, std::size_t count, Visit& visit) const noexcept {
    std::size_t k = 0;
    if constexpr (InDim == 1) {
      using V = Batch<T>;
      constexpr std::size_t W = kLanes<T>;
      const Subtree<T, 1>& s = tree_.subtrees[0];
      const std::uint32_t* table = s.leaf_table.data();
      const V lo(s.lo[0]), scale(s.table_scale[0]);
      const V box_lo(box_.lo[0]), box_hi(box_.hi[0]);
      const V last(static_cast<T>((std::uint64_t(1) << s.table_depth) - 1));
      const V zero(T(0));
      // Keys are whole numbers below 2^16: adding 2^52 (2^23 for float) leaves each
      // in the low bits of its lane, an exact conversion within the register.
      using Bits = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
      const V to_bits(sizeof(T) == 8 ? T(4503599627370496.0) : T(8388608.0));
      for (; k + W <= count; k += W) {
        const V xs = V::load_unaligned(x + k);
        const auto inside = (xs >= box_lo) & (xs <= box_hi);
        // An exact floor; outside lanes (NaN included) get some key in range,
        // which the mask then discards.
        V key = xsimd::floor((xs - lo) * scale);
        key = xsimd::select(key > last, last, key);
        key = xsimd::select(key >= zero, key, zero);
        alignas(16) Bits keys[W];
        xsimd::bitwise_cast<Bits>(key + to_bits).store_aligned(keys);
        const std::uint64_t in_mask = inside.mask();
        for (std::size_t l = 0; l < W; ++l) {
          const std::uint32_t entry = table[static_cast<std::uint32_t>(keys[l]) & 0xFFFFu];
          visit(k + l, (in_mask >> l) & 1u ? entry : none_);
        }
      }
    }
    for (; k < count; ++k) visit(k, single_table(x + k * InDim));
  }

  const Tree<T, InDim, OutDim>& tree_;
  std::uint32_t none_;
  Path path_;
  // The box the outside test admits: the single subtree's or the domain's, widened to
  // the caller's corners.
  locate::Bounds<T, InDim> box_;
};

}  // namespace quillfern
