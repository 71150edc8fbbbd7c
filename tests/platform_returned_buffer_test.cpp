// ReturnedBuffer: small and large blocks hold what is written, a move hands
// the block over, and a released buffer is empty (ASan and valgrind see a
// block freed twice or lost).
#include "platform/returned_buffer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>

namespace kz {
namespace {

TEST(ReturnedBuffer, SmallAndLargeBlocksHoldEveryElement) {
  for (std::size_t n : {std::size_t{1}, std::size_t{1000}, std::size_t{1} << 20}) {
    ReturnedBuffer<std::uint32_t> buffer(n);
    ASSERT_EQ(buffer.size(), n);
    for (std::size_t i = 0; i < n; ++i) buffer[i] = static_cast<std::uint32_t>(i * 7);
    for (std::size_t i = 0; i < n; i += 997) EXPECT_EQ(buffer[i], i * 7) << "n " << n;
    EXPECT_EQ(buffer[n - 1], (n - 1) * 7);
  }
}

TEST(ReturnedBuffer, MoveHandsTheBlockOverAndReleaseEmpties) {
  ReturnedBuffer<std::uint32_t> first(std::size_t{1} << 20);
  first[5] = 42;
  ReturnedBuffer<std::uint32_t> second(std::move(first));
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(second[5], 42u);
  ReturnedBuffer<std::uint32_t> third(3);
  third = std::move(second);  // frees the small block
  EXPECT_TRUE(second.empty());
  EXPECT_EQ(third[5], 42u);
  third.release();
  EXPECT_TRUE(third.empty());
  EXPECT_EQ(third.data(), nullptr);
  third.release();  // twice is harmless
}

TEST(ReturnedBuffer, ASizeBeyondMemoryThrows) {
  EXPECT_THROW(ReturnedBuffer<std::uint32_t>(static_cast<std::size_t>(-1) / 2), std::bad_alloc);
}

}  // namespace
}  // namespace kz
