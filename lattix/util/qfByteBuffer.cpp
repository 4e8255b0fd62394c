#include "lattix/util/qfByteBuffer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "lattix/core/qfInfoLog.h"

namespace {

constexpr size_t kMinimumCapacity = 16384;

// The large blocks the process keeps (see the header). Shared by every thread.
class SpareBlocks {
public:
  using Clock = std::chrono::steady_clock;
  struct Block {
    uint8_t* data = nullptr;
    size_t capacity = 0;
    Clock::time_point keptSince;
  };

  static SpareBlocks& instance() {
    static SpareBlocks* theBlocks = new SpareBlocks; // outlives every static buffer
    return *theBlocks;
  }

  // The smallest kept block of at least inCapacity bytes, taken out of the store; or none.
  Block take(size_t inCapacity) {
    std::vector<uint8_t*> theStale;
    Block theTaken;
    {
      std::lock_guard<std::mutex> guard(itsLock);
      dropStale(theStale);
      auto theBest = itsBlocks.end();
      for (auto block = itsBlocks.begin(); block != itsBlocks.end(); ++block)
        if (block->capacity >= inCapacity &&
            (theBest == itsBlocks.end() || block->capacity < theBest->capacity))
          theBest = block;
      if (theBest != itsBlocks.end()) {
        theTaken = *theBest;
        itsBlocks.erase(theBest);
        itsTotal -= theTaken.capacity;
      }
    }
    freeAll(theStale);
    return theTaken;
  }

  // Keeps a block of kSpareMinimum bytes or more, else frees it. Room is made by freeing
  // the smallest kept blocks: the larger a block, the more page faults it saves. Every call,
  // large or small, frees the kept blocks that have waited too long.
  void give(uint8_t* inData, size_t inCapacity) {
    if (inCapacity < qfByteBuffer::kSpareMinimum || inCapacity > qfByteBuffer::kSpareTotal) {
      std::free(inData);
      const int64_t theExpiry = itsFirstExpiry.load(std::memory_order_relaxed);
      if (theExpiry != INT64_MAX && Clock::now().time_since_epoch().count() >= theExpiry) {
        std::vector<uint8_t*> theStale;
        {
          std::lock_guard<std::mutex> guard(itsLock);
          dropStale(theStale);
        }
        freeAll(theStale);
      }
      return;
    }
    std::vector<uint8_t*> theDropped;
    {
      std::lock_guard<std::mutex> guard(itsLock);
      itsBlocks.push_back({inData, inCapacity, Clock::now()});
      itsTotal += inCapacity;
      std::sort(itsBlocks.begin(), itsBlocks.end(),
                [](const Block& a, const Block& b) { return a.capacity > b.capacity; });
      while (itsBlocks.size() > qfByteBuffer::kSpareBlocks ||
             itsTotal > qfByteBuffer::kSpareTotal) {
        theDropped.push_back(itsBlocks.back().data);
        itsTotal -= itsBlocks.back().capacity;
        itsBlocks.pop_back();
      }
      dropStale(theDropped); // sets the expiry from the blocks that stay
    }
    freeAll(theDropped);
  }

  size_t total() {
    std::lock_guard<std::mutex> guard(itsLock);
    return itsTotal;
  }

private:
  // Moves the blocks kept longer than kSpareSeconds to outDropped, and notes when the
  // oldest of the others will have waited that long. Called with the lock held.
  void dropStale(std::vector<uint8_t*>& outDropped) {
    const std::chrono::seconds theWait(qfByteBuffer::kSpareSeconds);
    const Clock::time_point theLimit = Clock::now() - theWait;
    Clock::time_point theOldest = Clock::time_point::max();
    std::erase_if(itsBlocks, [&](const Block& inBlock) {
      if (inBlock.keptSince >= theLimit) {
        theOldest = std::min(theOldest, inBlock.keptSince);
        return false;
      }
      outDropped.push_back(inBlock.data);
      itsTotal -= inBlock.capacity;
      return true;
    });
    itsFirstExpiry.store(theOldest == Clock::time_point::max()
                             ? INT64_MAX
                             : (theOldest + theWait).time_since_epoch().count(),
                         std::memory_order_relaxed);
  }
  static void freeAll(const std::vector<uint8_t*>& inBlocks) {
    for (uint8_t* block : inBlocks)
      std::free(block);
  }

  std::mutex itsLock;
  std::vector<Block> itsBlocks;
  size_t itsTotal = 0;
  // When the oldest kept block has waited long enough to be freed (a steady-clock count).
  std::atomic<int64_t> itsFirstExpiry{INT64_MAX};
};

[[noreturn]] void throwBadAlloc() {
  qfInfoLog::get().logFormat(6, "%s", "throwing bad_alloc");
  throw std::bad_alloc();
}

} // namespace

qfByteBuffer::qfByteBuffer(qfByteBuffer&& ioOther) noexcept
    : itsData(std::exchange(ioOther.itsData, nullptr)), itsSize(std::exchange(ioOther.itsSize, 0)),
      itsCapacity(std::exchange(ioOther.itsCapacity, 0)) {}

qfByteBuffer& qfByteBuffer::operator=(qfByteBuffer&& ioOther) noexcept {
  if (this != &ioOther) {
    release();
    itsData = std::exchange(ioOther.itsData, nullptr);
    itsSize = std::exchange(ioOther.itsSize, 0);
    itsCapacity = std::exchange(ioOther.itsCapacity, 0);
  }
  return *this;
}

qfByteBuffer::~qfByteBuffer() {
  release();
}

size_t qfByteBuffer::spareBytes() {
  return SpareBlocks::instance().total();
}

void qfByteBuffer::reserve(size_t inCapacity) {
  if (inCapacity <= itsCapacity)
    return;
  if (inCapacity >= kSpareMinimum) {
    const SpareBlocks::Block theBlock = SpareBlocks::instance().take(inCapacity);
    if (theBlock.data != nullptr) {
      if (itsSize > 0)
        std::memcpy(theBlock.data, itsData, itsSize);
      SpareBlocks::instance().give(itsData, itsCapacity);
      itsData = theBlock.data;
      itsCapacity = theBlock.capacity;
      return;
    }
  }
  auto* grown = static_cast<uint8_t*>(std::realloc(itsData, inCapacity));
  if (grown == nullptr)
    throwBadAlloc();
  itsData = grown;
  itsCapacity = inCapacity;
}

void qfByteBuffer::append(const void* inData, size_t inCount) {
  if (inCount == 0)
    return;
  if (inCount > itsCapacity - itsSize) {
    if (inCount > SIZE_MAX / 2 - itsSize)
      throwBadAlloc();
    reserve(std::max({itsSize + inCount, itsCapacity * 2, kMinimumCapacity}));
  }
  std::memcpy(itsData + itsSize, inData, inCount);
  itsSize += inCount;
}

void qfByteBuffer::resize(size_t inSize) {
  if (inSize > itsSize) {
    reserve(inSize);
    std::memset(itsData + itsSize, 0, inSize - itsSize);
  }
  itsSize = inSize;
}

void qfByteBuffer::release() {
  SpareBlocks::instance().give(itsData, itsCapacity);
  itsData = nullptr;
  itsSize = itsCapacity = 0;
}
