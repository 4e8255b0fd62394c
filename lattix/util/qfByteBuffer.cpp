#include "lattix/util/qfByteBuffer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "lattix/core/qfInfoLog.h"

namespace {

constexpr size_t kMinimumCapacity = 16384;

} // namespace

qfByteBuffer::qfByteBuffer(qfByteBuffer&& ioOther) noexcept
    : itsData(std::exchange(ioOther.itsData, nullptr)), itsSize(std::exchange(ioOther.itsSize, 0)),
      itsCapacity(std::exchange(ioOther.itsCapacity, 0)) {}

qfByteBuffer& qfByteBuffer::operator=(qfByteBuffer&& ioOther) noexcept {
  if (this != &ioOther) {
    std::free(itsData);
    itsData = std::exchange(ioOther.itsData, nullptr);
    itsSize = std::exchange(ioOther.itsSize, 0);
    itsCapacity = std::exchange(ioOther.itsCapacity, 0);
  }
  return *this;
}

qfByteBuffer::~qfByteBuffer() {
  std::free(itsData);
}

void qfByteBuffer::reserve(size_t inCapacity) {
  if (inCapacity <= itsCapacity)
    return;
  auto* grown = static_cast<uint8_t*>(std::realloc(itsData, inCapacity));
  if (grown == nullptr) {
    qfInfoLog::get().logFormat(6, "%s", "throwing bad_alloc");
    throw std::bad_alloc();
  }
  itsData = grown;
  itsCapacity = inCapacity;
}

void qfByteBuffer::append(const void* inData, size_t inCount) {
  if (inCount == 0)
    return;
  if (inCount > itsCapacity - itsSize) {
    if (inCount > SIZE_MAX / 2 - itsSize) {
      qfInfoLog::get().logFormat(6, "%s", "throwing bad_alloc");
      throw std::bad_alloc();
    }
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
  std::free(itsData);
  itsData = nullptr;
  itsSize = itsCapacity = 0;
}
