/*
 * Exercises the whole-transfer calls of qfFdIO.h on four kinds of descriptor: a packet socket, a
 * pipe filled past its capacity by one thread while another drains it, descriptors that fail with
 * a known errno, and a reader that signals interrupt. Each test owns its descriptors. Pipe closes
 * both of its ends when it is destroyed, and every other descriptor is closed by hand at the end
 * of its test. The signal test installs a handler without SA_RESTART and puts the old action back
 * before it checks the results.
 */
#include "lattix/util/qfFdIO.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace {

// Both ends of a pipe, closed at the end of the test.
struct Pipe {
  // The failure is recorded with EXPECT because ASSERT cannot end a constructor.
  Pipe() { EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0); }
  ~Pipe() {
    closeWrite();
    if (fds[0] >= 0)
      ::close(fds[0]);
  }
  // Setting fds[1] to -1 stops a later call or the destructor from closing it twice. Closing the
  // write end is what lets a reader see the end of the file.
  void closeWrite() {
    if (fds[1] >= 0)
      ::close(fds[1]);
    fds[1] = -1;
  }
  int read() const { return fds[0]; }
  int write() const { return fds[1]; }
  int fds[2] = {-1, -1};
};

// The bytes cycle through the 23 letters 'a' to 'w', so pattern(25) is "abc...w" followed by "ab".
// A misplaced chunk of a power-of-two size therefore shows up as different text.
std::string pattern(size_t inSize) {
  std::string theText(inSize, '\0');
  for (size_t i = 0; i < inSize; ++i)
    theText[i] = static_cast<char>('a' + i % 23);
  return theText;
}

TEST(qfFdIOTest, ReadAllGathersPiecesUntilTheSizeOrTheEnd) {
  // Each read of a packet socket returns one packet, so the reader must come back for more.
  int theSockets[2];
  // SOCK_SEQPACKET keeps packet boundaries, so each read returns at most one packet.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, theSockets), 0);
  for (const char* thePacket : {"abc", "de", "fghij"})
    ASSERT_EQ(qfWriteAll(theSockets[1], thePacket, std::char_traits<char>::length(thePacket)), 0);
  ::shutdown(theSockets[1], SHUT_WR);

  char theBuffer[16] = {};
  // theRead starts at 99 so the checks show that qfReadAll set it.
  size_t theRead = 99;
  // Two reads are needed: "abc", then one byte of "de". A read shorter than its packet drops the
  // rest of that packet, so the "e" is never seen again.
  EXPECT_EQ(qfReadAll(theSockets[0], theBuffer, 4, theRead), 0);
  EXPECT_EQ(theRead, 4u); // stops at the size: "abc" and the first byte of "de"
  EXPECT_EQ(std::string(theBuffer, theRead), "abcd");
  // This reads "fghij", and the next read returns 0 because of the shutdown. outRead is then 5,
  // less than 16, which marks the end of the file.
  EXPECT_EQ(qfReadAll(theSockets[0], theBuffer, sizeof(theBuffer), theRead), 0);
  EXPECT_EQ(std::string(theBuffer, theRead), "fghij"); // the end: fewer than asked for
  // At the end of the file, reading again gives success with 0 bytes, not an error.
  EXPECT_EQ(qfReadAll(theSockets[0], theBuffer, sizeof(theBuffer), theRead), 0);
  EXPECT_EQ(theRead, 0u);
  ::close(theSockets[0]);
  ::close(theSockets[1]);
}

TEST(qfFdIOTest, WriteAllAndReadToEndCarryMoreThanAPipeHolds) {
  // One megabyte is 1 << 20 bytes. The reader thread must already be draining the pipe, or the
  // write would block once the pipe is full.
  const std::string theText = pattern(1 << 20);
  Pipe thePipe;
  // The leading "kept:" shows that qfReadToEnd appends rather than replaces.
  std::string theReceived = "kept:";
  int theReadError = -1;
  std::thread theReader([&] { theReadError = qfReadToEnd(thePipe.read(), theReceived); });
  EXPECT_EQ(qfWriteAll(thePipe.write(), theText.data(), theText.size()), 0);
  // Without this the reader never sees the end of the file and join() waits forever.
  thePipe.closeWrite();
  theReader.join();
  EXPECT_EQ(theReadError, 0);
  // EXPECT_TRUE is used here, so a failure does not print two megabyte-long strings.
  EXPECT_TRUE(theReceived == "kept:" + theText); // appended, whole and in order
}

TEST(qfFdIOTest, FailuresReturnTheErrnoAndLeaveItInErrno) {
  Pipe thePipe;
  // On /dev/full every write fails with ENOSPC.
  const int theFull = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(theFull, 0);
  const std::string theFolder = std::filesystem::temp_directory_path().string();
  const int theDirectory = ::open(theFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(theDirectory, 0);
  char theBuffer[8];
  size_t theRead = 99;
  std::string theText = "before";

  struct Case {
    const char* what;
    std::function<int()> call;
    int error;
  };
  const Case kCases[] = {
      {"write to a full device", [&] { return qfWriteAll(theFull, "x", 1); }, ENOSPC},
      {"write to a read end", [&] { return qfWriteAll(thePipe.read(), "x", 1); }, EBADF},
      {"read from a write end",
       [&] { return qfReadAll(thePipe.write(), theBuffer, sizeof(theBuffer), theRead); }, EBADF},
      {"read a directory to its end", [&] { return qfReadToEnd(theDirectory, theText); }, EISDIR},
  };
  for (const Case& theCase : kCases) {
    SCOPED_TRACE(theCase.what);
    // errno is cleared first, so the next check proves the call itself set it.
    errno = 0;
    EXPECT_EQ(theCase.call(), theCase.error);
    EXPECT_EQ(errno, theCase.error);
  }
  // The failed read reported a count of 0 bytes.
  EXPECT_EQ(theRead, 0u);
  // Nothing was read before EISDIR, so nothing was appended.
  EXPECT_EQ(theText, "before");
  ::close(theFull);
  ::close(theDirectory);
}

// The handler does nothing but one atomic add.
std::atomic<int> gSignals{0};
void countSignal(int) {
  gSignals.fetch_add(1, std::memory_order_relaxed);
}

TEST(qfFdIOTest, ASignalDuringABlockedReadIsNotAFailure) {
  // Without SA_RESTART a signal ends a blocked read with EINTR, which the reader must retry.
  struct sigaction theAction {
  }, theOld{};
  theAction.sa_handler = countSignal;
  sigemptyset(&theAction.sa_mask);
  // With no SA_RESTART the blocked read returns EINTR instead of being restarted by the kernel.
  theAction.sa_flags = 0;
  ASSERT_EQ(::sigaction(SIGUSR1, &theAction, &theOld), 0);

  Pipe thePipe;
  char theBuffer[6] = {};
  size_t theRead = 0;
  int theError = -1;
  std::atomic<bool> theDone{false};
  std::thread theReader([&] {
    theError = qfReadAll(thePipe.read(), theBuffer, sizeof(theBuffer), theRead);
    theDone = true;
  });
  const pthread_t theThread = theReader.native_handle();
  // The loop sends a signal every 2 ms, up to 50 times, while the pipe is still empty. It stops
  // early if the reader has returned.
  for (int i = 0; i < 50 && !theDone; ++i) {
    ::pthread_kill(theThread, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // If an EINTR had been taken as a failure or as the end of the file, the reader would already
  // have returned.
  EXPECT_FALSE(theDone); // nothing was written yet
  EXPECT_EQ(qfWriteAll(thePipe.write(), "abc", 3), 0);
  // After 3 of the 6 bytes the reader is blocked in a second read, and these signals interrupt
  // that read.
  for (int i = 0; i < 20 && !theDone; ++i) { // between the two writes too
    ::pthread_kill(theThread, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(qfWriteAll(thePipe.write(), "def", 3), 0);
  theReader.join();
  ::sigaction(SIGUSR1, &theOld, nullptr);

  // Without at least one delivered signal the test would prove nothing about EINTR.
  EXPECT_GT(gSignals.load(), 0);
  EXPECT_EQ(theError, 0);
  EXPECT_EQ(std::string(theBuffer, theRead), "abcdef");
}

} // namespace
