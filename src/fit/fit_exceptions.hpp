// The two exceptions that end a fit at its limits. Each composes its message once and
// owns all its data, so it stays valid after the fit has unwound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "fit/tree.hpp"

namespace quillfern {

// Panels reached the depth limit without meeting the tolerance and best-effort leaves
// were not allowed.
class MaxDepthExceeded : public std::exception {
 public:
  // Takes over the list, which must not be empty; the first record names the depth and
  // the box of the message.
  explicit MaxDepthExceeded(std::vector<MaxDepthPanel>&& reported);
  const char* what() const noexcept override { return message.c_str(); }

  std::uint64_t depth = 0;
  std::vector<double> first_lo;
  std::vector<double> first_hi;
  std::vector<MaxDepthPanel> panels;
  std::string message;
};

// Texts of the errors that stop a fit at a leaf it cannot keep: a NaN or infinite
// coefficient, or a coordinate map that overflows. lo and hi are the corners of the
// leaf's panel (or of a subtree's box) in T.
template <class T, std::size_t InDim>
std::string non_finite_leaf_message(const T (&lo)[InDim], const T (&hi)[InDim]);
template <class T, std::size_t InDim>
std::string narrow_leaf_message(const T (&lo)[InDim], const T (&hi)[InDim]);
template <class T, std::size_t InDim>
std::string unsampled_leaf_message(const T (&lo)[InDim], const T (&hi)[InDim]);

// The leaf storage of the refinement passed the memory budget.
class MemoryBudgetExceeded : public std::exception {
 public:
  // center and half describe the panel being refined; its corners are formed in T.
  template <class T, std::size_t InDim>
  MemoryBudgetExceeded(std::uint64_t used, std::uint64_t budget, const T (&center)[InDim],
                       const T (&half)[InDim]);
  const char* what() const noexcept override { return message.c_str(); }

  std::uint64_t used_bytes = 0;
  std::uint64_t budget_bytes = 0;
  std::vector<double> lo;
  std::vector<double> hi;
  std::string message;

 private:
  void compose();
};

}  // namespace quillfern
