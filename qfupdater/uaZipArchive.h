// uaZipArchive: reads the ZIP archives that packages come in and extracts them.
//
// open() scans the file from its start record by record (all integers little-endian): local
// file headers with their data (a data descriptor after the data when flag bit 3 is set),
// central directory headers, and the end-of-central-directory record, which ends the scan.
// Anything else, or the end of the file before that record, is a malformed archive (1547).
//
// extractAll() writes the entries in local-header order below a target folder. It refuses the
// whole archive before writing anything when an entry name is absolute, has a drive prefix,
// climbs out with "..", or when an entry is a symbolic link; entries are written as new
// regular files, never through an existing link. Stored (0) and deflated (8) entries are
// extracted; other methods are skipped with a log line. Each entry's output is bounded by its
// declared size and checked against its CRC-32 (1547 "CRC check failed").
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

class uaZipArchive {
public:
  static constexpr int32_t kErrMalformed = 1547;
  // Archives whose entries declare more than this in all are refused as malformed.
  static constexpr uint64_t kMaxTotalSize = 4ull << 30;

  struct Entry {
    uint16_t versionNeeded = 0;
    uint16_t flags = 0;
    uint16_t method = 0;
    uint16_t modTime = 0;
    uint16_t modDate = 0;
    uint32_t crc32 = 0;
    uint32_t compressedSize = 0;
    uint32_t uncompressedSize = 0;
    std::string name;
    uint64_t headerOffset = 0;
    uint64_t dataOffset = 0;
  };
  struct CentralEntry {
    uint16_t versionMadeBy = 0;
    uint16_t method = 0;
    uint32_t crc32 = 0;
    uint32_t compressedSize = 0;
    uint32_t uncompressedSize = 0;
    uint32_t externalAttributes = 0;
    uint32_t localHeaderOffset = 0;
    std::string name;
    // A symbolic link recorded by a Unix archiver.
    bool isSymbolicLink() const;
  };
  struct EndRecord {
    uint16_t diskNumber = 0;
    uint16_t directoryDisk = 0;
    uint16_t diskEntries = 0;
    uint16_t totalEntries = 0;
    uint32_t directorySize = 0;
    uint32_t directoryOffset = 0;
    std::string comment;
  };

  uaZipArchive() = default;
  uaZipArchive(const uaZipArchive&) = delete;
  uaZipArchive& operator=(const uaZipArchive&) = delete;
  ~uaZipArchive();

  // Reads the archive's records; throws qfException 1547 when it is malformed.
  void open(const std::string& inPath);
  // Extracts every entry below inTarget (which must exist). False when an entry name or kind
  // is refused or a file cannot be written (logged); throws qfException 1547 for malformed
  // data or a CRC mismatch.
  bool extractAll(const std::string& inTarget);

  const std::vector<Entry>& entries() const { return itsEntries; }
  const std::vector<CentralEntry>& centralEntries() const { return itsCentralEntries; }
  const EndRecord& endRecord() const { return itsEnd; }
  bool isValid() const { return itsValid; }
  uint64_t totalUncompressed() const { return itsTotalUncompressed; }
  // Bytes written so far / total.
  double progress() const;

  // True when the name is absolute, has a drive prefix, contains a ".." component or a NUL
  // ('\\' counts as a separator).
  static bool isUnsafeName(const std::string& inName);
  // The entry's path relative to the target folder without empty and "." components; empty
  // for an unsafe name or one that names the target folder itself.
  static std::string safeRelativePath(const std::string& inName);

private:
  void scan();
  bool extractEntry(const Entry& inEntry, const std::string& inTarget);

  std::string itsPath;
  std::FILE* itsFile = nullptr;
  uint64_t itsFileSize = 0;
  std::vector<Entry> itsEntries;
  std::vector<CentralEntry> itsCentralEntries;
  EndRecord itsEnd;
  uint64_t itsTotalUncompressed = 0;
  uint64_t itsTotalCompressed = 0;
  uint64_t itsWritten = 0;
  bool itsValid = false;
};
