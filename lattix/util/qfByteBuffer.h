// qfByteBuffer: a growable array of bytes for payloads that arrive in slices.
//
// It grows with realloc in doubling steps, so that a large buffer (a package upload of many
// megabytes) moves by having its pages remapped rather than copied, and new bytes are not
// zeroed first. Allocation failure logs "throwing bad_alloc" and throws std::bad_alloc; the
// contents are then unchanged.
//
// Large blocks (kSpareMinimum bytes and more) are not given back to the allocator at once:
// the process keeps a few of them for the next buffer that grows that large. A fresh block
// costs a page fault for each of its pages when it is first written, which for a payload of
// tens of megabytes takes longer than receiving it; a kept block has its pages already. The
// price is memory: up to kSpareTotal bytes stay with the process. A block kept longer than
// kSpareSeconds is freed the next time any buffer gives back its memory.
#pragma once

#include <cstddef>
#include <cstdint>

class qfByteBuffer {
public:
  // Blocks from this size on are kept for reuse when a buffer lets them go.
  static constexpr size_t kSpareMinimum = size_t{1} << 20;
  // At most this many blocks, of at most kSpareTotal bytes in all, are kept.
  static constexpr size_t kSpareBlocks = 2;
  static constexpr size_t kSpareTotal = size_t{128} << 20;
  static constexpr int kSpareSeconds = 30;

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

  // Bytes in the blocks the process keeps for reuse (for tests and diagnostics).
  static size_t spareBytes();

private:
  uint8_t* itsData = nullptr;
  size_t itsSize = 0;
  size_t itsCapacity = 0;
};
