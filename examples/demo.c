/* Placeholder demo: prints the version and the default options. */
#include <stdio.h>

#include "quillfern.h"

int main(void) {
  quillfern_opts_t opts;
  quillfern_default_opts(&opts);
  printf("quillfern %s (version %d)\n", quillfern_version_string(), quillfern_version());
  printf("default options: tol_kind=%d max_depth=%d max_memory_mib=%d "
         "allow_max_depth_leaves=%d min_uniform_depth=%d\n",
         (int)opts.tol_kind, opts.max_depth, opts.max_memory_mib, opts.allow_max_depth_leaves,
         opts.min_uniform_depth);
  return 0;
}
