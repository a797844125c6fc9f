// The records are laid out so that their sizes equal the accounting sizes; the Tree
// adds only the caller's corners, which are not accounted.
#include <cstddef>

#include "fit/tree.hpp"

namespace quillfern {
namespace {

template <class T, std::size_t InDim, std::size_t OutDim>
constexpr bool layout_matches() {
  return sizeof(Tree<T, InDim, OutDim>) == kTreeBytes<T, InDim> + 2 * InDim * sizeof(T) &&
         sizeof(Subtree<T, InDim>) == kSubtreeBytes<T, InDim> && sizeof(Node) == kNodeBytes &&
         sizeof(Leaf<T, InDim, OutDim>) == kLeafBytes<T, InDim, OutDim> &&
         sizeof(Leaf<T, InDim, OutDim>) == sizeof(LeafRecord<T, InDim, OutDim>);
}

template <class T>
constexpr bool all_shapes_match() {
  return layout_matches<T, 1, 1>() && layout_matches<T, 1, 2>() && layout_matches<T, 1, 3>() &&
         layout_matches<T, 2, 1>() && layout_matches<T, 2, 2>() && layout_matches<T, 2, 3>() &&
         layout_matches<T, 3, 1>() && layout_matches<T, 3, 2>() && layout_matches<T, 3, 3>();
}

static_assert(all_shapes_match<double>(), "double record sizes differ from the accounting sizes");
static_assert(all_shapes_match<float>(), "float record sizes differ from the accounting sizes");
using Leaf22 = LeafRecord<double, 2, 2>;
static_assert(offsetof(Leaf22, coeffs) % 16 == 0 && sizeof(Leaf22) % 16 == 0,
              "coefficient blocks must stay 16-byte aligned in the leaf store");

}  // namespace
}  // namespace quillfern
