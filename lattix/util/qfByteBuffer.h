// qfByteBuffer: a growable array of bytes for payloads that arrive in slices.
//
// It grows with realloc in doubling steps, so that a large buffer (a package upload of many
// megabytes) moves by having its pages remapped rather than copied, and new bytes are not
// zeroed first. Allocation failure logs "throwing bad_alloc" and throws std::bad_alloc; the
// contents are then unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

class qfByteBuffer {
public:
  qfByteBuffer() = default;
  qfByteBuffer(const qfByteBuffer&) = delete;
  qfByteBuffer& operator=(const qfByteBuffer&) = delete;
  qfByteBuffer(qfByteBuffer&& ioOther) noexcept;
  qfByteBuffer& operator=(qfByteBuffer&& ioOther) noexcept;
  ~qfByteBuffer();

  uint8_t* data() { return itsData; }
  const uint8_t* data() const { return itsData; }
  size_t size() const { return itsSize; }
  size_t capacity() const { return itsCapacity; }
  bool empty() const { return itsSize == 0; }

  // Appends inCount bytes (none when inCount is 0).
  void append(const void* inData, size_t inCount);
  // Makes room for inCapacity bytes in all.
  void reserve(size_t inCapacity);
  // Changes the size; bytes added are zero.
  void resize(size_t inSize);
  // Size 0; the memory is kept.
  void clear() { itsSize = 0; }
  // Size 0 and the memory given back.
  void release();

private:
  uint8_t* itsData = nullptr;
  size_t itsSize = 0;
  size_t itsCapacity = 0;
};
