// Helpers for the C interface tests: a recording fake evaluator, handles around it,
// and real fits of a smooth function with bitwise probes of the result.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "capi/handle.hpp"
#include "capi/ieval.hpp"
#include "numeric.hpp"
#include "quillfern.h"

namespace qf_test {

template <class T>
constexpr quillfern_dtype_t kDtype =
    std::is_same_v<T, double> ? QUILLFERN_DTYPE_F64 : QUILLFERN_DTYPE_F32;

// What the fake evaluators saw; shared by the evaluator and the test.
struct Calls {
  int eval = 0, batch = 0, sorted = 0, transposed = 0, memory_usage = 0, print_stats = 0;
  int destroyed = 0;
  const void* x = nullptr;
  const void* y = nullptr;  // y, or ys for transposed
  std::size_t n = 0;        // 1 for eval
  bool throw_bad_alloc = false;
};

// Records each call; eval writes x[0] + 10 x[1] + 100 x[2] (first input_dim terms).
template <class T>
class FakeEval final : public quillfern::capi::IEval<T> {
 public:
  FakeEval(Calls* calls, int input_dim) : calls_(calls), input_dim_(input_dim) {}
  ~FakeEval() override { ++calls_->destroyed; }

  void eval(const T* x, T* y) const override {
    record(calls_->eval, x, y, 1);
    T v = 0, w = 1;
    for (int i = 0; i < input_dim_; ++i, w *= 10) v += w * x[i];
    y[0] = v;
  }
  void batch(const T* x, T* y, std::size_t n) const override {
    if (calls_->throw_bad_alloc) throw std::bad_alloc();
    record(calls_->batch, x, y, n);
    y[0] = T(42);
  }
  void sorted(const T* x, T* y, std::size_t n) const override {
    record(calls_->sorted, x, y, n);
    y[0] = T(42);
  }
  void transposed(const T* x, T* const* ys, std::size_t n) const override {
    if (calls_->throw_bad_alloc) throw std::bad_alloc();
    record(calls_->transposed, x, ys, n);
    ys[0][0] = T(42);
  }
  std::size_t memory_usage() const override {
    ++calls_->memory_usage;
    return 1000 + sizeof(T);
  }
  void print_stats() const override { ++calls_->print_stats; }

 private:
  void record(int& counter, const void* x, const void* y, std::size_t n) const {
    ++counter;
    calls_->x = x;
    calls_->y = y;
    calls_->n = n;
  }
  Calls* calls_;
  int input_dim_;
};

// A handle as a fit would make it; release with quillfern_free.
inline quillfern_handle_t* make_handle(void* impl, quillfern_dtype_t dtype, int input_dim,
                                       int output_dim) {
  return new quillfern_handle_t{impl, dtype, input_dim, output_dim};
}

template <class T>
quillfern_handle_t* make_fake_handle(Calls* calls, int input_dim, int output_dim) {
  return make_handle(new FakeEval<T>(calls, input_dim), kDtype<T>, input_dim, output_dim);
}

// Leaves a text in the calling thread's error text, so tests can see whether an
// entry clears, replaces or keeps it.
inline void leave_error_text() {
  quillfern_input_dim(nullptr);
  ASSERT_STREQ(quillfern_last_error(), "quillfern_input_dim: null handle");
}

inline std::string last_error() {
  return quillfern_last_error();
}

// ---- real fits ---------------------------------------------------------------------

// A smooth positive function with input_dim inputs and output_dim outputs (no zeros,
// so relative tolerances stay cheap); counts its calls.
struct SmoothFn {
  int input_dim = 1;
  int output_dim = 1;
  long calls = 0;
};

template <class T>
void smooth_callback(const T* x, T* y, void* user_data) {
  auto* fn = static_cast<SmoothFn*>(user_data);
  ++fn->calls;
  double phase = 0;
  for (int i = 0; i < fn->input_dim; ++i) phase += (i + 1) * static_cast<double>(x[i]);
  for (int o = 0; o < fn->output_dim; ++o)
    y[o] = static_cast<T>((2 + std::sin(phase + o)) * std::exp(-0.5 * static_cast<double>(x[0])));
}

template <class T>
quillfern_handle_t* fit_with(
    typename std::conditional_t<std::is_same_v<T, double>, quillfern_callback_t,
                                quillfernf_callback_t>
        callback,
    int input_dim, int output_dim, const T* lo, const T* hi, void* user_data,
    const quillfern_opts_t* opts, double tol) {
  if constexpr (std::is_same_v<T, double>)
    return quillfern_fit(callback, input_dim, output_dim, lo, hi, user_data, opts, tol);
  else
    return quillfernf_fit(callback, input_dim, output_dim, lo, hi, user_data, opts, tol);
}

// A tolerance that each value type meets with small trees.
template <class T>
constexpr double kEasyTol = std::is_same_v<T, double> ? 1e-6 : 1e-4;

// Fits SmoothFn on [-1, 1]^input_dim; null on failure (the text says why).
template <class T>
quillfern_handle_t* fit_smooth(SmoothFn& fn, const quillfern_opts_t* opts = nullptr,
                               double tol = kEasyTol<T>) {
  const T lo[3] = {-1, -1, -1}, hi[3] = {1, 1, 1};
  return fit_with<T>(&smooth_callback<T>, fn.input_dim, fn.output_dim, lo, hi, &fn, opts, tol);
}

// The bits of the handle's outputs at a fixed set of points in and around the box,
// followed by its memory figure: equal vectors mean the same fitted function.
template <class T>
std::vector<std::uint64_t> probe_bits(const quillfern_handle_t* h) {
  const int in = quillfern_input_dim(h), out = quillfern_output_dim(h);
  constexpr int kPoints = 40;
  std::vector<T> x(static_cast<std::size_t>(kPoints * in));
  for (int p = 0; p < kPoints; ++p)
    for (int i = 0; i < in; ++i)
      x[static_cast<std::size_t>(p * in + i)] =
          static_cast<T>(-1.1 + 2.2 * std::fmod(0.37 * (p + 1) * (i + 2), 1.0));
  std::vector<T> y(static_cast<std::size_t>(kPoints * out));
  if constexpr (std::is_same_v<T, double>)
    quillfern_batch(h, x.data(), y.data(), kPoints);
  else
    quillfernf_batch(h, x.data(), y.data(), kPoints);
  std::vector<std::uint64_t> bits;
  for (T v : y) bits.push_back(quillfern::bits_of(v));
  bits.push_back(quillfern_memory_usage(h));
  return bits;
}

}  // namespace qf_test
