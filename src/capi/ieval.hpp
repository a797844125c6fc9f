// The abstract evaluator a handle owns; one concrete class per shape implements it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quillfern::capi {

template <class T>
class IEval {
 public:
  virtual ~IEval() = default;
  virtual void eval(const T* x, T* y) const = 0;
  virtual void batch(const T* x, T* y, std::size_t n) const = 0;
  virtual void sorted(const T* x, T* y, std::size_t n) const = 0;
  virtual void transposed(const T* x, T* const* ys, std::size_t n) const = 0;
  virtual std::size_t memory_usage() const = 0;
  virtual void print_stats() const = 0;
};

}  // namespace quillfern::capi
