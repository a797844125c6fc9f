/*
 * Instantiates build_tree for float values with three inputs, for one, two and three outputs.
 */
#include "fit/build_tree_instances.hpp"

QUILLFERN_INSTANTIATE_BUILD_TREE(float, 3)
