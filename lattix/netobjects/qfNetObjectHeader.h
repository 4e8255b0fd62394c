// The object header that precedes the payload slice in every packet of a net object:
// 6 bytes, or 10 bytes for type ids of 255 and above.
//
//   0  2  reference id          4  2  error value (0 = none)
//   2  1  type id, or 255       6  2  type id (long form only)
//   3  1  flags                 8  2  reserved, 0 (long form only)
#pragma once

#include <cstdint>

struct qfNetObjectHeader {
  static constexpr uint8_t flag_request = 0x01; // the sender is a request
  static constexpr uint8_t flag_new = 0x02;     // first packet of a new request
  static constexpr uint8_t flag_cancel = 0x04;
  static constexpr uint8_t flag_last = 0x08; // last packet of the payload
  static constexpr uint32_t kShortSize = 6;
  static constexpr uint32_t kLongSize = 10;
  static constexpr uint32_t kMaxSize = kLongSize;

  uint16_t refId = 0;
  uint16_t type = 0;
  uint8_t flags = 0;
  uint16_t errorValue = 0;
  uint16_t reserved = 0;

  uint32_t size() const { return type >= 255 ? kLongSize : kShortSize; }
  // Writes the header at outBuffer (at least size() bytes) and returns its size.
  uint32_t write(uint8_t* outBuffer) const;
  // Parses a header from the start of a packet. Returns its size, or 0 when the packet is
  // too short to hold it.
  static uint32_t parse(const uint8_t* inData, uint32_t inSize, qfNetObjectHeader& outHeader);
};
