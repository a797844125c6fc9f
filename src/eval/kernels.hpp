// Every evaluation kernel of the Tree: point evaluation (find_leaf.hpp), the
// chunked batch and one-array-per-output kernels, and the sorted 1-D kernel.
#pragma once

#include "eval/batch_kernel.hpp"
#include "eval/find_leaf.hpp"
#include "eval/sorted_kernel.hpp"
