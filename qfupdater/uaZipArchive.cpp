/*
 * Parses a ZIP file from front to back into local entries, central directory entries and the end
 * record, then writes the local entries out below a target folder. open() checks the file with
 * fstat and runs scan(), which reads every record through a bounds-checked FileReader and throws
 * on anything it does not recognise. Only after a complete scan is the archive marked valid.
 * extractAll() vets every name and every central link flag first, then calls extractEntry() for
 * each local entry. That call reopens a reader on the shared FILE, copies or inflates the data
 * into a newly created file and checks its size and CRC-32, adding the bytes to itsWritten for
 * progress().
 */
#include "qfupdater/uaZipArchive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string_view>

#include <zlib.h>

#include "lattix/core/qfErrors.h"
#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/core/qfText.h"
#include "lattix/util/qfFdIO.h"
#include "lattix/util/qfStream.h"

namespace {

constexpr uint32_t kLocalHeader = 0x04034B50;
constexpr uint32_t kCentralHeader = 0x02014B50;
constexpr uint32_t kEndRecord = 0x06054B50;
constexpr uint32_t kDataDescriptor = 0x08074B50;
constexpr uint16_t kFlagDescriptor = 0x0008;
// Chunk size for both the compressed reads and the inflate output buffer, 64 KiB.
constexpr size_t kBlock = 1 << 16;

[[noreturn]] void malformed() {
  throw qfException(uaZipArchive::kErrMalformed);
}

// Little-endian: the bytes 0x50 0x4B give 0x4B50.
uint16_t le16(const uint8_t* inBytes) {
  return static_cast<uint16_t>(inBytes[0] | (inBytes[1] << 8));
}

uint32_t le32(const uint8_t* inBytes) {
  return static_cast<uint32_t>(inBytes[0]) | (static_cast<uint32_t>(inBytes[1]) << 8) |
         (static_cast<uint32_t>(inBytes[2]) << 16) | (static_cast<uint32_t>(inBytes[3]) << 24);
}

// Keeps its own position and checks every read and seek against the size that fstat reported, so a
// length field that points past the end of the file throws instead of returning short data.
class FileReader {
public:
  FileReader(std::FILE* inFile, uint64_t inSize) : itsFile(inFile), itsSize(inSize) {}

  uint64_t position() const { return itsPosition; }
  // Cannot underflow, because seek() and read() keep the position at or below the size.
  uint64_t left() const { return itsSize - itsPosition; }
  // Seeking to exactly the size is allowed (the end of the file); anything beyond it throws.
  void seek(uint64_t inPosition) {
    if (inPosition > itsSize || ::fseeko(itsFile, static_cast<off_t>(inPosition), SEEK_SET) != 0)
      malformed();
    itsPosition = inPosition;
  }
  // Exactly inCount bytes, or the archive is malformed.
  void read(void* outData, size_t inCount) {
    // The bound is tested first, so fread is never asked to read past the end.
    if (inCount > left() || std::fread(outData, 1, inCount, itsFile) != inCount)
      malformed();
    itsPosition += inCount;
  }
  std::string readText(size_t inCount) {
    std::string text(inCount, '\0');
    // Zero-length names and fields return an empty string without touching the file.
    if (inCount > 0)
      read(text.data(), inCount);
    return text;
  }

private:
  std::FILE* itsFile;
  uint64_t itsSize;
  uint64_t itsPosition = 0;
};

// Seconds since 1970 for a DOS date and time, read as local time.
time_t dosTime(uint16_t inDate, uint16_t inTime) {
  struct tm parts {};
  // Traced with 0x5A21: the day is 0x21 & 0x1F = 1, the month is (0x2D1 & 0x0F) - 1 = 0 (January)
  // and the year is 45 + 80 = 125 (2025).
  parts.tm_mday = inDate & 0x1F;
  parts.tm_mon = ((inDate >> 5) & 0x0F) - 1;
  parts.tm_year = ((inDate >> 9) & 0x7F) + 80;
  // Seconds are stored in two-second steps, so the field values 0..29 give 0..58.
  parts.tm_sec = (inTime & 0x1F) * 2;
  parts.tm_min = (inTime >> 5) & 0x3F;
  parts.tm_hour = (inTime >> 11) & 0x1F;
  // Lets mktime decide on daylight saving time; a failure returns -1, which the caller checks.
  parts.tm_isdst = -1;
  return std::mktime(&parts);
}

// ready is set only after inflateInit2 succeeds, so inflateEnd runs only on an initialised stream,
// including when malformed() throws partway through inflating.
struct InflateStream {
  z_stream stream{};
  bool ready = false;
  ~InflateStream() {
    if (ready)
      inflateEnd(&stream);
  }
};

} // namespace

bool uaZipArchive::CentralEntry::isSymbolicLink() const {
  constexpr uint16_t kHostUnix = 3;
  // The high byte of versionMadeBy is the host system, and the upper 16 bits of the external
  // attributes hold the Unix mode; for example, 0120777 << 16 masks to S_IFLNK.
  return (versionMadeBy >> 8) == kHostUnix && ((externalAttributes >> 16) & S_IFMT) == S_IFLNK;
}

uaZipArchive::~uaZipArchive() {
  if (itsFile)
    std::fclose(itsFile);
}

double uaZipArchive::progress() const {
  // An archive that declares no bytes reports 1.0 instead of dividing by zero.
  return itsTotalUncompressed == 0 ? 1.0 : static_cast<double>(itsWritten) / itsTotalUncompressed;
}

void uaZipArchive::open(const std::string& inPath) {
  // itsFile is stored before the checks, so the destructor closes it when fstat, the regular-file
  // test or scan() throws; itsValid then stays false.
  itsPath = inPath;
  itsFile = std::fopen(inPath.c_str(), "rbe");
  struct stat info {};
  // Only regular files are accepted, because every bounds check relies on st_size being the real
  // byte count.
  if (!itsFile || ::fstat(::fileno(itsFile), &info) != 0 || !S_ISREG(info.st_mode))
    malformed();
  itsFileSize = static_cast<uint64_t>(info.st_size);
  scan();
  itsValid = true;
}

// Walks the records in sequence rather than jumping through the end record's directory offset. A
// truncated file throws from read(), and an unknown signature reaches default.
void uaZipArchive::scan() {
  FileReader reader(itsFile, itsFileSize);
  for (;;) {
    uint8_t signature[4];
    reader.read(signature, 4);
    switch (le32(signature)) {
    case kLocalHeader: {
      uint8_t fixed[26];
      reader.read(fixed, sizeof(fixed));
      Entry entry;
      // The 4 signature bytes plus 26 fixed bytes put the header start 30 bytes back.
      entry.headerOffset = reader.position() - 30;
      entry.versionNeeded = le16(fixed);
      entry.flags = le16(fixed + 2);
      entry.method = le16(fixed + 4);
      entry.modTime = le16(fixed + 6);
      entry.modDate = le16(fixed + 8);
      entry.crc32 = le32(fixed + 10);
      entry.compressedSize = le32(fixed + 14);
      entry.uncompressedSize = le32(fixed + 18);
      const uint16_t nameLength = le16(fixed + 22);
      const uint16_t extraLength = le16(fixed + 24);
      entry.name = reader.readText(nameLength);
      // Extra fields: (id, length, data), each within the announced length.
      std::string extra = reader.readText(extraLength);
      // Checks only that each (id, length) pair fits. For example, a 6-byte extra whose first
      // length is 4 gives at = 8 > 6 and throws.
      for (size_t at = 0; at + 4 <= extra.size();) {
        const auto* bytes = reinterpret_cast<const uint8_t*>(extra.data() + at);
        at += 4 + le16(bytes + 2);
        if (at > extra.size())
          malformed();
      }
      entry.dataOffset = reader.position();
      // Checked before the seek, so dataOffset + compressedSize stays within the file.
      if (entry.compressedSize > reader.left())
        malformed();
      reader.seek(entry.dataOffset + entry.compressedSize);
      // The header sizes are then replaced with the descriptor's values; the descriptor is found
      // by sliding a four-byte window forward from the end of the header's claimed data.
      if (entry.flags & kFlagDescriptor) {
        // Sizes and CRC follow the data: find the descriptor's signature.
        uint8_t window[4] = {};
        size_t filled = 0;
        for (;;) {
          uint8_t byte;
          reader.read(&byte, 1);
          std::memmove(window, window + 1, 3);
          window[3] = byte;
          // filled >= 4 keeps the initial zero bytes of the window from taking part in a match.
          if (++filled >= 4 && le32(window) == kDataDescriptor)
            break;
        }
        uint8_t descriptor[12];
        reader.read(descriptor, sizeof(descriptor));
        entry.crc32 = le32(descriptor);
        entry.compressedSize = le32(descriptor + 4);
        entry.uncompressedSize = le32(descriptor + 8);
        // The descriptor's size is checked again, since the window search placed no bound on it.
        if (entry.dataOffset + entry.compressedSize > itsFileSize)
          malformed();
      }
      // The totals are summed in 64 bits, and the cap is tested after each entry, so an oversized
      // archive is refused during the scan, before any extraction.
      itsTotalUncompressed += entry.uncompressedSize;
      itsTotalCompressed += entry.compressedSize;
      if (itsTotalUncompressed > kMaxTotalSize)
        malformed();
      itsEntries.push_back(std::move(entry));
      break;
    }
    case kCentralHeader: {
      uint8_t fixed[42];
      reader.read(fixed, sizeof(fixed));
      // Only the fields needed for the link check and for callers are kept; the extra field and
      // comment are skipped with a seek, which throws if they run past the end.
      CentralEntry entry;
      entry.versionMadeBy = le16(fixed);
      entry.method = le16(fixed + 6);
      entry.crc32 = le32(fixed + 12);
      entry.compressedSize = le32(fixed + 16);
      entry.uncompressedSize = le32(fixed + 20);
      const uint16_t nameLength = le16(fixed + 24);
      const uint16_t extraLength = le16(fixed + 26);
      const uint16_t commentLength = le16(fixed + 28);
      entry.externalAttributes = le32(fixed + 34);
      entry.localHeaderOffset = le32(fixed + 38);
      entry.name = reader.readText(nameLength);
      reader.seek(reader.position() + extraLength + commentLength);
      itsCentralEntries.push_back(std::move(entry));
      break;
    }
    case kEndRecord: {
      uint8_t fixed[18];
      reader.read(fixed, sizeof(fixed));
      itsEnd.diskNumber = le16(fixed);
      itsEnd.directoryDisk = le16(fixed + 2);
      itsEnd.diskEntries = le16(fixed + 4);
      itsEnd.totalEntries = le16(fixed + 6);
      itsEnd.directorySize = le32(fixed + 8);
      itsEnd.directoryOffset = le32(fixed + 12);
      // The scan stops here, and no bytes after the end record's comment are examined.
      itsEnd.comment = reader.readText(le16(fixed + 16));
      return;
    }
    default:
      malformed();
    }
  }
}

bool uaZipArchive::isUnsafeName(const std::string& inName) {
  // An embedded NUL would cut the path short at the system call.
  if (inName.find('\0') != std::string::npos)
    return true;
  if (!inName.empty() && (inName.front() == '/' || inName.front() == '\\'))
    return true;
  // Catches drive prefixes such as "C:x" and "c:/a".
  if (inName.size() >= 2 && inName[1] == ':')
    return true;
  // Only a whole ".." component counts, so "..a" and "b.." pass.
  for (std::string_view part : qfSplitAtAny(inName, "/\\"))
    if (part == "..")
      return true;
  return false;
}

std::string uaZipArchive::safeRelativePath(const std::string& inName) {
  if (isUnsafeName(inName))
    return {};
  std::string result;
  // Rebuilds the path with '/' and drops empty and "." parts: "./a//b.txt" and "a\\b.txt" both
  // give "a/b.txt".
  for (std::string_view part : qfSplitAtAny(inName, "/\\")) {
    if (!part.empty() && part != ".") {
      if (!result.empty())
        result += '/';
      result += part;
    }
  }
  return result;
}

// Three passes: names, then links, then extraction. Extraction stops at the first failing entry,
// leaving the entries written before it in place, while entries with an unknown method are skipped
// and the loop continues.
bool uaZipArchive::extractAll(const std::string& inTarget) {
  qfInfoLog& log = qfInfoLog::get();
  if (!itsValid)
    return false;
  // Every name and kind is checked before anything is written.
  for (const Entry& entry : itsEntries) {
    if (isUnsafeName(entry.name)) {
      log.logFormat(0, "Refusing archive entry \"%s\": its path leaves the target folder.",
                    entry.name);
      return false;
    }
  }
  // Local headers carry no file attributes, so links are found in the central directory, and any
  // link there refuses the whole archive, whatever its name.
  for (const CentralEntry& central : itsCentralEntries) {
    if (central.isSymbolicLink()) {
      log.logFormat(0, "Refusing archive entry \"%s\": it is a symbolic link.", central.name);
      return false;
    }
  }
  for (const Entry& entry : itsEntries) {
    if (entry.method != 0 && entry.method != 8) {
      log.logFormat(0, "No decompression method found for compression type %i",
                    static_cast<int>(entry.method));
      continue;
    }
    if (!extractEntry(entry, inTarget))
      return false;
  }
  return true;
}

bool uaZipArchive::extractEntry(const Entry& inEntry, const std::string& inTarget) {
  qfInfoLog& log = qfInfoLog::get();
  const std::string relative = safeRelativePath(inEntry.name);
  // Reached only for names made of separators and "." parts, because unsafe names were refused
  // earlier.
  if (relative.empty())
    return true; // the archive's top folder itself ("./", "/")
  const std::filesystem::path target = std::filesystem::path(inTarget) / relative;
  // A folder entry: a name ending in a separator. (An empty stored entry without one is an
  // empty file.)
  if (inEntry.name.back() == '/' || inEntry.name.back() == '\\') {
    if (!qfStream::createDirectory(target.string())) {
      log.logFormat(0, "Unable to create the folder \"%s\".", target.string());
      return false;
    }
    return true;
  }
  // Parent folders are created here because their folder entry may be absent or may come later.
  if (!qfStream::createDirectory(target.parent_path().string())) {
    log.logFormat(0, "Unable to create the folder \"%s\".", target.parent_path().string());
    return false;
  }
  // O_EXCL fails if anything, a link included, still occupies the path, so the data always goes to
  // a new regular file; deleting first lets a repeated extraction over old output succeed.
  qfStream::deleteFile(target.string());
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH);
  if (fd < 0) {
    log.logFormat(0, "Unable to create the file \"%s\" (%u).", target.string(),
                  static_cast<unsigned>(errno));
    return false;
  }
  // Closes the descriptor on every exit, including the exceptions thrown from emit() and
  // malformed().
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  uLong crc = crc32(0, Z_NULL, 0);
  uint64_t produced = 0;
  bool writeFailed = false;
  // The declared size is checked before each write, so an entry that inflates past its header
  // throws before the excess reaches the disk. The CRC covers every byte, and after a failed write
  // the loops stop through writeFailed.
  auto emit = [&](const uint8_t* inData, size_t inCount) {
    if (produced + inCount > inEntry.uncompressedSize)
      throw qfException(kErrMalformed, "CRC check failed");
    produced += inCount;
    crc = crc32(crc, inData, static_cast<uInt>(inCount));
    if (!writeFailed)
      writeFailed = qfWriteAll(fd, inData, inCount) != 0;
  };

  // A fresh reader on the shared FILE; seek() repositions the stream itself.
  FileReader reader(itsFile, itsFileSize);
  reader.seek(inEntry.dataOffset);
  std::vector<uint8_t> input(kBlock);
  uint64_t remaining = inEntry.compressedSize;
  if (inEntry.method == 0) {
    // A stored entry's two sizes must agree, because its data is copied unchanged.
    if (inEntry.compressedSize != inEntry.uncompressedSize)
      malformed();
    while (remaining > 0 && !writeFailed) {
      const size_t count = static_cast<size_t>(std::min<uint64_t>(remaining, kBlock));
      reader.read(input.data(), count);
      emit(input.data(), count);
      remaining -= count;
    }
  } else {
    InflateStream inflater;
    // Negative window bits select raw deflate with no zlib header, the form in which ZIP stores
    // its data.
    if (inflateInit2(&inflater.stream, -MAX_WBITS) != Z_OK)
      throw qfException(qfErr_noMemory);
    inflater.ready = true;
    std::vector<uint8_t> output(kBlock);
    int status = Z_OK;
    while (status != Z_STREAM_END && !writeFailed) {
      // Input is refilled only when the previous chunk is used up; the output buffer is emptied
      // after every inflate call.
      if (inflater.stream.avail_in == 0) {
        if (remaining == 0)
          malformed(); // the data ended before the deflate stream did
        const size_t count = static_cast<size_t>(std::min<uint64_t>(remaining, kBlock));
        reader.read(input.data(), count);
        remaining -= count;
        inflater.stream.next_in = input.data();
        inflater.stream.avail_in = static_cast<uInt>(count);
      }
      inflater.stream.next_out = output.data();
      inflater.stream.avail_out = static_cast<uInt>(output.size());
      status = inflate(&inflater.stream, Z_NO_FLUSH);
      // Z_BUF_ERROR only means that no progress was possible; the next pass refills the input, and
      // if none is left the entry throws as truncated.
      if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR)
        malformed();
      emit(output.data(), output.size() - inflater.stream.avail_out);
    }
  }
  if (writeFailed) {
    log.logFormat(0, "Unable to write the file \"%s\".", target.string());
    return false;
  }
  // Covers short output (declared 100 bytes, inflated to 5) as well as a wrong checksum, and both
  // give the same message.
  if (produced != inEntry.uncompressedSize || static_cast<uint32_t>(crc) != inEntry.crc32)
    throw qfException(kErrMalformed, "CRC check failed");
  const time_t modified = dosTime(inEntry.modDate, inEntry.modTime);
  // When mktime fails, the file keeps its creation time; otherwise the access and modification
  // times are both set.
  if (modified != static_cast<time_t>(-1)) {
    struct timespec times[2] = {{modified, 0}, {modified, 0}};
    ::futimens(fd, times);
  }
  // Counts only completed entries, so progress() advances one file at a time.
  itsWritten += produced;
  return true;
}
