// Whole reads and writes on a file descriptor.
//
// Each call retries after EINTR and after a short transfer, and reports failure as an errno
// value (0 on success); errno holds the same value after a failure. qfWriteAll and qfReadAll
// call only write(2) and read(2), so a signal handler may use them; qfReadToEnd allocates.
//
//   if (const int theError = qfWriteAll(theFd, theText.data(), theText.size()); theError != 0)
//     ... report theError ...
#pragma once

#include <cstddef>
#include <string>

// Writes the inSize bytes at inData. 0 when all are written; else the errno of the failed
// write, or EIO when write(2) wrote nothing without naming an error.
int qfWriteAll(int inFd, const void* inData, size_t inSize);

// Reads into outData until inSize bytes are in or the end of the file is reached; outRead is
// the number of bytes read, on failure too. 0 when reading stopped at inSize or at the end of
// the file (outRead < inSize tells the end of the file apart); else the errno of the failed read.
int qfReadAll(int inFd, void* outData, size_t inSize, size_t& outRead);

// Appends everything up to the end of the file to ioText. 0 when the end was reached; else the
// errno of the failed read, with what was read before it appended.
int qfReadToEnd(int inFd, std::string& ioText);
