#include "lattix/util/qfByteBuffer.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

std::string contents(const qfByteBuffer& inBuffer) {
  return std::string(reinterpret_cast<const char*>(inBuffer.data()), inBuffer.size());
}

// Slices of many sizes, across several growth steps, arrive whole and in order.
TEST(qfByteBuffer, AppendKeepsEverySliceInOrder) {
  qfByteBuffer buffer;
  std::string expected;
  for (size_t length : {0u, 1u, 5000u, 20000u, 3u, 100000u, 70000u}) {
    std::string slice(length, '\0');
    for (size_t i = 0; i < length; ++i)
      slice[i] = static_cast<char>('a' + (expected.size() + i) % 26);
    buffer.append(slice.data(), slice.size());
    expected += slice;
    ASSERT_EQ(expected, contents(buffer)) << "after a slice of " << length;
  }
  EXPECT_GE(buffer.capacity(), buffer.size());
}

TEST(qfByteBuffer, ResizeShrinksAndZeroFillsWhatItAdds) {
  qfByteBuffer buffer;
  buffer.append("abcdef", 6);
  buffer.resize(2);
  EXPECT_EQ("ab", contents(buffer));
  buffer.resize(5);
  EXPECT_EQ(std::string("ab\0\0\0", 5), contents(buffer));
  buffer.clear();
  EXPECT_TRUE(buffer.empty());
  buffer.append("xy", 2);
  EXPECT_EQ("xy", contents(buffer));
}

TEST(qfByteBuffer, MoveHandsOverTheBytesAndReleaseFreesThem) {
  qfByteBuffer first;
  first.append("payload", 7);
  qfByteBuffer second(std::move(first));
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(nullptr, first.data());
  EXPECT_EQ("payload", contents(second));
  qfByteBuffer third;
  third.append("old", 3);
  third = std::move(second);
  EXPECT_EQ("payload", contents(third));
  third.release();
  EXPECT_EQ(0u, third.size());
  EXPECT_EQ(0u, third.capacity());
  EXPECT_EQ(nullptr, third.data());
}

// A large block let go is handed to the next buffer that grows large, which keeps its own
// bytes across the switch; the store never keeps more than its bounds allow.
TEST(qfByteBuffer, LargeBlocksAreKeptForTheNextLargeBuffer) {
  const size_t large = 8 * qfByteBuffer::kSpareMinimum;
  uint8_t* kept = nullptr;
  {
    qfByteBuffer first;
    first.resize(large);
    kept = first.data();
  } // destroyed: the block is kept
  EXPECT_GE(qfByteBuffer::spareBytes(), large);

  qfByteBuffer second;
  std::string expected;
  while (second.size() <= qfByteBuffer::kSpareMinimum) {
    const std::string slice(30000, static_cast<char>('a' + expected.size() % 26));
    second.append(slice.data(), slice.size());
    expected += slice;
  }
  EXPECT_EQ(kept, second.data()) << "the kept block was not reused";
  EXPECT_GE(second.capacity(), large);
  EXPECT_EQ(expected, contents(second));

  // More blocks than the store takes: only the largest stay, within the bounds.
  for (const size_t megabytes : {2, 3, 4, 5}) {
    qfByteBuffer buffer;
    buffer.reserve(megabytes * qfByteBuffer::kSpareMinimum);
  }
  EXPECT_LE(qfByteBuffer::spareBytes(), qfByteBuffer::kSpareTotal);
  EXPECT_LE(qfByteBuffer::spareBytes(),
            qfByteBuffer::kSpareBlocks * 5 * qfByteBuffer::kSpareMinimum);
  EXPECT_GE(qfByteBuffer::spareBytes(), 4 * qfByteBuffer::kSpareMinimum);
}

} // namespace
