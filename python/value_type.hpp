// What differs between the double and the float face of the C interface.
#pragma once

#include <cstdint>

#include "quillfern.h"

// Declared only, so naming ValueType for any type other than double or float leaves an incomplete
// type and fails to compile.
template <class T>
struct ValueType;

template <>
struct ValueType<double> {
  static constexpr const char* numpy_name = "float64";
  // Names the C entry in the bindings' error text when the fit returns null without leaving a
  // last-error text of its own.
  static constexpr const char* fit_name = "quillfern_fit";
  static constexpr auto fit = &quillfern_fit;
  static constexpr auto eval = &quillfern_eval;
  static constexpr auto batch = &quillfern_batch;
  static constexpr auto sorted = &quillfern_sorted;
  static constexpr auto transposed = &quillfern_transposed;
};

template <>
struct ValueType<float> {
  static constexpr const char* numpy_name = "float32";
  static constexpr const char* fit_name = "quillfernf_fit";
  // The float face calls the quillfernf_ entries, but the fit tolerance they take is still a
  // double.
  static constexpr auto fit = &quillfernf_fit;
  static constexpr auto eval = &quillfernf_eval;
  static constexpr auto batch = &quillfernf_batch;
  static constexpr auto sorted = &quillfernf_sorted;
  static constexpr auto transposed = &quillfernf_transposed;
};
