/*
 * Encodes and decodes the net-object header in big-endian byte order. write emits the 6-byte form
 * when the type fits below 255; otherwise it puts 255 in byte 2, the full type in bytes 6 and 7,
 * and zeros in the reserved word. parse reads the same layout back and returns the number of bytes
 * it consumed.
 */
#include "lattix/netobjects/qfNetObjectHeader.h"

#include "lattix/core/qfInfoLog.h"

uint32_t qfNetObjectHeader::write(uint8_t* outBuffer) const {
  outBuffer[0] = static_cast<uint8_t>(refId >> 8);
  outBuffer[1] = static_cast<uint8_t>(refId);
  // Type 300, for example, writes 255 here and then 0x01, 0x2C at bytes 6 and 7.
  outBuffer[2] = static_cast<uint8_t>(type >= 255 ? 255 : type);
  outBuffer[3] = flags;
  outBuffer[4] = static_cast<uint8_t>(errorValue >> 8);
  outBuffer[5] = static_cast<uint8_t>(errorValue);
  if (type < 255)
    return kShortSize;
  outBuffer[6] = static_cast<uint8_t>(type >> 8);
  outBuffer[7] = static_cast<uint8_t>(type);
  outBuffer[8] = 0;
  outBuffer[9] = 0;
  return kLongSize;
}

uint32_t qfNetObjectHeader::parse(const uint8_t* inData, uint32_t inSize,
                                  qfNetObjectHeader& outHeader) {
  if (inSize < kShortSize)
    return 0;
  outHeader.refId = static_cast<uint16_t>((inData[0] << 8) | inData[1]);
  outHeader.type = inData[2];
  outHeader.flags = inData[3];
  outHeader.errorValue = static_cast<uint16_t>((inData[4] << 8) | inData[5]);
  // Reset so that a short-form header always leaves reserved at 0.
  outHeader.reserved = 0;
  if (inData[2] != 255)
    return kShortSize;
  // A long header cut short returns 0, but outHeader already holds the first six bytes.
  if (inSize < kLongSize)
    return 0;
  outHeader.type = static_cast<uint16_t>((inData[6] << 8) | inData[7]);
  outHeader.reserved = static_cast<uint16_t>((inData[8] << 8) | inData[9]);
  qfAssert(outHeader.reserved == 0);
  return kLongSize;
}
