/*
 * Builds the text of the errors that stop a fit: the depth and memory-budget exceptions and the
 * three leaf faults. Helpers in the anonymous namespace widen corners from T to double and print a
 * box, and every message passes through write_box, so all boxes read alike. The message is
 * composed once, when the exception or string is built. Explicit instantiations at the end provide
 * the templated pieces for double and float with one to three inputs.
 */
#include "fit/fit_exceptions.hpp"

#include <sstream>
#include <utility>

#include "fit/fit_records.hpp"

namespace quillfern {

namespace {

// Separator between the fault and the advice in every message.
constexpr const char* kEmDash = "\xE2\x80\x94";

// One axis prints as "[0, 1)"; two axes print as "[[0, 1) x [2, 3)]". hi must be at least as long
// as lo, and an empty lo prints "[]".
void write_box(std::ostream& out, const std::vector<double>& lo, const std::vector<double>& hi) {
  if (lo.size() == 1) {
    out << "[" << lo[0] << ", " << hi[0] << ")";
    return;
  }
  out << "[";
  for (std::size_t d = 0; d < lo.size(); ++d) {
    if (d > 0) out << " x ";
    out << "[" << lo[d] << ", " << hi[d] << ")";
  }
  out << "]";
}

// Corners in T, widened to double.
template <class T, std::size_t InDim>
void widen_corners(const T (&low)[InDim], const T (&high)[InDim], std::vector<double>& lo,
                   std::vector<double>& hi) {
  // Resizing first lets the loop overwrite every slot, whatever the vectors held before.
  lo.resize(InDim);
  hi.resize(InDim);
  for (std::size_t d = 0; d < InDim; ++d) {
    lo[d] = static_cast<double>(low[d]);
    hi[d] = static_cast<double>(high[d]);
  }
}

// The corners of the panel centre +- half, formed in T and widened to double.
template <class T, std::size_t InDim>
void panel_corners(const T (&center)[InDim], const T (&half)[InDim], std::vector<double>& lo,
                   std::vector<double>& hi) {
  T low[InDim], high[InDim];
  // The corners are formed in T before widening, so the message shows the bounds the panel was
  // sampled on, with T's rounding, rather than a more exact double box.
  panel_bounds<T, InDim>(center, half, low, high);
  widen_corners(low, high, lo, hi);
}

// "Quillfern fit error: the leaf on panel BOX FAULT — ADVICE".
template <class T, std::size_t InDim>
std::string leaf_message(const T (&low)[InDim], const T (&high)[InDim], const char* fault,
                         const char* advice) {
  std::vector<double> lo, hi;
  widen_corners(low, high, lo, hi);
  std::ostringstream out;
  out << "Quillfern fit error: the leaf on panel ";
  write_box(out, lo, hi);
  // Layout: the box, the fault, the separator, then the advice.
  out << " " << fault << " " << kEmDash << " " << advice;
  return out.str();
}

}  // namespace

MaxDepthExceeded::MaxDepthExceeded(std::vector<MaxDepthPanel>&& reported)
    : panels(std::move(reported)) {
  // Leaves the source vector empty rather than in an unspecified moved-from state.
  reported.clear();
  // On an empty list, depth stays 0 and the box prints as "[]".
  if (!panels.empty()) {
    depth = panels.front().depth;
    first_lo = panels.front().lo;
    first_hi = panels.front().hi;
  }
  const std::uint64_t count = panels.size();
  std::ostringstream out;
  out << "Quillfern fit error: tree depth exceeded max allowed input depth (" << depth << ") on "
      << count << " panel" << (count == 1 ? "" : "s") << "; first ";
  write_box(out, first_lo, first_hi);
  out << " " << kEmDash
      << " likely a singularity; subdivide manually, raise options.max_depth, or set "
         "options.allow_max_depth_leaves=true to accept best-effort leaves.";
  message = out.str();
}

template <class T, std::size_t InDim>
MemoryBudgetExceeded::MemoryBudgetExceeded(std::uint64_t used, std::uint64_t budget,
                                           const T (&center)[InDim], const T (&half)[InDim])
    : used_bytes(used), budget_bytes(budget) {
  // The corners are built before compose runs, since the message prints lo and hi.
  panel_corners(center, half, lo, hi);
  compose();
}

template <class T, std::size_t InDim>
std::string non_finite_leaf_message(const T (&lo)[InDim], const T (&hi)[InDim]) {
  return leaf_message(lo, hi, "is not finite",
                      "the function returned NaN or infinity there (or values too large for the "
                      "value type); make it finite on the whole domain, or restrict the fit "
                      "domain to skip this region.");
}

template <class T, std::size_t InDim>
std::string narrow_leaf_message(const T (&lo)[InDim], const T (&hi)[InDim]) {
  return leaf_message(lo, hi, "is too narrow for this value type",
                      "its coordinate map overflows; fit a wider domain (rescale the inputs), "
                      "or lower max_depth.");
}

template <class T, std::size_t InDim>
std::string unsampled_leaf_message(const T (&lo)[InDim], const T (&hi)[InDim]) {
  return leaf_message(lo, hi, "is too narrow for this value type to sample",
                      "its sample points round onto each other; fit a wider domain (rescale "
                      "the inputs), loosen tol, or lower max_depth.");
}

void MemoryBudgetExceeded::compose() {
  // Converts bytes to MiB: 5242880 used bytes prints as 5 MiB.
  constexpr double kPerMiB = 1.0 / 1048576.0;
  std::ostringstream out;
  out << "Quillfern fit error: leaf-storage exceeded budget ("
      << static_cast<double>(used_bytes) * kPerMiB << " MiB used vs "
      << static_cast<double>(budget_bytes) * kPerMiB << " MiB budget) on panel ";
  write_box(out, lo, hi);
  out << " " << kEmDash
      << " raise options.max_memory_mib (or set to 0 to disable), or restrict the fit domain to "
         "skip this region.";
  message = out.str();
}

// Both panel errors for every value type and input dimension.
#define QUILLFERN_PANEL_ERRORS(T, N)                                                               \
  template MemoryBudgetExceeded::MemoryBudgetExceeded(std::uint64_t, std::uint64_t, const T(&)[N], \
                                                      const T(&)[N]);                              \
  template std::string non_finite_leaf_message(const T(&)[N], const T(&)[N]);                      \
  template std::string narrow_leaf_message(const T(&)[N], const T(&)[N]);                          \
  template std::string unsampled_leaf_message(const T(&)[N], const T(&)[N]);

// One set of message pieces per value type and input dimension, matching the shapes the tree
// builder is instantiated for.
QUILLFERN_PANEL_ERRORS(double, 1)
QUILLFERN_PANEL_ERRORS(double, 2)
QUILLFERN_PANEL_ERRORS(double, 3)
QUILLFERN_PANEL_ERRORS(float, 1)
QUILLFERN_PANEL_ERRORS(float, 2)
QUILLFERN_PANEL_ERRORS(float, 3)

}  // namespace quillfern
