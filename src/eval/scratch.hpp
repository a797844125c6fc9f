// Per-call scratch memory of the batch kernels and the chunk size that bounds it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace quillfern {

// Batches of up to this many points are evaluated point by point, without scratch.
inline constexpr std::size_t kPointByPointMax = 31;

// Positions, counts and bucket numbers are 32-bit, so a chunk stays below 2^32
// points (reached only with 2^27 leaves or more).
inline constexpr std::uint64_t kMaxChunkPoints = 0xFFFFFFFFull;

// C = max(32 L, 65536) points per chunk: the per-chunk work that grows with L
// (clearing, summing and walking the buckets) stays small against the points.
inline std::size_t chunk_points(std::uint32_t leaf_count) noexcept {
  const std::uint64_t c = std::max<std::uint64_t>(32ull * leaf_count, 65536ull);
  return static_cast<std::size_t>(std::min(c, kMaxChunkPoints));
}

// An uninitialised array from the standard allocator, released with a sized
// delete when the call ends (also by an exception). A count beyond the
// allocator's limit throws as the allocator does.
template <class E>
class ScratchArray {
 public:
  explicit ScratchArray(std::size_t count)
      : count_(count), data_(count ? std::allocator<E>().allocate(count) : nullptr) {}
  ~ScratchArray() {
    if (data_) std::allocator<E>().deallocate(data_, count_);
  }
  ScratchArray(const ScratchArray&) = delete;
  ScratchArray& operator=(const ScratchArray&) = delete;

  E* data() const noexcept { return data_; }
  E& operator[](std::size_t i) const noexcept { return data_[i]; }

 private:
  std::size_t count_;
  E* data_;
};

}  // namespace quillfern
