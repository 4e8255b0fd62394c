/*
 * Loops read and write on a descriptor, retrying on EINTR and continuing after partial transfers,
 * and returns 0 on success or the errno value on failure.
 */
#include "lattix/util/qfFdIO.h"

#include <unistd.h>

#include <cerrno>

int qfWriteAll(int inFd, const void* inData, size_t inSize) {
  const char* theData = static_cast<const char*>(inData);
  while (inSize > 0) {
    const ssize_t theCount = ::write(inFd, theData, inSize);
    if (theCount < 0 && errno == EINTR)
      continue;
    if (theCount < 0)
      return errno;
    // A zero-byte write would loop forever, so it counts as an I/O error, with errno set to match.
    if (theCount == 0) {
      errno = EIO;
      return EIO;
    }
    theData += theCount;
    inSize -= static_cast<size_t>(theCount);
  }
  return 0;
}

int qfReadAll(int inFd, void* outData, size_t inSize, size_t& outRead) {
  char* theData = static_cast<char*>(outData);
  outRead = 0;
  while (outRead < inSize) {
    const ssize_t theCount = ::read(inFd, theData + outRead, inSize - outRead);
    if (theCount < 0 && errno == EINTR)
      continue;
    if (theCount < 0)
      return errno;
    // End of input stops early without error; outRead then tells how much arrived.
    if (theCount == 0)
      break;
    outRead += static_cast<size_t>(theCount);
  }
  return 0;
}

int qfReadToEnd(int inFd, std::string& ioText) {
  char theBuffer[64 * 1024];
  for (;;) {
    const ssize_t theCount = ::read(inFd, theBuffer, sizeof(theBuffer));
    if (theCount < 0 && errno == EINTR)
      continue;
    // Bytes appended before a failure stay in ioText.
    if (theCount < 0)
      return errno;
    if (theCount == 0)
      return 0;
    ioText.append(theBuffer, static_cast<size_t>(theCount));
  }
}
