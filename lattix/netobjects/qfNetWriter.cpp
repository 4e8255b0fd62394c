/*
 * Builds network payloads byte by byte and reads them back. Every put method ends in putData,
 * which checks the 32-bit total, asks the virtual resizeIfNeeded for room and only then copies at
 * the cursor. The fixed writer and the growing writer therefore differ only in how room is found.
 * The reader walks a cursor over a borrowed buffer, passes fixed-size reads through getData and
 * hands strings back in place, and each failure clears the good flag before it throws.
 */
#include "lattix/netobjects/qfNetWriter.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "lattix/core/qfErrors.h"
#include "lattix/core/qfInfoLog.h"

namespace {

// First word of a message block; getMessage reads the template text only when the word it finds
// equals this value.
constexpr uint32_t kMessageMarker = 0x0000FFFF;

} // namespace

qfNetWriter::qfNetWriter(uint8_t* inBuffer, uint32_t inCapacity)
    : itsStart(inBuffer), itsCursor(inBuffer), itsCapacity(inCapacity) {}

// The cursor is reset first, so resizeIfNeeded is asked for exactly the other writer's count, not
// that count plus what this writer already held.
void qfNetWriter::copyFrom(const qfNetWriter& inOther) {
  itsCursor = itsStart;
  itsGood = true;
  const uint32_t otherCount = inOther.count();
  if (otherCount > 0) {
    resizeIfNeeded(otherCount);
    std::memcpy(itsStart, inOther.data(), otherCount);
  }
  itsCursor = itsStart + otherCount;
  itsGood = inOther.good();
}

void qfNetWriter::putData(const void* inData, uint32_t inCount) {
  if (inCount == 0)
    return;
  // Summed in 64 bits so that 0xFFFFFFF0 bytes plus 0x20 more is 0x100000010 and throws here
  // instead of wrapping to 0x10.
  const uint64_t total = static_cast<uint64_t>(count()) + inCount;
  if (total > UINT32_MAX) {
    itsGood = false;
    throw std::out_of_range("qfNetWriter::resizeIfNeeded");
  }
  resizeIfNeeded(static_cast<uint32_t>(total));
  std::memcpy(itsCursor, inData, inCount);
  itsCursor += inCount;
}

void qfNetWriter::resizeIfNeeded(uint32_t inTotal) {
  if (itsCapacity < inTotal) {
    itsGood = false;
    throw std::out_of_range("qfNetWriter::resizeIfNeeded");
  }
}

void qfNetWriter::putUInt16(uint16_t inValue) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(inValue >> 8), static_cast<uint8_t>(inValue)};
  putData(bytes, 2);
}

void qfNetWriter::putUInt32(uint32_t inValue) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(inValue >> 24),
                            static_cast<uint8_t>(inValue >> 16), static_cast<uint8_t>(inValue >> 8),
                            static_cast<uint8_t>(inValue)};
  putData(bytes, 4);
}

void qfNetWriter::putString(const char* inText) {
  putString(std::string_view(inText ? inText : ""));
}

void qfNetWriter::putString(std::string_view inText) {
  // A NUL inside the text would end the string for the reader: write up to it.
  const size_t end = inText.find('\0');
  if (end != std::string_view::npos)
    inText = inText.substr(0, end);
  putData(inText.data(), static_cast<uint32_t>(inText.size()));
  putUInt8(0);
}

void qfNetWriter::putMessage(const qfMessage& inMessage) {
  putUInt32(kMessageMarker);
  putString(inMessage.templateText());
  const auto& arguments = inMessage.arguments();
  putUInt32(static_cast<uint32_t>(arguments.size()));
  for (const auto& [letter, value] : arguments) {
    putUInt8(static_cast<uint8_t>(letter));
    putString(value);
  }
}

void qfNetWriter::putErrorMessage(const qfErrorMessage& inMessage) {
  // This word comes before the block's own marker, so an error block starts with 0x0000FFFF twice;
  // getErrorMessage takes the first as the error value.
  putUInt32(kMessageMarker);
  putMessage(inMessage);
}

qfPayloadTooLarge::qfPayloadTooLarge(uint32_t inLimit)
    : qfException(qfErr_unexpectedData, "The request is larger than the $n bytes the peer accepts.",
                  'n', inLimit) {}

// A growth unit of zero would keep the doubling loop at zero forever, so zero selects the default.
qfDynamicNetWriter::qfDynamicNetWriter(uint32_t inGrowthUnit)
    : itsGrowthUnit(inGrowthUnit == 0 ? kNetObjectGrowthUnit : inGrowthUnit) {}

void qfDynamicNetWriter::resizeIfNeeded(uint32_t inTotal) {
  if (itsCapacity >= inTotal)
    return;
  // Checked before any allocation, so a request over the limit leaves the buffer and its capacity
  // untouched.
  if (inTotal > itsLimit) {
    itsGood = false;
    throw qfPayloadTooLarge(itsLimit);
  }
  // With growth unit 16 and limit 100, a total of 60 doubles 16 to 64, and a later total of 100
  // doubles 64 to 128, which is then cut to 100.
  uint64_t capacity = itsCapacity == 0 ? itsGrowthUnit : itsCapacity;
  while (capacity < inTotal)
    capacity *= 2;
  if (capacity > itsLimit)
    capacity = itsLimit;
  const uint32_t used = count();
  auto* grown = static_cast<uint8_t*>(std::realloc(itsBuffer.get(), capacity));
  if (grown == nullptr) {
    qfInfoLog::get().logFormat(6, "%s", "throwing bad_alloc");
    throw std::bad_alloc();
  }
  (void)itsBuffer.release(); // realloc has taken it over
  itsBuffer.reset(grown);
  itsStart = grown;
  itsCursor = itsStart + used;
  itsCapacity = static_cast<uint32_t>(capacity);
  itsGood = true;
}

void qfDynamicNetWriter::FreeBytes::operator()(uint8_t* inBytes) const {
  std::free(inBytes);
}

void qfDynamicNetWriter::rewind() {
  itsCursor = itsStart;
  itsGood = true;
}

void qfNetReader::getData(void* outData, uint32_t inCount) {
  // Compared in 64 bits so a huge count cannot wrap past the size check; nothing is copied when
  // the read would pass the end.
  if (static_cast<uint64_t>(count()) + inCount > itsSize) {
    itsGood = false;
    throw std::out_of_range("qfNetReader::getData");
  }
  if (inCount > 0)
    std::memcpy(outData, itsCursor, inCount);
  itsCursor += inCount;
}

uint8_t qfNetReader::getUInt8() {
  uint8_t value = 0;
  getData(&value, 1);
  return value;
}

uint16_t qfNetReader::getUInt16() {
  uint8_t bytes[2];
  getData(bytes, 2);
  return static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
}

uint32_t qfNetReader::getUInt32() {
  uint8_t bytes[4];
  getData(bytes, 4);
  return (static_cast<uint32_t>(bytes[0]) << 24) | (static_cast<uint32_t>(bytes[1]) << 16) |
         (static_cast<uint32_t>(bytes[2]) << 8) | bytes[3];
}

const char* qfNetReader::getConstString() {
  const uint32_t left = remaining();
  // Only the bytes left in the payload are searched, so a string with no NUL before the end throws
  // instead of running past the buffer.
  const void* nul = left > 0 ? std::memchr(itsCursor, 0, left) : nullptr;
  if (nul == nullptr) {
    itsGood = false;
    throw std::out_of_range("qfNetReader::getConstString");
  }
  const char* text = reinterpret_cast<const char*>(itsCursor);
  itsCursor = static_cast<const uint8_t*>(nul) + 1;
  return text;
}

void qfNetReader::getMessage(qfMessage& outMessage) {
  const uint32_t marker = getUInt32();
  if (marker == kMessageMarker)
    outMessage.setTemplate(getConstString());
  const uint32_t entries = getUInt32();
  if (entries > kMaxMessageArguments) {
    itsGood = false;
    throw std::out_of_range("qfNetReader::getMessage");
  }
  for (uint32_t i = 0; i < entries; ++i) {
    const char key = static_cast<char>(getUInt8());
    outMessage.addArgument(key, getConstString());
  }
}

void qfNetReader::getErrorMessage(qfErrorMessage& outMessage) {
  const uint32_t word = getUInt32();
  // Only the low 16 bits are kept; a block written by putErrorMessage therefore reads back as
  // 0xFFFF.
  outMessage.setErrorValue(static_cast<int32_t>(word & 0xFFFF));
  getMessage(outMessage);
}
