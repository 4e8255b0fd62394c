// Buffering and time-out bookkeeping of qfNetEndpoint, over an in-memory raw layer whose
// calls are recorded.
#include "lattix/net/qfNetEndpoint.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "lattix/core/qfErrors.h"
#include "tests/support/qfTestEndpoint.h"

namespace {

using qftest::readSome;

class RecordingEndpoint : public qftest::DetachedEndpoint {
public:
  uint16_t rawWrite(const void* inBuffer, size_t inCount) override {
    itsWrites.emplace_back(static_cast<const char*>(inBuffer), inCount);
    countWritten(inCount);
    return 0;
  }
  // Serves the queued chunks one per call (at most the requested size); 258 when empty.
  uint16_t rawRead(void* outBuffer, size_t& ioCount) override {
    itsReadRequests.push_back(ioCount);
    itsReadTimeouts.push_back(timeout());
    if (itsReadDelay.count() > 0)
      std::this_thread::sleep_for(itsReadDelay);
    if (itsChunks.empty()) {
      ioCount = 0;
      return qfErr_timeout;
    }
    std::string& theChunk = itsChunks.front();
    const size_t theCount = std::min(ioCount, theChunk.size());
    theChunk.copy(static_cast<char*>(outBuffer), theCount);
    theChunk.erase(0, theCount);
    if (theChunk.empty())
      itsChunks.pop_front();
    ioCount = theCount;
    countRead(theCount);
    return 0;
  }

  std::deque<std::string> itsChunks;
  std::vector<std::string> itsWrites;
  std::vector<size_t> itsReadRequests;
  std::vector<int32_t> itsReadTimeouts;
  std::chrono::milliseconds itsReadDelay{0};
};

TEST(qfNetEndpointTest, ReadsAreServedFromOneRefillOfTheBuffer) {
  RecordingEndpoint theEndpoint;
  ASSERT_EQ(0, theEndpoint.setBufferSize(16));
  theEndpoint.itsChunks = {"abcdefghij"};

  uint16_t theResult = 0;
  EXPECT_EQ("abcd", readSome(theEndpoint, 4, theResult));
  EXPECT_EQ(0, theResult);
  ASSERT_EQ(1u, theEndpoint.itsReadRequests.size());
  EXPECT_EQ(16u, theEndpoint.itsReadRequests[0]); // refill asks for a whole buffer
  EXPECT_EQ(6u, theEndpoint.bufferedReadBytes());

  char theRest[6];
  EXPECT_EQ(0, theEndpoint.read(theRest, sizeof(theRest)));
  EXPECT_EQ("efghij", std::string(theRest, sizeof(theRest)));
  EXPECT_EQ(1u, theEndpoint.itsReadRequests.size()); // no raw read for buffered bytes

  // Empty buffer, nothing arriving: the raw layer's time-out comes through.
  char theByte;
  EXPECT_EQ(qfErr_timeout, theEndpoint.read(&theByte, 1));
  EXPECT_EQ(10u, theEndpoint.bytesRead());
}

TEST(qfNetEndpointTest, LargeReadsBypassAnEmptyBufferAndExactReadsCollectChunks) {
  RecordingEndpoint theEndpoint;
  theEndpoint.setBufferSize(16);
  theEndpoint.itsChunks = {"0123456789", "ab", "cd"};

  char theData[14];
  EXPECT_EQ(0, theEndpoint.read(theData, sizeof(theData)));
  EXPECT_EQ("0123456789abcd", std::string(theData, sizeof(theData)));
  // 14 > 8 goes straight to the caller; the remaining 4 (not more than half) refill.
  ASSERT_EQ(3u, theEndpoint.itsReadRequests.size());
  EXPECT_EQ(14u, theEndpoint.itsReadRequests[0]);
  EXPECT_EQ(16u, theEndpoint.itsReadRequests[1]);
  EXPECT_EQ(16u, theEndpoint.itsReadRequests[2]);
}

TEST(qfNetEndpointTest, WritesCollectUntilFullOrLarge) {
  RecordingEndpoint theEndpoint;
  theEndpoint.setBufferSize(16);

  EXPECT_EQ(0, theEndpoint.write("aaaaa", 5));
  EXPECT_EQ(0, theEndpoint.write("bbbb", 4));
  EXPECT_TRUE(theEndpoint.itsWrites.empty());
  // Half the buffer is still buffered, but 9 + 8 does not fit: flush first.
  EXPECT_EQ(0, theEndpoint.write("cccccccc", 8));
  ASSERT_EQ(1u, theEndpoint.itsWrites.size());
  EXPECT_EQ("aaaaabbbb", theEndpoint.itsWrites[0]);
  // More than half: what is buffered goes first, then the data directly.
  EXPECT_EQ(0, theEndpoint.write("ddddddddd", 9));
  ASSERT_EQ(3u, theEndpoint.itsWrites.size());
  EXPECT_EQ("cccccccc", theEndpoint.itsWrites[1]);
  EXPECT_EQ("ddddddddd", theEndpoint.itsWrites[2]);
  EXPECT_EQ(0u, theEndpoint.bufferedWriteBytes());

  EXPECT_EQ(0, theEndpoint.write("e", 1));
  EXPECT_EQ(0, theEndpoint.flush());
  EXPECT_EQ(0, theEndpoint.flush()); // nothing left: no empty raw write
  ASSERT_EQ(4u, theEndpoint.itsWrites.size());
  EXPECT_EQ("e", theEndpoint.itsWrites[3]);
  EXPECT_EQ(27u, theEndpoint.bytesWritten());
}

TEST(qfNetEndpointTest, UnbufferedModeAndResizingKeepReadAhead) {
  RecordingEndpoint theEndpoint;
  theEndpoint.setBufferSize(16);
  theEndpoint.itsChunks = {"abcdefgh", "xyz"};
  uint16_t theResult = 0;
  EXPECT_EQ("ab", readSome(theEndpoint, 2, theResult));
  EXPECT_EQ(0, theEndpoint.write("pending", 7));

  // Switching to unbuffered flushes output and keeps the bytes already read ahead.
  EXPECT_EQ(0, theEndpoint.setBufferSize(0));
  ASSERT_EQ(1u, theEndpoint.itsWrites.size());
  EXPECT_EQ("pending", theEndpoint.itsWrites[0]);
  EXPECT_EQ("cdefgh", readSome(theEndpoint, 100, theResult));
  EXPECT_EQ(1u, theEndpoint.itsReadRequests.size());

  // Unbuffered: every operation is one raw operation of the caller's size.
  EXPECT_EQ("xyz", readSome(theEndpoint, 100, theResult));
  ASSERT_EQ(2u, theEndpoint.itsReadRequests.size());
  EXPECT_EQ(100u, theEndpoint.itsReadRequests[1]);
  EXPECT_EQ(0, theEndpoint.write("1", 1));
  EXPECT_EQ(0, theEndpoint.write("2", 1));
  EXPECT_EQ(3u, theEndpoint.itsWrites.size());
}

TEST(qfNetEndpointTest, ExactReadSharesOneTimeOutAcrossItsCalls) {
  RecordingEndpoint theEndpoint;
  theEndpoint.setBufferSize(0);
  theEndpoint.setTimeout(5000);
  theEndpoint.itsReadDelay = std::chrono::milliseconds(20);
  theEndpoint.itsChunks = {"a", "b", "c"};
  char theData[3];
  EXPECT_EQ(0, theEndpoint.read(theData, sizeof(theData)));
  ASSERT_EQ(3u, theEndpoint.itsReadTimeouts.size());
  EXPECT_EQ(5000, theEndpoint.itsReadTimeouts[0]);
  EXPECT_LT(theEndpoint.itsReadTimeouts[2], theEndpoint.itsReadTimeouts[1]);
  EXPECT_LT(theEndpoint.itsReadTimeouts[1], 5000);
  EXPECT_EQ(5000, theEndpoint.timeout()); // restored

  // The whole read runs out of time although each call returns quickly enough.
  theEndpoint.setTimeout(50);
  theEndpoint.itsChunks = {"a", "b", "c", "d", "e", "f", "g", "h"};
  char theMore[8];
  EXPECT_EQ(qfErr_timeout, theEndpoint.read(theMore, sizeof(theMore)));
  EXPECT_EQ(50, theEndpoint.timeout());
  EXPECT_LT(theEndpoint.itsChunks.size(), 8u);
}

} // namespace
