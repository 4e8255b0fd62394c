// Feeds arbitrary payloads to the net-object payload readers: the object header, the
// message and error blocks, and the Connect reply record.
#include <stdexcept>

#include "fuzz/qfFuzzAccept.h"
#include "lattix/netobjects/qfNetConnect.h"
#include "lattix/netobjects/qfNetObjectHeader.h"
#include "lattix/netobjects/qfNetWriter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* inData, size_t inSize) {
  const uint32_t size = static_cast<uint32_t>(inSize);
  qfNetObjectHeader header;
  // A header parse must never report more bytes than the input holds; a larger count traps at
  // once.
  const uint32_t headerSize = qfNetObjectHeader::parse(inData, size, header);
  if (headerSize > size)
    __builtin_trap();

  // Each block builds its own reader over the same bytes, so every payload reader starts from the
  // first byte; std::out_of_range counts as a refusal, and any other exception escapes and ends
  // the run.
  try {
    qfNetReader reader(inData, size);
    qfErrorMessage message;
    reader.getErrorMessage(message);
    // The result is unused; the call only runs the text accessor over what was read.
    message.getText();
    qfFuzzAccepted();
  } catch (const std::out_of_range&) {
  }
  try {
    qfNetReader reader(inData, size);
    qfMessage message;
    reader.getMessage(message);
    message.getText();
    qfFuzzAccepted();
  } catch (const std::out_of_range&) {
  }
  try {
    qfNetReader reader(inData, size);
    ConnectInfo info;
    info.read(reader);
    info.wsdlReference();
    qfFuzzAccepted();
  } catch (const std::out_of_range&) {
  }
  return 0;
}
