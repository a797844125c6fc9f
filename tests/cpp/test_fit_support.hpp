// Shared helpers of the fit tests: the 18 shapes, a recording callback and typed wrappers
// of the C fit and evaluation entries.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>
#include <vector>

#include "fit/fit_records.hpp"
#include "fit/sample_panel.hpp"
#include "fit/tree.hpp"
#include "quillfern.h"
#include "shapes.hpp"

namespace fit_test {

template <class T, std::size_t In, std::size_t Out>
using Shape = qf_shapes::Shape<T, In, Out>;

using AllShapes = qf_shapes::AllShapes;

// Captures std::cerr for the lifetime of the object.
struct CerrCapture {
  // text is declared before saved, so it already exists when saved's initializer hands its buffer
  // to std::cerr.
  std::ostringstream text;
  std::streambuf* saved;
  CerrCapture() : saved(std::cerr.rdbuf(text.rdbuf())) {}
  // Restores the original buffer; before then, std::cerr writes only into text.
  ~CerrCapture() { std::cerr.rdbuf(saved); }
};

// Calls `value(x, y)` for every point and keeps the points in call order.
template <class T>
struct Recorder {
  // Must equal the input count before sampling, because call copies exactly in_dim coordinates of
  // each point.
  std::size_t in_dim = 1;
  std::function<void(const T*, T*)> value;
  std::vector<std::vector<T>> points;

  // The point is recorded before value runs, so inside value points.size() is the 1-based number
  // of the current call. With value empty, y is left unwritten.
  static void call(const T* x, T* y, void* self) {
    auto* r = static_cast<Recorder*>(self);
    r->points.emplace_back(x, x + r->in_dim);
    if (r->value) r->value(x, y);
  }
  // The reference carries this as its user data, so the Recorder must outlive every use of the
  // reference.
  quillfern::CallbackRef<T> ref() { return {&Recorder::call, this}; }
};

// Samples a zeroed leaf over the box [lo, hi] by the route its shape takes.
template <class T, std::size_t In, std::size_t Out>
void sample_box(quillfern::Leaf<T, In, Out>& leaf, quillfern::CallbackRef<T> cb, const T* lo,
                const T* hi) {
  // The 1-in/1-out shape takes the scalar-bound overload; every other shape goes through map_box
  // and the mapping overload.
  if constexpr (In == 1 && Out == 1) {
    quillfern::sample_panel(leaf, cb.callback, cb.user_data, lo[0], hi[0]);
  } else {
    const auto mapping = quillfern::map_box<T, In>(lo, hi);
    quillfern::sample_panel(leaf, cb.callback, cb.user_data, mapping);
  }
}

struct HandleDeleter {
  void operator()(quillfern_handle_t* h) const { quillfern_free(h); }
};
using HandlePtr = std::unique_ptr<quillfern_handle_t, HandleDeleter>;

template <class T>
using CCallback = void (*)(const T*, T*, void*);

template <class T>
HandlePtr fit(CCallback<T> cb, int in, int out, const T* lo, const T* hi, void* ud,
              const quillfern_opts_t* opts, double tol) {
  // An 8-byte T selects the double entry points, and any other T selects the float ones.
  if constexpr (sizeof(T) == 8)
    return HandlePtr(quillfern_fit(cb, in, out, lo, hi, ud, opts, tol));
  else
    return HandlePtr(quillfernf_fit(cb, in, out, lo, hi, ud, opts, tol));
}

template <class T>
HandlePtr fit(Recorder<T>& r, int in, int out, const T* lo, const T* hi,
              const quillfern_opts_t* opts, double tol) {
  // Sets in_dim from in, so each recorded point has the callback's input length.
  r.in_dim = static_cast<std::size_t>(in);
  return fit<T>(&Recorder<T>::call, in, out, lo, hi, &r, opts, tol);
}

template <class T>
void eval(const quillfern_handle_t* h, const T* x, T* y) {
  if constexpr (sizeof(T) == 8)
    quillfern_eval(h, x, y);
  else
    quillfernf_eval(h, x, y);
}

inline quillfern_opts_t opts(int tol_kind = QUILLFERN_TOL_RELATIVE_MAX, int max_depth = 50,
                             int max_memory_mib = -1, int allow = 0, int min_uniform = 0) {
  quillfern_opts_t o;
  // Starts from the library defaults, then overrides the five fields these tests vary.
  quillfern_default_opts(&o);
  o.tol_kind = static_cast<quillfern_tol_kind_t>(tol_kind);
  o.max_depth = max_depth;
  o.max_memory_mib = max_memory_mib;
  o.allow_max_depth_leaves = allow;
  o.min_uniform_depth = min_uniform;
  return o;
}

}  // namespace fit_test
