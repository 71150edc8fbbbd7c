/*
 * Runs the whole inference once on a default generated screen and checks the result's shape and
 * final alphas, not the fitted values.
 */
#include <gtest/gtest.h>

#include "CAVI/start_inference.hpp"
#include "screen_fixture.hpp"

namespace kz {
namespace {

TEST(Smoke, SmallScreenRunsAndReturnsTwelveLists) {
  testing::ScreenSpec spec;
  auto args = testing::make_screen(spec);
  // Taken now because args is moved from below.
  const std::size_t cells = args.all_tau.size();
  InferenceResult result = start_inference(std::move(args));
  ASSERT_EQ(result.size(), 12u);
  EXPECT_EQ(result[0].size(), 1u + 4u);  // MAX_ITERATIONS 3: four sweeps
  EXPECT_EQ(result[9].size(), cells);
  for (double alpha : result[10]) EXPECT_EQ(alpha, 3.0);  // 1 + 4 * 0.5
}

}  // namespace
}  // namespace kz
