// Every evaluation kernel of the Tree.
#pragma once

#include "eval/find_leaf.hpp"
#include "eval/reference_kernels.hpp"
