// Messages and data of the two fit exceptions.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fit/fit_exceptions.hpp"

namespace {

using quillfern::MaxDepthExceeded;
using quillfern::MaxDepthPanel;
using quillfern::MemoryBudgetExceeded;

// Shared ending of every max-depth message; each expected text below is its panel-specific head
// followed by this tail.
const std::string kDepthTail =
    " \xE2\x80\x94 likely a singularity; subdivide manually, raise options.max_depth, or set "
    "options.allow_max_depth_leaves=true to accept best-effort leaves.";
const std::string kBudgetTail =
    " \xE2\x80\x94 raise options.max_memory_mib (or set to 0 to disable), or restrict the fit "
    "domain to skip this region.";

// With one panel on one axis, the message says "1 panel" in the singular and prints the box as a
// bare half-open interval with no outer brackets.
TEST(MaxDepthExceeded, OnePanelOneAxis) {
  std::vector<MaxDepthPanel> panels{{{0.25}, {0.375}, 3}};
  const MaxDepthExceeded e(std::move(panels));
  // The constructor takes the panel vector by move, so the caller's vector is left empty.
  EXPECT_TRUE(panels.empty());
  EXPECT_EQ(std::string(e.what()),
            "Quillfern fit error: tree depth exceeded max allowed input depth (3) on 1 panel; "
            "first [0.25, 0.375)" +
                kDepthTail);
  EXPECT_EQ(e.depth, 3u);
  EXPECT_EQ(e.first_lo, std::vector<double>{0.25});
  // what() returns the same pointer on every call, so the text is built once and stored rather
  // than formatted on each call.
  EXPECT_EQ(e.what(), e.what());
}

TEST(MaxDepthExceeded, SeveralPanelsSeveralAxes) {
  std::vector<MaxDepthPanel> panels{{{0, 0.5}, {0.125, 0.625}, 7},
                                    {{1, 2, 3}, {4, 5, 6}, 9},
                                    {{-0.0, 1e-7}, {1234567, 1e300}, 1}};
  const MaxDepthExceeded e(std::move(panels));
  EXPECT_EQ(e.panels.size(), 3u);
  // The message reports the first panel's depth (7), not the largest (9), and uses the plural. A
  // 2-D box is written axis by axis: lo[0]=0 with hi[0]=0.125, then lo[1]=0.5 with hi[1]=0.625.
  EXPECT_EQ(std::string(e.what()),
            "Quillfern fit error: tree depth exceeded max allowed input depth (7) on 3 panels; "
            "first [[0, 0.125) x [0.5, 0.625)]" +
                kDepthTail);
  std::vector<MaxDepthPanel> odd{{{-0.0, 1e-7, 2}, {1234567, 1e300, 3}, 1}};
  // Bounds print with six significant digits: -0.0 keeps its sign, 1234567 becomes 1.23457e+06,
  // and 1e-7 becomes 1e-07.
  EXPECT_EQ(std::string(MaxDepthExceeded(std::move(odd)).what()),
            "Quillfern fit error: tree depth exceeded max allowed input depth (1) on 1 panel; "
            "first [[-0, 1.23457e+06) x [1e-07, 1e+300) x [2, 3)]" +
                kDepthTail);
}

TEST(MemoryBudgetExceeded, MessageAndCorners) {
  const double center1[1] = {0.75}, half1[1] = {0.25};
  // Usage is 4194816 bytes, and 4194816 / 1048576 = 4.00048828..., which prints as 4.00049 MiB.
  // The panel is centre ± half, so 0.75 ± 0.25 gives [0.5, 1).
  const MemoryBudgetExceeded e1(4u * 1048576u + 512u, 4u * 1048576u, center1, half1);
  EXPECT_EQ(std::string(e1.what()),
            "Quillfern fit error: leaf-storage exceeded budget (4.00049 MiB used vs 4 MiB "
            "budget) on panel [0.5, 1)" +
                kBudgetTail);
  EXPECT_EQ(e1.used_bytes, 4u * 1048576u + 512u);
  EXPECT_EQ(e1.budget_bytes, 4u * 1048576u);

  const double center2[2] = {0.0625, 0.5625}, half2[2] = {0.0625, 0.0625};
  const MemoryBudgetExceeded e2(3u << 20, 1u << 20, center2, half2);
  EXPECT_EQ(std::string(e2.what()),
            "Quillfern fit error: leaf-storage exceeded budget (3 MiB used vs 1 MiB budget) on "
            "panel [[0, 0.125) x [0.5, 0.625)]" +
                kBudgetTail);

  // Float corners are formed in float, then widened.
  const float center3[3] = {0.15f, 1.0f, -2.0f}, half3[3] = {0.05f, 0.5f, 0.25f};
  // With 1 byte used against a budget of 0, the message shows 1 / 1048576 = 9.53674e-07 MiB
  // against 0 MiB.
  const MemoryBudgetExceeded e3(1, 0, center3, half3);
  EXPECT_EQ(e3.lo[0], static_cast<double>(0.15f - 0.05f));
  EXPECT_EQ(e3.hi[0], static_cast<double>(0.15f + 0.05f));
  // Six-digit printing hides the float rounding, so 0.15f ± 0.05f appears as 0.1 and 0.2.
  EXPECT_EQ(std::string(e3.what()),
            "Quillfern fit error: leaf-storage exceeded budget (9.53674e-07 MiB used vs 0 MiB "
            "budget) on panel [[0.1, 0.2) x [0.5, 1.5) x [-2.25, -1.75)]" +
                kBudgetTail);
}

}  // namespace
