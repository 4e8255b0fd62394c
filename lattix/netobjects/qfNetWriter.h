// Payload writers and reader of net objects. All integers are big-endian on the wire.
//
// qfNetWriter writes into a buffer the caller owns and refuses to grow it;
// qfDynamicNetWriter owns its buffer and grows it in doubling steps from a growth unit (with
// realloc, so a large payload's pages move without being copied).
// qfNetReader reads a buffer it does not own and throws std::out_of_range on every read past
// the end, so payload parsers never read outside the payload.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lattix/core/qfException.h"
#include "lattix/core/qfMessage.h"

class qfNetWriter {
public:
  // A writer over inCapacity bytes at inBuffer (not owned).
  qfNetWriter(uint8_t* inBuffer, uint32_t inCapacity);
  qfNetWriter(const qfNetWriter&) = delete;
  qfNetWriter& operator=(const qfNetWriter&) = delete;
  virtual ~qfNetWriter() = default;

  // Replaces the contents with those of another writer.
  virtual void copyFrom(const qfNetWriter& inOther);
  // Appends raw bytes; n = 0 writes nothing.
  virtual void putData(const void* inData, uint32_t inCount);
  // Makes room for inTotal bytes in all. The fixed writer only checks: too small sets good()
  // false and throws std::out_of_range("qfNetWriter::resizeIfNeeded").
  virtual void resizeIfNeeded(uint32_t inTotal);

  void putUInt8(uint8_t inValue) { putData(&inValue, 1); }
  void putBool(bool inValue) { putUInt8(inValue ? 1 : 0); }
  void putUInt16(uint16_t inValue);
  void putUInt32(uint32_t inValue);
  // The characters and one NUL; a null or empty string is a single NUL.
  void putString(const char* inText);
  void putString(std::string_view inText);
  // Message block: marker 0x0000FFFF, text with NUL, placeholder count, {key, value NUL}...
  void putMessage(const qfMessage& inMessage);
  // Error block: the word 0x0000FFFF, then the message block.
  void putErrorMessage(const qfErrorMessage& inMessage);

  const uint8_t* data() const { return itsStart; }
  uint32_t count() const { return static_cast<uint32_t>(itsCursor - itsStart); }
  uint32_t capacity() const { return itsCapacity; }
  bool good() const { return itsGood; }

protected:
  qfNetWriter() = default;

  uint8_t* itsStart = nullptr;
  uint8_t* itsCursor = nullptr;
  uint32_t itsCapacity = 0;
  bool itsGood = true;
};

// A payload that would pass its writer's limit (qfDynamicNetWriter::setLimit): 772, "The
// request is larger than the $n bytes the peer accepts."
struct qfPayloadTooLarge : qfException {
  explicit qfPayloadTooLarge(uint32_t inLimit);
};

class qfDynamicNetWriter : public qfNetWriter {
public:
  static constexpr uint32_t kNetObjectGrowthUnit = 10240;

  explicit qfDynamicNetWriter(uint32_t inGrowthUnit = kNetObjectGrowthUnit);

  // Grows to the first doubling of the capacity (or of the growth unit, from empty) that
  // holds inTotal bytes, never beyond the limit. Allocation failure logs and throws
  // std::bad_alloc; more than the limit sets good() false and throws qfPayloadTooLarge.
  void resizeIfNeeded(uint32_t inTotal) override;
  // The most bytes the payload may hold (default: no limit but the 32-bit size). A payload
  // the peer would refuse anyway is then refused while it is written, before it is whole.
  void setLimit(uint32_t inBytes) { itsLimit = inBytes; }
  uint32_t limit() const { return itsLimit; }
  // Cursor back to the start; good() true again.
  void rewind();

private:
  struct FreeBytes {
    void operator()(uint8_t* inBytes) const;
  };
  std::unique_ptr<uint8_t, FreeBytes> itsBuffer;
  uint32_t itsGrowthUnit;
  uint32_t itsLimit = UINT32_MAX;
};

class qfNetReader {
public:
  qfNetReader(const uint8_t* inData, uint32_t inSize)
      : itsStart(inData), itsCursor(inData), itsSize(inSize) {}
  virtual ~qfNetReader() = default;

  // Copies n bytes out; throws std::out_of_range("qfNetReader::getData") past the end.
  void getData(void* outData, uint32_t inCount);
  uint8_t getUInt8();
  bool getBool() { return getUInt8() != 0; }
  uint16_t getUInt16();
  uint32_t getUInt32();
  // The text up to the next NUL, which must lie inside the payload; the pointer stays valid
  // as long as the payload. Throws std::out_of_range("qfNetReader::getConstString").
  const char* getConstString();
  // Reads a message block into outMessage (its text only when the marker is 0xFFFF). A block
  // with more than kMaxMessageArguments arguments is malformed (std::out_of_range): arguments
  // are keyed by one letter, and no message of ours has more than a few.
  void getMessage(qfMessage& outMessage);
  static constexpr uint32_t kMaxMessageArguments = 64;
  // Reads an error block: the word's low 16 bits become the error value.
  void getErrorMessage(qfErrorMessage& outMessage);

  bool good() const { return itsGood; }
  uint32_t count() const { return static_cast<uint32_t>(itsCursor - itsStart); }
  uint32_t size() const { return itsSize; }
  uint32_t remaining() const { return itsSize - count(); }
  // True when the whole payload was read without a bounds failure.
  bool isFullyConsumed() const { return itsGood && count() == itsSize; }
  // Passes over what is left (fields a newer peer added that this side does not know).
  void skipRest() { itsCursor = itsStart + itsSize; }

private:
  const uint8_t* itsStart;
  const uint8_t* itsCursor;
  uint32_t itsSize;
  bool itsGood = true;
};
