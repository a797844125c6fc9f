// Hand-built trees for the evaluation tests: a grid of subtrees refined at random
// (deterministic seed), random leaf polynomials, leaf tables where the depth allows.
// Built without the fit, so small fixtures can show one rule at a time.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <tuple>
#include <type_traits>
#include <vector>

#include "capi/handle.hpp"
#include "eval/eval_impl.hpp"
#include "quillfern.h"
#include "shapes.hpp"

namespace qf_test {
// Internal to each test file: the helpers mention the evaluator class, which is
// private to every translation unit that includes eval_impl.hpp.
namespace {

using quillfern::kNone;

template <class T, std::size_t I, std::size_t O>
using Impl = quillfern::capi::EvalFor<T, I, O>;
template <class T, std::size_t I, std::size_t O>
using TreeOf = quillfern::Tree<T, I, O>;

template <class T, std::size_t I>
struct Box {
  std::array<T, I> lo, hi;
};

template <class T, std::size_t I>
struct TreeSpec {
  std::array<T, I> lo{}, hi{};
  std::array<std::uint64_t, I> grid{};  // subtrees per axis
  unsigned max_depth = 2;               // deepest split level below a grid cell
  double split_chance = 0.5;            // chance that a node above max_depth splits
  bool tables = true;                   // build leaf tables where the depth allows
  std::uint32_t seed = 1;
};

template <class T, std::size_t I>
TreeSpec<T, I> unit_spec(std::uint64_t grid_x = 1) {
  TreeSpec<T, I> s;
  for (std::size_t d = 0; d < I; ++d) {
    s.lo[d] = T(-1) + T(0.25) * T(d);
    s.hi[d] = T(1) + T(0.5) * T(d);
    s.grid[d] = d == 0 ? grid_x : 1;
  }
  return s;
}

// A leaf of box b with coefficients from coeff(index).
template <class T, std::size_t I, std::size_t O, class Coeff>
quillfern::Leaf<T, I, O> make_leaf(const Box<T, I>& b, Coeff&& coeff) {
  quillfern::Leaf<T, I, O> leaf;
  bool identity = true;
  for (std::size_t d = 0; d < I; ++d) {
    leaf.scale[d] = T(1) / (b.hi[d] - b.lo[d]);
    leaf.offset[d] = b.hi[d] + b.lo[d];
    identity = identity && leaf.offset[d] == T(0) && leaf.scale[d] == T(0.5);
  }
  leaf.identity = identity ? 1 : 0;
  for (std::size_t i = 0; i < quillfern::Leaf<T, I, O>::kCoeffs; ++i)
    leaf.coeff_data()[i] = coeff(i);
  return leaf;
}

template <class T, std::size_t I, std::size_t O>
struct Built {
  std::unique_ptr<Impl<T, I, O>> impl;
  std::vector<Box<T, I>> leaf_boxes;  // by leaf index

  const TreeOf<T, I, O>& tree() const { return impl->tree; }
};

// Subtree box of grid cell index `cell` along one axis.
template <class T>
void cell_bounds(T lo, T hi, std::uint64_t count, std::uint64_t cell, T& clo, T& chi) {
  const T width = (hi - lo) / T(count);
  clo = cell == 0 ? lo : lo + T(cell) * width;
  chi = cell + 1 == count ? hi : lo + T(cell + 1) * width;
}

// Refines one subtree breadth first; appends its leaves to tree.leaves.
template <class T, std::size_t I, std::size_t O>
void build_subtree(Built<T, I, O>& built, quillfern::Subtree<T, I>& s, const TreeSpec<T, I>& spec,
                   std::mt19937& rng) {
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  std::uniform_real_distribution<double> coeff(-1.0, 1.0);
  struct Item {
    std::uint32_t node;
    Box<T, I> box;
    unsigned depth;
  };
  std::vector<Box<T, I>> node_boxes;
  s.nodes.push_back({});
  Box<T, I> root;
  for (std::size_t d = 0; d < I; ++d) {
    root.lo[d] = s.lo[d];
    root.hi[d] = s.hi[d];
  }
  node_boxes.push_back(root);
  std::deque<Item> queue{{0, root, 0}};
  while (!queue.empty()) {
    const Item item = queue.front();
    queue.pop_front();
    s.depth_reached = std::max<std::uint64_t>(s.depth_reached, item.depth);
    const bool split =
        item.depth < spec.max_depth && (item.depth == 0 || chance(rng) < spec.split_chance);
    if (!split) continue;
    const auto first = static_cast<std::uint32_t>(s.nodes.size());
    s.nodes[item.node].first_child = first;
    for (std::uint32_t c = 0; c < (1u << I); ++c) {
      Box<T, I> b = item.box;
      for (std::size_t d = 0; d < I; ++d) {
        const T mid = (b.hi[d] + b.lo[d]) * T(0.5);
        if ((c >> d) & 1u)
          b.lo[d] = mid;
        else
          b.hi[d] = mid;
      }
      s.nodes.push_back({});
      node_boxes.push_back(b);
      queue.push_back({first + c, b, item.depth + 1});
    }
  }
  auto& leaves = built.impl->tree.leaves;
  for (std::size_t i = 0; i < s.nodes.size(); ++i) {
    if (s.nodes[i].first_child != kNone) continue;
    s.nodes[i].leaf_index = static_cast<std::uint32_t>(leaves.size());
    leaves.push_back(make_leaf<T, I, O>(node_boxes[i], [&](std::size_t) { return T(coeff(rng)); }));
    built.leaf_boxes.push_back(node_boxes[i]);
  }
  const std::uint64_t D = s.depth_reached;
  if (spec.tables && D >= 1 && I * D <= 16) {
    s.table_depth = D;
    const std::uint64_t per_axis = std::uint64_t(1) << D;
    for (std::size_t d = 0; d < I; ++d) s.table_scale[d] = T(per_axis) / (s.hi[d] - s.lo[d]);
    s.leaf_table.resize(std::size_t(1) << (I * D));
    for (std::size_t key = 0; key < s.leaf_table.size(); ++key) {
      T centre[I];
      for (std::size_t d = 0; d < I; ++d) {
        const std::uint64_t k = (key >> (d * D)) & (per_axis - 1);
        centre[d] = s.lo[d] + (T(k) + T(0.5)) * ((s.hi[d] - s.lo[d]) / T(per_axis));
      }
      s.leaf_table[key] = quillfern::locate::descend(s, centre);
    }
  }
}

template <class T, std::size_t I, std::size_t O>
Built<T, I, O> build(const TreeSpec<T, I>& spec) {
  Built<T, I, O> built;
  built.impl = std::make_unique<Impl<T, I, O>>();
  auto& tree = built.impl->tree;
  std::mt19937 rng(spec.seed);
  std::uint64_t cells = 1;
  for (std::size_t d = 0; d < I; ++d) {
    tree.lo[d] = spec.lo[d];
    tree.hi[d] = spec.hi[d];
    tree.grid_count[d] = spec.grid[d];
    tree.grid_scale[d] = spec.grid[d] ? T(spec.grid[d]) / (spec.hi[d] - spec.lo[d]) : T(0);
    cells *= spec.grid[d];
  }
  tree.extra_evaluations = quillfern::ipow(7, I);
  tree.subtrees.resize(cells);
  for (std::uint64_t c = 0; c < cells; ++c) {
    auto& s = tree.subtrees[c];
    std::uint64_t rest = c;
    for (std::size_t d = 0; d < I; ++d) {
      cell_bounds(spec.lo[d], spec.hi[d], spec.grid[d], rest % spec.grid[d], s.lo[d], s.hi[d]);
      rest /= spec.grid[d];
    }
    build_subtree(built, s, spec, rng);
  }
  return built;
}

// A tree with no subtrees. No fit builds one (invalid domains are rejected first), but
// the kernels must still answer it with NaN rather than index an empty grid.
template <class T, std::size_t I, std::size_t O>
Built<T, I, O> build_empty(T lo0, T hi0) {
  Built<T, I, O> built;
  built.impl = std::make_unique<Impl<T, I, O>>();
  auto& tree = built.impl->tree;
  for (std::size_t d = 0; d < I; ++d) {
    tree.lo[d] = d == 0 ? lo0 : T(0);
    tree.hi[d] = d == 0 ? hi0 : T(1);
    tree.grid_count[d] = d == 0 ? 0 : 1;
  }
  tree.extra_evaluations = quillfern::ipow(7, I);
  return built;
}

// A C handle that owns impl (released by quillfern_free).
template <class T, std::size_t I, std::size_t O>
quillfern_handle_t* to_handle(std::unique_ptr<Impl<T, I, O>> impl) {
  return new quillfern_handle_t{
      static_cast<quillfern::capi::IEval<T>*>(impl.release()),
      std::is_same_v<T, double> ? QUILLFERN_DTYPE_F64 : QUILLFERN_DTYPE_F32, int(I), int(O)};
}

template <class T>
bool same_bits(T a, T b) {
  return quillfern::bits_of(a) == quillfern::bits_of(b);
}

template <class T, std::size_t I>
bool has_nan(const T* p) {
  for (std::size_t d = 0; d < I; ++d)
    if (std::isnan(p[d])) return true;
  return false;
}

// Shapes as types for typed tests.
template <class T, std::size_t I, std::size_t O>
using Shape = qf_shapes::Shape<T, I, O>;

}  // namespace
}  // namespace qf_test
