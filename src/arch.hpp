// The one SIMD tier the library is built for: 128-bit registers (2 doubles or
// 4 floats) with a real fused multiply-add.
#pragma once

#include <xsimd/xsimd.hpp>

namespace quillfern {

#if defined(__aarch64__)
using Arch = xsimd::neon64;
#elif defined(__x86_64__)
using Arch = xsimd::fma3<xsimd::sse4_2>;
#else
#error "quillfern needs AArch64 (Neon) or x86-64 (SSE4.2 with FMA)"
#endif

template <class T>
using Batch = xsimd::batch<T, Arch>;

// Points per register: 2 for double, 4 for float.
template <class T>
inline constexpr std::size_t kLanes = Batch<T>::size;

static_assert(kLanes<double> == 2 && kLanes<float> == 4, "lanes must be 128 bits wide");

}  // namespace quillfern
