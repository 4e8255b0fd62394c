/*
 * Writes an ELF core file of the calling process, readable by gdb, from a helper process that
 * qfWriteCore clones and then polls until it exits or a deadline passes. The helper ptrace-stops
 * every thread, puts the crashing thread's signal context in place of its live registers, reads
 * the mappings from /proc/<pid>/smaps, and picks the page ranges whose contents go into the file
 * for the requested kind. It then writes the headers, notes and memory read through
 * /proc/<pid>/mem, and releases the threads. All of its state lives in one Dump whose tables come
 * from a single anonymous-memory arena. The helper's exit status carries the error number back to
 * qfWriteCore.
 */
#include "lattix/platform/qfCrashDumperCore.h"

#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/procfs.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "lattix/util/qfFdIO.h"

// Everything below runs in a signal handler or in the helper process, which is a copy of a
// process whose locks may be held by threads that no longer exist there: no allocation, no
// locks, no standard library beyond memory and string functions, system calls only.

#if defined(__x86_64__)

namespace {

// Page size used to round ranges, for NT_FILE page offsets and for segment alignment.
constexpr uint64_t kPageSize = 4096;
// Capacities of the fixed tables taken from the arena. Mappings past kMaxMappings are dropped,
// threads past kMaxThreads are neither stopped nor dumped, and a full range table makes the dump
// fail with E2BIG.
constexpr size_t kMaxMappings = 16384;
constexpr size_t kMaxRanges = 16384;
constexpr size_t kMaxThreads = 4096;
constexpr size_t kNamePoolSize = 4u << 20;
constexpr size_t kIoBufferSize = 1u << 20;
constexpr size_t kLineSize = 8192;
// The fixed tables and the output buffer take about 10 MiB of this. The rest leaves room for the
// auxv and NT_FILE buffers, and MAP_NORESERVE means untouched pages cost nothing.
constexpr size_t kArenaSize = 64u << 20;
// Bytes below the stack pointer that a leaf function may use without moving it.
constexpr uint64_t kRedZone = 128;
// Bounds the walk of the linker's list, so a corrupt or cyclic chain still ends.
constexpr int kMaxLinkMaps = 1024;

// Mapping flags.
constexpr uint32_t map_read = 1u << 0;
constexpr uint32_t map_write = 1u << 1;
constexpr uint32_t map_exec = 1u << 2;
constexpr uint32_t map_private = 1u << 3;
constexpr uint32_t map_file = 1u << 4;     // backed by a file (inode not 0)
constexpr uint32_t map_modified = 1u << 5; // private file pages that were written to
constexpr uint32_t map_noDump = 1u << 6;   // "dd" or "io": never read
constexpr uint32_t map_skip = 1u << 7;     // [vvar], [vsyscall]: left out entirely
constexpr uint32_t map_vdso = 1u << 8;

// One line of smaps. The table keeps the kernel's ascending address order, which the binary
// searches in findMapping and the single pass in forEachSegment depend on.
struct Mapping {
  uint64_t start;
  uint64_t end;
  uint64_t offset;
  uint32_t flags;
  uint32_t nameOffset; // into the name pool; the name is NUL-terminated
  // Left 0 together with nameOffset 0 when the name pool is full, so such a mapping gets the empty
  // name.
  uint32_t nameLength;
};

// A page-aligned [start, end) whose bytes are written into the file. The table is kept sorted and
// disjoint by addRange.
struct Range {
  uint64_t start;
  uint64_t end;
};

// Registers read by ptrace. fpValid tells whether fpregs was filled and an NT_FPREGSET note is
// written.
struct Thread {
  pid_t tid;
  bool fpValid;
  user_regs_struct regs;
  user_fpregs_struct fpregs;
};

// A bump allocator on one anonymous mapping; pages cost only when touched.
struct Arena {
  char* base = nullptr;
  size_t size = 0;
  size_t used = 0;

  // Fails only when mmap fails. The memory is never unmapped, because the helper ends with _exit.
  bool open(size_t inSize) {
    void* memory = ::mmap(nullptr, inSize, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED)
      return false;
    base = static_cast<char*>(memory);
    size = inSize;
    return true;
  }
  // Rounds every block up to 16 bytes, so blocks stay 16-aligned on the page-aligned base. For
  // example, 3 Mappings of 40 bytes take 128. Returns null when the rest does not fit. Nothing is
  // ever freed.
  template <typename T> T* take(size_t inCount) {
    const size_t bytes = (inCount * sizeof(T) + 15) & ~size_t{15};
    if (bytes > size - used)
      return nullptr;
    T* result = reinterpret_cast<T*>(base + used);
    used += bytes;
    return result;
  }
};

// Rounds down to a page boundary, for example 0x1234 to 0x1000. pageUp gives 0x2000 for the same
// value, and an aligned address is unchanged by either.
uint64_t pageDown(uint64_t inAddress) {
  return inAddress & ~(kPageSize - 1);
}
uint64_t pageUp(uint64_t inAddress) {
  return (inAddress + kPageSize - 1) & ~(kPageSize - 1);
}

// Resumes with the remaining time after each interruption by a signal.
void sleepMilliseconds(long inMilliseconds) {
  timespec delay{inMilliseconds / 1000, (inMilliseconds % 1000) * 1000000};
  while (::nanosleep(&delay, &delay) != 0 && errno == EINTR) {
  }
}

// Monotonic time, so the deadline in qfWriteCore does not move when the wall clock is set.
int64_t monotonicMilliseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// "/proc/<pid>/<leaf>" into outPath (at least 64 bytes).
void procPath(char* outPath, pid_t inPid, const char* inLeaf) {
  // Digits are produced in reverse and copied back, so pid 4321 with "smaps" gives
  // "/proc/4321/smaps". The path is built by hand because no formatting functions may be used
  // here.
  char digits[16];
  int count = 0;
  unsigned value = static_cast<unsigned>(inPid);
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  char* out = outPath;
  for (const char* p = "/proc/"; *p; ++p)
    *out++ = *p;
  while (count > 0)
    *out++ = digits[--count];
  *out++ = '/';
  for (const char* p = inLeaf; *p; ++p)
    *out++ = *p;
  *out = '\0';
}

// Reads a whole small file; returns the byte count, or -1.
ssize_t readSmallFile(const char* inPath, char* outBuffer, size_t inSize) {
  // The result is not NUL-terminated. Callers pass one byte less than their buffer and zero it
  // beforehand where they need text.
  const int fd = ::open(inPath, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return -1;
  size_t total = 0;
  qfReadAll(fd, outBuffer, inSize, total); // what was read before a failure counts
  ::close(fd);
  return static_cast<ssize_t>(total);
}

// Reads the lines of a file through a fixed buffer; longer lines are cut.
class LineReader {
public:
  // The buffer holds unread bytes in [itsStart, itsEnd), and its last byte is reserved for the
  // terminating NUL. A returned line stays valid only until the next call.
  LineReader(int inFd, char* inBuffer, size_t inSize)
      : itsFd(inFd), itsBuffer(inBuffer), itsSize(inSize) {}

  // The next line without its newline, NUL-terminated; null at the end.
  char* next() {
    for (;;) {
      for (size_t i = itsStart; i < itsEnd; ++i) {
        if (itsBuffer[i] == '\n') {
          itsBuffer[i] = '\0';
          char* line = itsBuffer + itsStart;
          itsStart = i + 1;
          return line;
        }
      }
      // A last line without a newline is returned once, and after that the reader returns null.
      if (itsEof) {
        if (itsStart == itsEnd)
          return nullptr;
        itsBuffer[itsEnd] = '\0';
        char* line = itsBuffer + itsStart;
        itsStart = itsEnd;
        return line;
      }
      // Moves the partial line to the front, so the next read has as much room as possible.
      if (itsStart > 0) {
        std::memmove(itsBuffer, itsBuffer + itsStart, itsEnd - itsStart);
        itsEnd -= itsStart;
        itsStart = 0;
      }
      // The buffer is full without a newline. With 8192 bytes, a 10000-byte line returns its first
      // 8191 bytes, and the remainder is discarded up to its newline.
      if (itsEnd + 1 >= itsSize) {
        // A line longer than the buffer: keep its start, drop the rest.
        itsBuffer[itsEnd] = '\0';
        char* line = itsBuffer;
        itsStart = itsEnd;
        skipToNewline();
        return line;
      }
      // Reads one byte less than the free space, keeping room for the NUL.
      const ssize_t count = ::read(itsFd, itsBuffer + itsEnd, itsSize - 1 - itsEnd);
      if (count < 0 && errno == EINTR)
        continue;
      // A read error ends the file like end of file does.
      if (count <= 0)
        itsEof = true;
      else
        itsEnd += static_cast<size_t>(count);
    }
  }

private:
  void skipToNewline() {
    // Reads one byte at a time, so nothing past the newline is consumed. Because itsStart equals
    // itsEnd, the next call compacts to an empty buffer and starts on the following line.
    char byte;
    while (::read(itsFd, &byte, 1) == 1)
      if (byte == '\n')
        return;
    itsEof = true;
  }

  int itsFd;
  char* itsBuffer;
  size_t itsSize;
  size_t itsStart = 0;
  size_t itsEnd = 0;
  bool itsEof = false;
};

// Lowercase only, as /proc writes addresses. This also keeps smaps field names such as
// "Anonymous:" from looking like mapping headers.
bool isHexDigit(char inChar) {
  return (inChar >= '0' && inChar <= '9') || (inChar >= 'a' && inChar <= 'f');
}

// Advances past the digits and stops at the first other character. "7f00-8000" gives 0x7f00 and
// leaves ioText at the '-'.
uint64_t parseHex(const char*& ioText) {
  uint64_t value = 0;
  while (isHexDigit(*ioText)) {
    const char c = *ioText++;
    value = value * 16 + static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return value;
}

uint64_t parseDecimal(const char*& ioText) {
  uint64_t value = 0;
  while (*ioText >= '0' && *ioText <= '9')
    value = value * 10 + static_cast<uint64_t>(*ioText++ - '0');
  return value;
}

void skipBlanks(const char*& ioText) {
  while (*ioText == ' ' || *ioText == '\t')
    ++ioText;
}

bool startsWith(const char* inText, const char* inPrefix) {
  return std::strncmp(inText, inPrefix, std::strlen(inPrefix)) == 0;
}

// The state of one dump, all of it in the arena.
struct Dump {
  // memFd is /proc/<pid>/mem. io and line are scratch buffers reused by several stages that never
  // run at the same time: line serves LineReader and getdents64, and io serves the stack scan and
  // the copying of memory.
  const qfCoreRequest* request;
  pid_t pid;
  pid_t parentPid;
  int memFd = -1;
  Arena arena;
  Mapping* mappings = nullptr;
  size_t mappingCount = 0;
  char* names = nullptr;
  size_t namesUsed = 0;
  Range* ranges = nullptr;
  size_t rangeCount = 0;
  size_t indirectPages = 0;
  Thread* threads = nullptr;
  size_t threadCount = 0;
  char* io = nullptr;
  char* line = nullptr;
};

// ---- the process's mappings -----------------------------------------------------------------

bool parseMappingHeader(const char* inLine, Dump& ioDump) {
  // Parses "start-end perms offset dev inode name". For example, "7f1a000-7f1c000 rw-p 00001000
  // 08:01 1234 /lib/x.so" gives read, write and private, offset 0x1000, and the file flag from
  // inode 1234. Returns false when the table is full or the line is malformed, and readMappings
  // then ignores detail lines until the next header.
  if (ioDump.mappingCount == kMaxMappings)
    return false;
  const char* p = inLine;
  Mapping mapping{};
  mapping.start = parseHex(p);
  if (*p++ != '-')
    return false;
  mapping.end = parseHex(p);
  skipBlanks(p);
  // The permissions are always four characters, read by position.
  if (p[0] == 'r')
    mapping.flags |= map_read;
  if (p[1] == 'w')
    mapping.flags |= map_write;
  if (p[2] == 'x')
    mapping.flags |= map_exec;
  if (p[3] == 'p')
    mapping.flags |= map_private;
  p += 4;
  skipBlanks(p);
  mapping.offset = parseHex(p);
  skipBlanks(p);
  // The device field "major:minor" is skipped without being parsed.
  while (*p != '\0' && *p != ' ') // device
    ++p;
  skipBlanks(p);
  if (parseDecimal(p) != 0)
    mapping.flags |= map_file;
  skipBlanks(p);
  // Empty or inverted ranges are also skipped entirely.
  if (std::strcmp(p, "[vvar]") == 0 || std::strcmp(p, "[vsyscall]") == 0 ||
      mapping.end <= mapping.start)
    mapping.flags |= map_skip;
  if (std::strcmp(p, "[vdso]") == 0)
    mapping.flags |= map_vdso;
  const size_t length = std::strlen(p);
  // The +1 keeps room for the NUL that is copied with the name.
  if (ioDump.namesUsed + length + 1 <= kNamePoolSize) {
    mapping.nameOffset = static_cast<uint32_t>(ioDump.namesUsed);
    mapping.nameLength = static_cast<uint32_t>(length);
    std::memcpy(ioDump.names + ioDump.namesUsed, p, length + 1);
    ioDump.namesUsed += length + 1;
  } else {
    mapping.nameOffset = 0;
    mapping.nameLength = 0;
  }
  ioDump.mappings[ioDump.mappingCount++] = mapping;
  return true;
}

// Reads /proc/<pid>/smaps: the mappings, which private file pages were written to, and which
// mappings must not be read.
int readMappings(Dump& ioDump) {
  // Returns 0, an errno value, or EIO when no mapping was read.
  char path[64];
  procPath(path, ioDump.pid, "smaps");
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return errno;
  // The name pool's first byte is the empty name.
  ioDump.names[0] = '\0';
  ioDump.namesUsed = 1;
  LineReader reader(fd, ioDump.line, kLineSize);
  Mapping* current = nullptr;
  while (char* text = reader.next()) {
    // Header lines begin with a lowercase hex address, while detail lines begin with a capitalized
    // field name.
    if (isHexDigit(text[0])) {
      current =
          parseMappingHeader(text, ioDump) ? &ioDump.mappings[ioDump.mappingCount - 1] : nullptr;
      continue;
    }
    if (current == nullptr)
      continue;
    // In a file mapping, anonymous pages are private copies that were written to, for example by
    // relocation.
    if (startsWith(text, "Anonymous:")) {
      const char* p = text + 10;
      skipBlanks(p);
      if (parseDecimal(p) != 0 && (current->flags & map_file))
        current->flags |= map_modified;
    } else if (startsWith(text, "VmFlags:")) {
      for (const char* p = text + 8; *p != '\0'; ++p) {
        // VmFlags holds two-letter codes separated by spaces. Requiring a space before a code and
        // a space or the end after it means only whole codes match.
        if (p[0] != ' ' || p[1] == '\0' || p[2] == '\0')
          continue;
        if ((p[1] == 'd' && p[2] == 'd') || (p[1] == 'i' && p[2] == 'o'))
          if (p[3] == ' ' || p[3] == '\0')
            current->flags |= map_noDump;
      }
    }
  }
  ::close(fd);
  return ioDump.mappingCount > 0 ? 0 : EIO;
}

// Binary search that needs the sorted, non-overlapping table. Returns null for addresses that fall
// between mappings.
const Mapping* findMapping(const Dump& inDump, uint64_t inAddress) {
  size_t low = 0;
  size_t high = inDump.mappingCount;
  while (low < high) {
    const size_t middle = (low + high) / 2;
    const Mapping& mapping = inDump.mappings[middle];
    if (inAddress < mapping.start)
      high = middle;
    else if (inAddress >= mapping.end)
      low = middle + 1;
    else
      return &mapping;
  }
  return nullptr;
}

// Whether the contents of a mapping may be read at all.
bool isReadable(const Mapping& inMapping) {
  return (inMapping.flags & map_read) && !(inMapping.flags & (map_noDump | map_skip));
}

// ---- the ranges whose contents go into the file ---------------------------------------------

// Adds [start, end) rounded out to pages and clipped to the mapping; keeps the ranges sorted
// and disjoint. False when the table is full.
bool addRange(Dump& ioDump, const Mapping& inMapping, uint64_t inStart, uint64_t inEnd) {
  // Memory that may not be read is not a failure: nothing is added and the result is true.
  if (!isReadable(inMapping))
    return true;
  // With a mapping [0x1000, 0x5000) and a request [0x2800, 0x2900), the range becomes [0x2000,
  // 0x3000). A request starting before the mapping is clipped to 0x1000.
  uint64_t start = pageDown(inStart) < inMapping.start ? inMapping.start : pageDown(inStart);
  uint64_t end = pageUp(inEnd) > inMapping.end ? inMapping.end : pageUp(inEnd);
  if (start >= end)
    return true;
  // The first range that ends at or after start.
  size_t first = 0;
  // Because the comparison is strict, a range that ends exactly at start is included, so touching
  // ranges merge too.
  while (first < ioDump.rangeCount && ioDump.ranges[first].end < start)
    ++first;
  size_t last = first;
  // Merges every range that overlaps or touches. With {[0x1000,0x3000), [0x5000,0x6000)}, adding
  // [0x2000,0x5000) gives the single range [0x1000,0x6000), and the count drops from 2 to 1.
  while (last < ioDump.rangeCount && ioDump.ranges[last].start <= end) {
    if (ioDump.ranges[last].start < start)
      start = ioDump.ranges[last].start;
    if (ioDump.ranges[last].end > end)
      end = ioDump.ranges[last].end;
    ++last;
  }
  // Nothing was merged, so the range is inserted at first and the tail moves one slot up.
  if (first == last) {
    if (ioDump.rangeCount == kMaxRanges)
      return false;
    std::memmove(&ioDump.ranges[first + 1], &ioDump.ranges[first],
                 (ioDump.rangeCount - first) * sizeof(Range));
    ++ioDump.rangeCount;
  } else if (last - first > 1) {
    std::memmove(&ioDump.ranges[first + 1], &ioDump.ranges[last],
                 (ioDump.rangeCount - last) * sizeof(Range));
    ioDump.rangeCount -= last - first - 1;
  }
  ioDump.ranges[first] = Range{start, end};
  return true;
}

// The same binary search as findMapping, over the sorted ranges.
bool rangeCovers(const Dump& inDump, uint64_t inAddress) {
  size_t low = 0;
  size_t high = inDump.rangeCount;
  while (low < high) {
    const size_t middle = (low + high) / 2;
    if (inAddress < inDump.ranges[middle].start)
      high = middle;
    else if (inAddress >= inDump.ranges[middle].end)
      low = middle + 1;
    else
      return true;
  }
  return false;
}

bool readMemory(const Dump& inDump, uint64_t inAddress, void* outBuffer, size_t inSize) {
  // The address is the file offset into /proc/<pid>/mem. A short read counts as a failure.
  return ::pread(inDump.memFd, outBuffer, inSize, static_cast<off_t>(inAddress)) ==
         static_cast<ssize_t>(inSize);
}

// Adds the page(s) holding [address, address + size) when they lie in readable memory.
void addBytes(Dump& ioDump, uint64_t inAddress, uint64_t inSize) {
  // Only the mapping holding the first byte is considered, and addRange clips the rest to that
  // mapping.
  const Mapping* mapping = findMapping(ioDump, inAddress);
  if (mapping != nullptr)
    addRange(ioDump, *mapping, inAddress, inAddress + inSize);
}

// The dynamic linker's list of loaded objects: gdb walks it to find the libraries. Its
// entries live in memory a normal dump would otherwise leave out.
void addLinkMaps(Dump& ioDump) {
  uint64_t node = 0;
  // The helper is a copy of the dumped process with the same address layout, so its own _r_debug
  // address is valid in the dumped process and is read through memFd.
  const uint64_t debugAddress = reinterpret_cast<uint64_t>(&_r_debug);
  addBytes(ioDump, debugAddress, sizeof(r_debug));
  if (!readMemory(ioDump, debugAddress + offsetof(r_debug, r_map), &node, sizeof(node)))
    return;
  // Ends at a null link, at an entry that cannot be read, or after kMaxLinkMaps entries.
  for (int count = 0; node != 0 && count < kMaxLinkMaps; ++count) {
    link_map entry{};
    if (!readMemory(ioDump, node, &entry, sizeof(entry)))
      return;
    addBytes(ioDump, node, sizeof(entry));
    const uint64_t name = reinterpret_cast<uint64_t>(entry.l_name);
    char text[256];
    // Read up to the end of the page at most: the next one may not exist.
    size_t size = static_cast<size_t>(pageUp(name + 1) - name);
    if (size > sizeof(text))
      size = sizeof(text);
    if (name != 0 && readMemory(ioDump, name, text, size)) {
      const void* end = std::memchr(text, '\0', size);
      // Includes the NUL. Without one in the bytes read, all of them are added.
      addBytes(ioDump, name, end != nullptr ? static_cast<const char*>(end) - text + 1 : size);
    }
    node = reinterpret_cast<uint64_t>(entry.l_next);
  }
}

// Pages of anonymous private memory that a stack word points into.
void addIndirectPages(Dump& ioDump, uint64_t inStart, uint64_t inEnd) {
  // Scans the stack in chunks of the io buffer. Each word that points into a private, writable,
  // anonymous mapping not yet covered adds that one page. Scanning stops at kMaxIndirectPages or
  // when the range table is full.
  uint64_t* words = reinterpret_cast<uint64_t*>(ioDump.io);
  const size_t capacity = kIoBufferSize / sizeof(uint64_t);
  for (uint64_t at = inStart; at < inEnd && ioDump.indirectPages < kMaxIndirectPages;) {
    size_t count = static_cast<size_t>((inEnd - at) / sizeof(uint64_t));
    if (count > capacity)
      count = capacity;
    // Fewer than 8 bytes left, or a chunk that cannot be read, ends the scan of this stack.
    if (count == 0 || !readMemory(ioDump, at, words, count * sizeof(uint64_t)))
      return;
    for (size_t i = 0; i < count && ioDump.indirectPages < kMaxIndirectPages; ++i) {
      const uint64_t value = words[i];
      // Small values such as null, counts and flags are not treated as pointers.
      if (value < kPageSize)
        continue;
      const Mapping* mapping = findMapping(ioDump, value);
      if (mapping == nullptr || !(mapping->flags & map_private) || (mapping->flags & map_file) ||
          !(mapping->flags & map_write) || rangeCovers(ioDump, value))
        continue;
      if (!addRange(ioDump, *mapping, value, value + 1))
        return;
      ++ioDump.indirectPages;
    }
    at += count * sizeof(uint64_t);
  }
}

bool isElfHeaderPage(const Dump& inDump, const Mapping& inMapping) {
  // The first page of a file mapped from offset 0, kept when it holds an ELF header so that the
  // object's header is in the dump.
  if (!(inMapping.flags & map_file) || inMapping.offset != 0 || !isReadable(inMapping))
    return false;
  unsigned char magic[SELFMAG];
  return readMemory(inDump, inMapping.start, magic, SELFMAG) &&
         std::memcmp(magic, ELFMAG, SELFMAG) == 0;
}

uint64_t stackPointer(const Thread& inThread) {
  return inThread.regs.rsp;
}

int chooseRanges(Dump& ioDump) {
  // full: every readable mapping whole. privateMemory: vDSO, written private file mappings and all
  // private anonymous memory. normal: those file parts, .bss, ELF header pages, stacks, the linker
  // list, TLS and indirect pages. Shared mappings contribute at most their ELF header page outside
  // full. Returns E2BIG when the range table fills.
  const qfCoreKind kind = ioDump.request->kind;
  for (size_t i = 0; i < ioDump.mappingCount; ++i) {
    const Mapping& mapping = ioDump.mappings[i];
    if (!isReadable(mapping))
      continue;
    const bool isPrivate = mapping.flags & map_private;
    const bool isFile = mapping.flags & map_file;
    bool whole = false;
    if (kind == core_fullMemory) {
      whole = true;
    } else if (mapping.flags & map_vdso) {
      whole = true;
    } else if (isPrivate && isFile) {
      // Data segments, and read-only parts the loader relocated.
      whole = (mapping.flags & (map_write | map_modified)) != 0;
    } else if (isPrivate) {
      if (kind == core_privateMemory) {
        whole = true;
      } else if (i > 0 && (mapping.flags & map_write)) {
        // .bss: anonymous memory right behind a file's data segment.
        const Mapping& before = ioDump.mappings[i - 1];
        // Anonymous memory starting exactly where a private, writable file mapping ends.
        whole = before.end == mapping.start && (before.flags & map_file) &&
                (before.flags & map_write) && (before.flags & map_private);
      }
    }
    if (whole) {
      if (!addRange(ioDump, mapping, mapping.start, mapping.end))
        return E2BIG;
    } else if (isElfHeaderPage(ioDump, mapping)) {
      if (!addRange(ioDump, mapping, mapping.start, mapping.start + kPageSize))
        return E2BIG;
    }
  }
  // The used part of every stack.
  for (size_t t = 0; t < ioDump.threadCount; ++t) {
    // Stacks grow down, so the used part runs from sp minus the red zone up to the mapping's end.
    // For example, sp 0x7ffd1010 in a mapping ending at 0x7ffd8000 gives [0x7ffd0000, 0x7ffd8000).
    const uint64_t sp = stackPointer(ioDump.threads[t]);
    const Mapping* mapping = findMapping(ioDump, sp);
    // An sp equal to an empty stack's top lies just past the end of its mapping, so the red-zone
    // address below it finds the mapping.
    if (mapping == nullptr && sp >= kRedZone)
      mapping = findMapping(ioDump, sp - kRedZone);
    if (mapping != nullptr && !addRange(ioDump, *mapping, sp - kRedZone, mapping->end))
      return E2BIG;
  }
  if (kind == core_normal) {
    addLinkMaps(ioDump);
    // Each thread's control block and static TLS around its thread pointer: the thread
    // library's debugger support reads them to name the threads.
    for (size_t t = 0; t < ioDump.threadCount; ++t) {
      // fs_base is the thread pointer on x86-64. The request covers from one page below it to two
      // pages above it, rounded to pages and clipped to the mapping of the first byte.
      const uint64_t pointer = ioDump.threads[t].regs.fs_base;
      if (pointer > kPageSize)
        addBytes(ioDump, pointer - kPageSize, 3 * kPageSize);
    }
    for (size_t t = 0; t < ioDump.threadCount; ++t) {
      const uint64_t sp = stackPointer(ioDump.threads[t]);
      // The stack pointer is rounded down to 8 bytes, so the scan reads aligned words.
      if (const Mapping* mapping = findMapping(ioDump, sp))
        addIndirectPages(ioDump, sp & ~uint64_t{7}, mapping->end);
    }
  }
  return 0;
}

// ---- the threads ----------------------------------------------------------------------------

bool isKnownThread(const Dump& inDump, pid_t inTid) {
  for (size_t i = 0; i < inDump.threadCount; ++i)
    if (inDump.threads[i].tid == inTid)
      return true;
  return false;
}

// Seizes and stops one thread and reads its registers. False when it is gone.
bool stopThread(Dump& ioDump, pid_t inTid) {
  // SEIZE followed by INTERRUPT stops the thread without sending it a signal. On success the
  // thread stays stopped until releaseThreads detaches it. The caller must leave a free slot in
  // the table.
  if (::ptrace(PTRACE_SEIZE, inTid, nullptr, nullptr) != 0)
    return false;
  if (::ptrace(PTRACE_INTERRUPT, inTid, nullptr, nullptr) != 0)
    return false;
  int status = 0;
  for (;;) {
    // __WALL is needed because threads other than the leader are not reported to a plain waitpid.
    const pid_t waited = ::waitpid(inTid, &status, __WALL);
    if (waited == inTid)
      break;
    if (waited < 0 && errno == EINTR)
      continue;
    return false;
  }
  if (!WIFSTOPPED(status))
    return false;
  Thread& thread = ioDump.threads[ioDump.threadCount];
  std::memset(&thread, 0, sizeof(thread));
  thread.tid = inTid;
  iovec vector{&thread.regs, sizeof(thread.regs)};
  if (::ptrace(PTRACE_GETREGSET, inTid, reinterpret_cast<void*>(NT_PRSTATUS), &vector) != 0) {
    ::ptrace(PTRACE_DETACH, inTid, nullptr, nullptr);
    return false;
  }
  // Floating-point registers are optional. If they cannot be read, fpValid stays false and the
  // note is omitted.
  vector = iovec{&thread.fpregs, sizeof(thread.fpregs)};
  thread.fpValid =
      ::ptrace(PTRACE_GETREGSET, inTid, reinterpret_cast<void*>(NT_PRFPREG), &vector) == 0;
  ++ioDump.threadCount;
  return true;
}

// Stops every thread of the process; threads started meanwhile are found by the next pass.
int stopThreads(Dump& ioDump) {
  // The leader comes first: its thread id is the process id.
  char path[64];
  procPath(path, ioDump.pid, "task");
  // Tracing the first thread may be refused for a moment: the caller allows it only once it
  // knows our process id.
  for (int attempt = 0;; ++attempt) {
    // Up to 201 attempts 10 ms apart, about 2 s, while the error is EPERM or EACCES.
    if (stopThread(ioDump, ioDump.pid))
      break;
    if ((errno != EPERM && errno != EACCES) || attempt == 200)
      return errno != 0 ? errno : ESRCH;
    sleepMilliseconds(10);
  }
  // At most 16 passes over /proc/<pid>/task. A pass that stops no new thread ends the loop.
  for (int pass = 0; pass < 16; ++pass) {
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
      return errno;
    bool foundNew = false;
    for (;;) {
      // getdents64 is called directly, because opendir would allocate. The line buffer holds the
      // entries.
      const long count = ::syscall(SYS_getdents64, fd, ioDump.line, kLineSize);
      if (count <= 0)
        break;
      for (long offset = 0; offset < count;) {
        const auto* entry = reinterpret_cast<const dirent64*>(ioDump.line + offset);
        offset += entry->d_reclen;
        const char* name = entry->d_name;
        // Skips "." and "..". Every thread entry's name is its numeric id.
        if (*name < '0' || *name > '9')
          continue;
        const pid_t tid = static_cast<pid_t>(parseDecimal(name));
        if (isKnownThread(ioDump, tid) || ioDump.threadCount == kMaxThreads)
          continue;
        if (stopThread(ioDump, tid))
          foundNew = true;
      }
    }
    ::close(fd);
    if (!foundNew)
      break;
  }
  return 0;
}

void releaseThreads(Dump& ioDump) {
  // Detaching lets each stopped thread run again, whether the dump succeeded or not.
  for (size_t i = 0; i < ioDump.threadCount; ++i)
    ::ptrace(PTRACE_DETACH, ioDump.threads[i].tid, nullptr, nullptr);
}

// The crashing thread's registers as they were when the fault happened, from the context
// its signal handler received, instead of those of the handler that is waiting for us.
void applyCrashContext(Dump& ioDump) {
  // gregs is indexed by REG_* constants, and each value is copied into the matching
  // user_regs_struct field. Segment bases and the remaining segment registers keep the values
  // ptrace read.
  const qfCoreRequest& request = *ioDump.request;
  for (size_t i = 0; i < ioDump.threadCount; ++i) {
    Thread& thread = ioDump.threads[i];
    if (thread.tid != request.crashThread)
      continue;
    if (request.context != nullptr) {
      const greg_t* gregs = request.context->uc_mcontext.gregs;
      user_regs_struct& regs = thread.regs;
      regs.r8 = static_cast<unsigned long long>(gregs[REG_R8]);
      regs.r9 = static_cast<unsigned long long>(gregs[REG_R9]);
      regs.r10 = static_cast<unsigned long long>(gregs[REG_R10]);
      regs.r11 = static_cast<unsigned long long>(gregs[REG_R11]);
      regs.r12 = static_cast<unsigned long long>(gregs[REG_R12]);
      regs.r13 = static_cast<unsigned long long>(gregs[REG_R13]);
      regs.r14 = static_cast<unsigned long long>(gregs[REG_R14]);
      regs.r15 = static_cast<unsigned long long>(gregs[REG_R15]);
      regs.rdi = static_cast<unsigned long long>(gregs[REG_RDI]);
      regs.rsi = static_cast<unsigned long long>(gregs[REG_RSI]);
      regs.rbp = static_cast<unsigned long long>(gregs[REG_RBP]);
      regs.rbx = static_cast<unsigned long long>(gregs[REG_RBX]);
      regs.rdx = static_cast<unsigned long long>(gregs[REG_RDX]);
      regs.rax = static_cast<unsigned long long>(gregs[REG_RAX]);
      regs.rcx = static_cast<unsigned long long>(gregs[REG_RCX]);
      regs.rsp = static_cast<unsigned long long>(gregs[REG_RSP]);
      regs.rip = static_cast<unsigned long long>(gregs[REG_RIP]);
      regs.eflags = static_cast<unsigned long long>(gregs[REG_EFL]);
      // The low 16 bits of REG_CSGSFS hold cs.
      regs.cs = static_cast<unsigned long long>(gregs[REG_CSGSFS]) & 0xffff;
      // All ones marks the thread as not inside a system call.
      regs.orig_rax = ~0ull;
      if (request.context->uc_mcontext.fpregs != nullptr) {
        // The saved FPU area of the signal context has the layout of user_fpregs_struct.
        std::memcpy(&thread.fpregs, request.context->uc_mcontext.fpregs, sizeof(thread.fpregs));
        thread.fpValid = true;
      }
    }
    // The crashing thread comes first: gdb shows the first thread as the current one.
    if (i != 0) {
      // After the swap, thread refers to slot i, which now holds the former first thread.
      Thread swap;
      std::memcpy(&swap, &ioDump.threads[0], sizeof(Thread));
      std::memcpy(&ioDump.threads[0], &thread, sizeof(Thread));
      std::memcpy(&thread, &swap, sizeof(Thread));
    }
    return;
  }
}

// ---- the file -------------------------------------------------------------------------------

class Output {
public:
  // Buffered writer. After the first failure, put, putZeros and flush do nothing more, and error()
  // reports that failure.
  Output(int inFd, char* inBuffer, size_t inSize)
      : itsFd(inFd), itsBuffer(inBuffer), itsSize(inSize) {}

  void put(const void* inData, size_t inSize) {
    const char* data = static_cast<const char*>(inData);
    while (inSize > 0 && itsError == 0) {
      size_t room = itsSize - itsUsed;
      // A full buffer is flushed, and the loop retries. If the flush failed, the loop ends.
      if (room == 0) {
        flush();
        continue;
      }
      const size_t part = inSize < room ? inSize : room;
      std::memcpy(itsBuffer + itsUsed, data, part);
      itsUsed += part;
      data += part;
      inSize -= part;
    }
  }
  void putZeros(uint64_t inSize) {
    // Zeros are written in 512-byte pieces through put.
    static const char kZeros[512] = {};
    while (inSize > 0 && itsError == 0) {
      const size_t part = inSize < sizeof(kZeros) ? static_cast<size_t>(inSize) : sizeof(kZeros);
      put(kZeros, part);
      inSize -= part;
    }
  }
  void flush() {
    size_t done = 0;
    while (done < itsUsed && itsError == 0) {
      const ssize_t count = ::write(itsFd, itsBuffer + done, itsUsed - done);
      if (count < 0 && errno == EINTR)
        continue;
      // A write that returns 0 is reported as ENOSPC, so the loop cannot spin.
      if (count <= 0) {
        itsError = count < 0 ? errno : ENOSPC;
        break;
      }
      done += static_cast<size_t>(count);
    }
    // The buffer is emptied even after a failure, since nothing more will be written.
    itsUsed = 0;
  }
  int error() const { return itsError; }

private:
  int itsFd;
  char* itsBuffer;
  size_t itsSize;
  size_t itsUsed = 0;
  int itsError = 0;
};

// Must match what putNote writes byte for byte, because writeFile places the data after the sum of
// these sizes. For "CORE" and a 10-byte description this is 12 + 8 + 12 = 32.
size_t noteSize(const char* inName, size_t inDescriptionSize) {
  return sizeof(Elf64_Nhdr) + ((std::strlen(inName) + 1 + 3) & ~size_t{3}) +
         ((inDescriptionSize + 3) & ~size_t{3});
}

void putNote(Output& ioOut, const char* inName, uint32_t inType, const void* inDescription,
             size_t inSize) {
  Elf64_Nhdr header{};
  header.n_namesz = static_cast<Elf64_Word>(std::strlen(inName) + 1);
  header.n_descsz = static_cast<Elf64_Word>(inSize);
  header.n_type = inType;
  ioOut.put(&header, sizeof(header));
  ioOut.put(inName, header.n_namesz);
  // The name and the description are each padded to 4 bytes with zeros.
  ioOut.putZeros(((header.n_namesz + 3) & ~3u) - header.n_namesz);
  ioOut.put(inDescription, inSize);
  ioOut.putZeros(((inSize + 3) & ~size_t{3}) - inSize);
}

// The segments of the file, in address order: each mapping split into the parts whose
// contents are written and the parts that are only described.
struct Segment {
  uint64_t start;
  uint64_t end;
  uint32_t flags; // PF_*
  bool withContents;
};

// Walks the mappings and the sorted ranges together in one pass, and the range index never moves
// back. A mapping [0x1000,0x5000) with a range [0x2000,0x3000) gives [0x1000,0x2000) without
// contents, [0x2000,0x3000) with, and [0x3000,0x5000) without. writeFile calls this three times on
// unchanged state and gets the same sequence each time.
template <typename Visit> void forEachSegment(const Dump& inDump, Visit inVisit) {
  size_t range = 0;
  for (size_t i = 0; i < inDump.mappingCount; ++i) {
    const Mapping& mapping = inDump.mappings[i];
    // Skipped mappings yield no segment at all, not even a described one.
    if (mapping.flags & map_skip)
      continue;
    uint32_t flags = 0;
    if (mapping.flags & map_read)
      flags |= PF_R;
    if (mapping.flags & map_write)
      flags |= PF_W;
    if (mapping.flags & map_exec)
      flags |= PF_X;
    uint64_t at = mapping.start;
    while (range < inDump.rangeCount && inDump.ranges[range].end <= at)
      ++range;
    while (at < mapping.end) {
      if (range < inDump.rangeCount && inDump.ranges[range].start <= at) {
        const uint64_t end =
            inDump.ranges[range].end < mapping.end ? inDump.ranges[range].end : mapping.end;
        inVisit(Segment{at, end, flags, true});
        at = end;
        // A merged range may span two adjacent mappings. It is kept for the next mapping unless it
        // ends here.
        if (inDump.ranges[range].end <= at)
          ++range;
      } else {
        uint64_t end = mapping.end;
        if (range < inDump.rangeCount && inDump.ranges[range].start < end)
          end = inDump.ranges[range].start;
        inVisit(Segment{at, end, flags, false});
        at = end;
      }
    }
  }
}

struct NoteParts {
  prpsinfo_t psinfo;
  char* auxv;
  size_t auxvSize;
  char* files; // the NT_FILE description
  size_t filesSize;
};

void fillProcessInfo(Dump& ioDump, NoteParts& outParts) {
  // The user and group come from the helper, whose credentials are copied from the dumped process.
  // The zeroing also terminates the names read below.
  prpsinfo_t& info = outParts.psinfo;
  std::memset(&info, 0, sizeof(info));
  info.pr_sname = 'R';
  info.pr_uid = ::getuid();
  info.pr_gid = ::getgid();
  info.pr_pid = ioDump.pid;
  info.pr_ppid = ioDump.parentPid;
  info.pr_pgrp = ::getpgid(ioDump.pid);
  info.pr_sid = ::getsid(ioDump.pid);
  char path[64];
  procPath(path, ioDump.pid, "comm");
  ssize_t count = readSmallFile(path, info.pr_fname, sizeof(info.pr_fname) - 1);
  // comm ends in a newline, which is dropped.
  if (count > 0 && info.pr_fname[count - 1] == '\n')
    info.pr_fname[count - 1] = '\0';
  procPath(path, ioDump.pid, "cmdline");
  count = readSmallFile(path, info.pr_psargs, sizeof(info.pr_psargs) - 1);
  // Arguments separated by NULs become one line separated by spaces, cut to the field's size minus
  // one.
  for (ssize_t i = 0; i + 1 < count; ++i)
    if (info.pr_psargs[i] == '\0')
      info.pr_psargs[i] = ' ';

  procPath(path, ioDump.pid, "auxv");
  // Up to 8192 bytes of auxv. If the buffer or the read fails, the size stays 0 and the note is
  // omitted.
  outParts.auxv = ioDump.arena.take<char>(8192);
  count = outParts.auxv != nullptr ? readSmallFile(path, outParts.auxv, 8192) : -1;
  outParts.auxvSize = count > 0 ? static_cast<size_t>(count) : 0;

  // NT_FILE: count, page size, (start, end, offset in pages) per file mapping, then the names.
  size_t fileCount = 0;
  size_t nameBytes = 0;
  for (size_t i = 0; i < ioDump.mappingCount; ++i) {
    const Mapping& mapping = ioDump.mappings[i];
    if ((mapping.flags & map_file) && !(mapping.flags & map_skip)) {
      ++fileCount;
      nameBytes += mapping.nameLength + 1;
    }
  }
  // Two files named "/a" and "/bin" give 16 + 2 * 24 + 3 + 5 = 72 bytes.
  const size_t size = 2 * sizeof(uint64_t) + fileCount * 3 * sizeof(uint64_t) + nameBytes;
  outParts.files = ioDump.arena.take<char>(size);
  outParts.filesSize = 0;
  // A filesSize of 0 means no NT_FILE note.
  if (outParts.files == nullptr || fileCount == 0)
    return;
  uint64_t* words = reinterpret_cast<uint64_t*>(outParts.files);
  words[0] = fileCount;
  words[1] = kPageSize;
  char* name = outParts.files + 2 * sizeof(uint64_t) + fileCount * 3 * sizeof(uint64_t);
  size_t index = 0;
  for (size_t i = 0; i < ioDump.mappingCount; ++i) {
    const Mapping& mapping = ioDump.mappings[i];
    if (!(mapping.flags & map_file) || (mapping.flags & map_skip))
      continue;
    // The start, end and file offset in pages come first for every file, and the names follow in
    // the same order.
    words[2 + index * 3] = mapping.start;
    words[3 + index * 3] = mapping.end;
    words[4 + index * 3] = mapping.offset / kPageSize;
    ++index;
    std::memcpy(name, ioDump.names + mapping.nameOffset, mapping.nameLength + 1);
    name += mapping.nameLength + 1;
  }
  outParts.filesSize = size;
}

void fillStatus(const Dump& inDump, const Thread& inThread, bool inCrashed, prstatus_t& outStatus) {
  std::memset(&outStatus, 0, sizeof(outStatus));
  // Each prstatus describes one thread, so pr_pid holds the thread id.
  outStatus.pr_pid = inThread.tid;
  outStatus.pr_ppid = inDump.parentPid;
  outStatus.pr_pgrp = ::getpgid(inDump.pid);
  outStatus.pr_sid = ::getsid(inDump.pid);
  static_assert(sizeof(outStatus.pr_reg) == sizeof(inThread.regs));
  std::memcpy(&outStatus.pr_reg, &inThread.regs, sizeof(inThread.regs));
  outStatus.pr_fpvalid = inThread.fpValid ? 1 : 0;
  // Every thread carries the signal, as in the kernel's cores (readers take it from any).
  if (inDump.request->crashThread != 0) {
    outStatus.pr_cursig = static_cast<short>(inDump.request->signal);
    outStatus.pr_info.si_signo = inDump.request->signal;
  }
  // Only the crashing thread gets the code and errno of its siginfo.
  if (inCrashed) {
    if (inDump.request->signalInfo != nullptr) {
      outStatus.pr_info.si_code = inDump.request->signalInfo->si_code;
      outStatus.pr_info.si_errno = inDump.request->signalInfo->si_errno;
    }
  }
}

int writeFile(Dump& ioDump, int inFd) {
  // Layout: ELF header, one PT_NOTE header and one PT_LOAD header per segment, the notes, zeros up
  // to a page boundary, then the contents of segments with contents in segment order. All sizes
  // are computed first, so the file is written strictly in order without seeking.
  NoteParts parts{};
  fillProcessInfo(ioDump, parts);
  // True only when applyCrashContext found the crashing thread and moved it to the front.
  const bool crashed = ioDump.request->crashThread != 0 && ioDump.threadCount > 0 &&
                       ioDump.threads[0].tid == ioDump.request->crashThread;
  const bool withSignalInfo = crashed && ioDump.request->signalInfo != nullptr;

  size_t notesSize = noteSize("CORE", sizeof(prpsinfo_t));
  if (withSignalInfo)
    notesSize += noteSize("CORE", sizeof(siginfo_t));
  if (parts.auxvSize > 0)
    notesSize += noteSize("CORE", parts.auxvSize);
  if (parts.filesSize > 0)
    notesSize += noteSize("CORE", parts.filesSize);
  for (size_t i = 0; i < ioDump.threadCount; ++i) {
    notesSize += noteSize("CORE", sizeof(prstatus_t));
    if (ioDump.threads[i].fpValid)
      notesSize += noteSize("CORE", sizeof(user_fpregs_struct));
  }

  size_t segmentCount = 0;
  forEachSegment(ioDump, [&](const Segment&) { ++segmentCount; });
  // e_phnum has 16 bits, and a count at PN_XNUM would need section headers, which are not written
  // here.
  if (segmentCount + 1 >= PN_XNUM)
    return E2BIG;

  const uint64_t headersSize = sizeof(Elf64_Ehdr) + (segmentCount + 1) * sizeof(Elf64_Phdr);
  const uint64_t notesOffset = headersSize;
  const uint64_t dataOffset = pageUp(notesOffset + notesSize);

  Output out(inFd, ioDump.arena.take<char>(kIoBufferSize), kIoBufferSize);
  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_ident[EI_OSABI] = ELFOSABI_NONE;
  header.e_type = ET_CORE;
  header.e_machine = EM_X86_64;
  header.e_version = EV_CURRENT;
  header.e_phoff = sizeof(Elf64_Ehdr);
  header.e_ehsize = sizeof(Elf64_Ehdr);
  header.e_phentsize = sizeof(Elf64_Phdr);
  header.e_phnum = static_cast<Elf64_Half>(segmentCount + 1);
  out.put(&header, sizeof(header));

  Elf64_Phdr note{};
  note.p_type = PT_NOTE;
  note.p_offset = notesOffset;
  note.p_filesz = notesSize;
  note.p_align = 4;
  out.put(&note, sizeof(note));
  // Offsets advance only by p_filesz, so segments without contents take no space in the file.
  uint64_t offset = dataOffset;
  forEachSegment(ioDump, [&](const Segment& inSegment) {
    Elf64_Phdr load{};
    load.p_type = PT_LOAD;
    load.p_offset = offset;
    load.p_vaddr = inSegment.start;
    load.p_memsz = inSegment.end - inSegment.start;
    load.p_filesz = inSegment.withContents ? load.p_memsz : 0;
    load.p_flags = inSegment.flags;
    load.p_align = kPageSize;
    out.put(&load, sizeof(load));
    offset += load.p_filesz;
  });

  // Notes in the order the kernel writes them.
  for (size_t i = 0; i < ioDump.threadCount; ++i) {
    prstatus_t status;
    fillStatus(ioDump, ioDump.threads[i], crashed && i == 0, status);
    putNote(out, "CORE", NT_PRSTATUS, &status, sizeof(status));
    if (i == 0) {
      putNote(out, "CORE", NT_PRPSINFO, &parts.psinfo, sizeof(parts.psinfo));
      if (withSignalInfo)
        putNote(out, "CORE", NT_SIGINFO, ioDump.request->signalInfo, sizeof(siginfo_t));
      if (parts.auxvSize > 0)
        putNote(out, "CORE", NT_AUXV, parts.auxv, parts.auxvSize);
      if (parts.filesSize > 0)
        putNote(out, "CORE", NT_FILE, parts.files, parts.filesSize);
    }
    if (ioDump.threads[i].fpValid)
      putNote(out, "CORE", NT_FPREGSET, &ioDump.threads[i].fpregs, sizeof(user_fpregs_struct));
  }
  // Keeps the notes size computed above, which always counts a psinfo note.
  if (ioDump.threadCount == 0)
    putNote(out, "CORE", NT_PRPSINFO, &parts.psinfo, sizeof(parts.psinfo));
  // Pads to dataOffset, where the first PT_LOAD's contents start.
  out.putZeros(dataOffset - notesOffset - notesSize);

  // Memory; what cannot be read is written as zeros.
  forEachSegment(ioDump, [&](const Segment& inSegment) {
    if (!inSegment.withContents)
      return;
    for (uint64_t at = inSegment.start; at < inSegment.end && out.error() == 0;) {
      size_t part = inSegment.end - at < kIoBufferSize ? static_cast<size_t>(inSegment.end - at)
                                                       : kIoBufferSize;
      // A short read writes what was read, and the loop continues from there.
      const ssize_t count = ::pread(ioDump.memFd, ioDump.io, part, static_cast<off_t>(at));
      if (count > 0) {
        out.put(ioDump.io, static_cast<size_t>(count));
        at += static_cast<uint64_t>(count);
      } else {
        // An unreadable address is written as zeros up to the end of its page, so the file still
        // matches p_filesz. At 0x7000 this writes 0x1000 zeros, and at 0x7800 it writes 0x800.
        const uint64_t skip = pageUp(at + 1) - at;
        out.putZeros(skip);
        at += skip;
      }
    }
  });
  out.flush();
  return out.error();
}

// The helper process: everything happens here.
int dumpProcess(const qfCoreRequest& inRequest, pid_t inPid, pid_t inParentPid) {
  // The order matters. Threads are stopped before the mappings are read, so memory does not change
  // while the ranges are chosen and written. The ranges depend on the mappings and on the stopped
  // threads' registers.
  Dump dump;
  dump.request = &inRequest;
  dump.pid = inPid;
  dump.parentPid = inParentPid;
  if (!dump.arena.open(kArenaSize))
    return ENOMEM;
  // The tables come from the fresh arena in a fixed order.
  dump.mappings = dump.arena.take<Mapping>(kMaxMappings);
  dump.names = dump.arena.take<char>(kNamePoolSize);
  dump.ranges = dump.arena.take<Range>(kMaxRanges);
  dump.threads = dump.arena.take<Thread>(kMaxThreads);
  dump.io = dump.arena.take<char>(kIoBufferSize);
  dump.line = dump.arena.take<char>(kLineSize);
  if (dump.line == nullptr)
    return ENOMEM;

  int result = stopThreads(dump);
  if (result == 0) {
    applyCrashContext(dump);
    char path[64];
    procPath(path, inPid, "mem");
    dump.memFd = ::open(path, O_RDONLY | O_CLOEXEC);
    result = dump.memFd < 0 ? errno : readMappings(dump);
  }
  if (result == 0)
    result = chooseRanges(dump);
  if (result == 0) {
    // O_EXCL and O_NOFOLLOW ensure the dump never replaces an existing file or follows a symbolic
    // link at the path. The mode allows only the owner.
    const int fd =
        ::open(inRequest.path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      result = errno;
    } else {
      result = writeFile(dump, fd);
      // EINVAL from fsync means the file does not support synchronization, and that is not treated
      // as a failure.
      if (result == 0 && ::fsync(fd) != 0 && errno != EINVAL)
        result = errno;
      if (::close(fd) != 0 && result == 0)
        result = errno;
      // A partial dump is removed, so only complete files remain.
      if (result != 0)
        ::unlink(inRequest.path);
    }
  }
  // Runs on every path, releasing whatever threads were stopped.
  releaseThreads(dump);
  return result;
}

// The helper's first steps: fatal signals end it (its handlers are the caller's, which must
// not run here), a file size limit gives an error instead of a signal, and the alarm bounds
// it.
[[noreturn]] void helperMain(const qfCoreRequest& inRequest, pid_t inPid, pid_t inParentPid) {
  // The signal mask and handlers are inherited from the caller, possibly a signal handler. If they
  // were left in place, a fault here would run the caller's crash handling inside the helper.
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  constexpr int kDefaultSignals[] = {SIGSEGV, SIGBUS,  SIGFPE, SIGILL,
                                     SIGABRT, SIGTRAP, SIGSYS, SIGALRM};
  for (int signal : kDefaultSignals)
    ::sigaction(signal, &action, nullptr);
  action.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &action, nullptr);
  ::sigaction(SIGPIPE, &action, nullptr);
  sigset_t unblock;
  sigemptyset(&unblock);
  // SIGALRM may be blocked in the inherited mask. Unblocked, its default action ends the helper,
  // and qfWriteCore reports that as ETIMEDOUT.
  sigaddset(&unblock, SIGALRM);
  ::sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
  ::alarm(inRequest.timeLimitSeconds == 0 ? 1 : inRequest.timeLimitSeconds);
  // The exit status has 8 bits, so error numbers outside 1 to 255 become EIO.
  const int result = dumpProcess(inRequest, inPid, inParentPid);
  ::_exit(result > 0 && result < 256 ? result : (result == 0 ? 0 : EIO));
}

} // namespace

int qfWriteCore(const qfCoreRequest& inRequest) {
  // Returns 0 or an error number. The caller's errno is restored on every path after this check.
  if (inRequest.path == nullptr || inRequest.path[0] == '\0')
    return EINVAL;
  const int savedErrno = errno;
  const pid_t pid = ::getpid();
  const pid_t parentPid = ::getppid();
  // A plain clone, not fork(): fork() runs the atfork handlers and takes the allocator's
  // locks, which a crashed thread may hold. Exit signal 0 keeps the helper out of any other
  // thread's waitpid(-1).
  const long child = ::syscall(SYS_clone, 0, nullptr, nullptr, nullptr, nullptr);
  // The helper never returns from helperMain.
  if (child == 0)
    helperMain(inRequest, pid, parentPid);
  if (child < 0) {
    const int error = errno;
    errno = savedErrno;
    // A failed clone leaves errno 0 only in an unexpected case, which is reported as ECHILD.
    return error == 0 ? ECHILD : error;
  }
  // Where tracing is restricted to ancestors, allow the helper to trace us.
  ::prctl(PR_SET_PTRACER, static_cast<unsigned long>(child), 0, 0, 0);

  int status = 0;
  int result = 0;
  // The helper's own limit plus 5 s of grace. For a limit of 30 s, the helper is killed after 35
  // s.
  const int64_t deadline =
      monotonicMilliseconds() + (int64_t{inRequest.timeLimitSeconds} + 5) * 1000;
  for (;;) {
    // WNOHANG polling every 5 ms keeps the deadline checked. __WALL is needed for a child whose
    // exit signal is 0.
    const pid_t waited = ::waitpid(static_cast<pid_t>(child), &status, __WALL | WNOHANG);
    if (waited == static_cast<pid_t>(child)) {
      // A normal exit carries the helper's error number. Death by SIGALRM is its own time limit,
      // and any other signal gives EIO.
      if (WIFEXITED(status))
        result = WEXITSTATUS(status);
      else
        result = WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM ? ETIMEDOUT : EIO;
      break;
    }
    if (waited < 0 && errno != EINTR) {
      result = ECHILD;
      break;
    }
    if (monotonicMilliseconds() > deadline) {
      ::kill(static_cast<pid_t>(child), SIGKILL);
      // Reaps the killed helper, so no zombie remains.
      while (::waitpid(static_cast<pid_t>(child), &status, __WALL) < 0 && errno == EINTR) {
      }
      result = ETIMEDOUT;
      break;
    }
    sleepMilliseconds(5);
  }
  ::prctl(PR_SET_PTRACER, 0, 0, 0, 0);
  errno = savedErrno;
  return result;
}

#else

// Core files are written only on x86-64. Elsewhere every request gets ENOSYS.
int qfWriteCore(const qfCoreRequest& /*inRequest*/) {
  return ENOSYS;
}

#endif
