/*
 * Tests uaZipArchive against archives built in memory. buildZip writes each entry's local header
 * and data, then a central directory carrying Unix mode bits, then an end record, with fields that
 * allow wrong sizes, CRCs, methods and modes. Each test gets its own folder under the test temp
 * dir, named by pid and test name, holding archive.zip and the out folder used as the extraction
 * target. The cases cover normal extraction, malformed archives that must throw 1547 from open(),
 * data that fails the size or CRC check during extraction, names and kinds that must refuse the
 * archive with nothing written, and the static name helpers.
 */
#include "qfupdater/uaZipArchive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "lattix/core/qfException.h"
#include "tests/support/qfTestSupport.h"

namespace {

namespace fs = std::filesystem;

// A ZIP archive built byte by byte, so that each test can make exactly the fault it needs.
struct ZipEntry {
  std::string name;
  std::string data;
  uint16_t method = 0;       // 0 stored, 8 deflated, anything else written as stored bytes
  int64_t declaredSize = -1; // uncompressed size to announce; -1: the real one
  int64_t crc = -1;          // CRC-32 to announce; -1: the real one
  // A regular file with mode rw-r--r--; it is shifted into the upper half of the external
  // attributes.
  uint32_t unixMode = 0100644;
};

// Little-endian, low byte first, as the reader's le16 expects.
void put16(std::string& ioOut, uint16_t inValue) {
  ioOut += static_cast<char>(inValue & 0xFF);
  ioOut += static_cast<char>(inValue >> 8);
}
void put32(std::string& ioOut, uint32_t inValue) {
  put16(ioOut, static_cast<uint16_t>(inValue & 0xFFFF));
  put16(ioOut, static_cast<uint16_t>(inValue >> 16));
}

// Raw deflate (negative window bits) to match the reader's inflateInit2; deflateBound sizes the
// buffer so that one Z_FINISH call completes the stream.
std::string deflateRaw(const std::string& inData) {
  z_stream stream{};
  deflateInit2(&stream, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, inData.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(inData.data()));
  stream.avail_in = static_cast<uInt>(inData.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// inTrailer goes between the central directory and the end record, so a test can place an unknown
// record where the scanner must reject it.
std::string buildZip(const std::vector<ZipEntry>& inEntries, const std::string& inTrailer = "") {
  std::string out;
  std::string central;
  for (const ZipEntry& entry : inEntries) {
    const std::string stored = entry.method == 8 ? deflateRaw(entry.data) : entry.data;
    const uint32_t crc =
        entry.crc >= 0
            ? static_cast<uint32_t>(entry.crc)
            : static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(entry.data.data()),
                                          static_cast<uInt>(entry.data.size())));
    // The declared uncompressed size may differ from the real one, while the compressed size is
    // always the real length of the stored bytes.
    const uint32_t size = entry.declaredSize >= 0 ? static_cast<uint32_t>(entry.declaredSize)
                                                  : static_cast<uint32_t>(entry.data.size());
    const uint32_t offset = static_cast<uint32_t>(out.size());
    put32(out, 0x04034B50);
    put16(out, 20);
    // Flags are 0, so no data descriptor follows the data.
    put16(out, 0);
    put16(out, entry.method);
    put16(out, 0x6000); // 12:00
    put16(out, 0x5A21); // 2025-01-01
    put32(out, crc);
    put32(out, static_cast<uint32_t>(stored.size()));
    put32(out, size);
    put16(out, static_cast<uint16_t>(entry.name.size()));
    put16(out, 0);
    out += entry.name;
    out += stored;

    put32(central, 0x02014B50);
    put16(central, (3 << 8) | 20); // made on Unix
    put16(central, 20);
    put16(central, 0);
    put16(central, entry.method);
    put16(central, 0x6000);
    put16(central, 0x5A21);
    put32(central, crc);
    put32(central, static_cast<uint32_t>(stored.size()));
    put32(central, size);
    put16(central, static_cast<uint16_t>(entry.name.size()));
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    put16(central, 0);
    // The mode goes in the upper 16 bits, where isSymbolicLink() looks for it.
    put32(central, entry.unixMode << 16);
    put32(central, offset);
    central += entry.name;
  }
  const uint32_t directoryOffset = static_cast<uint32_t>(out.size());
  out += central;
  out += inTrailer;
  // With an empty comment the end record is 22 bytes, the length that the "no end record" case
  // cuts off.
  put32(out, 0x06054B50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<uint16_t>(inEntries.size()));
  put16(out, static_cast<uint16_t>(inEntries.size()));
  put32(out, static_cast<uint32_t>(central.size()));
  put32(out, directoryOffset);
  put16(out, 0);
  return out;
}

class ZipArchiveTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The pid and test name keep the folders of parallel or repeated runs apart.
    itsDir = fs::path(testing::TempDir()) /
             ("zip-" + std::to_string(::getpid()) + "-" +
              testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(itsDir);
    fs::create_directories(itsDir / "out");
  }
  void TearDown() override { fs::remove_all(itsDir); }

  std::string write(const std::string& inBytes) {
    const fs::path path = itsDir / "archive.zip";
    std::ofstream(path, std::ios::binary) << inBytes;
    return path.string();
  }
  std::string target() const { return (itsDir / "out").string(); }
  std::string read(const std::string& inRelative) {
    return qftest::readFile(itsDir / "out" / inRelative);
  }
  // Every path below the test folder, relative to it.
  std::vector<std::string> tree() {
    std::vector<std::string> paths;
    for (const auto& entry : fs::recursive_directory_iterator(itsDir))
      if (entry.path().filename() != "archive.zip")
        paths.push_back(fs::relative(entry.path(), itsDir).string());
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  fs::path itsDir;
};

TEST_F(ZipArchiveTest, ExtractsStoredDeflatedFoldersAndSkipsUnknownMethods) {
  // 200000 bytes inflate across several 64 KiB output blocks.
  const std::string big(200000, 'a');
  uaZipArchive archive;
  // A folder entry, an empty stored file and method 12, which must be skipped without failing the
  // extraction.
  archive.open(write(buildZip({{"top/", ""},
                               {"top/run.sh", "echo hi\n"},
                               {"top/deep/big.txt", big, 8},
                               {"top/empty.txt", ""},
                               {"top/skipped.bin", "xyz", 12}})));
  ASSERT_EQ(archive.entries().size(), 5u);
  EXPECT_EQ(archive.centralEntries().size(), 5u);
  EXPECT_EQ(archive.endRecord().totalEntries, 5);
  ASSERT_TRUE(archive.extractAll(target()));
  EXPECT_EQ(read("top/run.sh"), "echo hi\n");
  EXPECT_EQ(read("top/deep/big.txt"), big);
  EXPECT_TRUE(fs::is_regular_file(itsDir / "out/top/empty.txt"));
  EXPECT_FALSE(fs::exists(itsDir / "out/top/skipped.bin"));
  // The entry's time is the file's time.
  struct stat info {};
  ASSERT_EQ(::stat((itsDir / "out/top/run.sh").c_str(), &info), 0);
  struct tm parts {};
  localtime_r(&info.st_mtime, &parts);
  EXPECT_EQ(parts.tm_year + 1900, 2025);
  EXPECT_EQ(parts.tm_hour, 12);
}

TEST_F(ZipArchiveTest, MalformedArchivesThrow1547) {
  const std::string good = buildZip({{"a.txt", "hello"}});
  struct Case {
    const char* what;
    std::string bytes;
  };
  // The good archive is 113 bytes: a 30-byte header, the 5-byte name, 5 data bytes, a 51-byte
  // central entry and a 22-byte end record.
  const Case cases[] = {
      {"empty file", ""},
      {"garbage", "this is not an archive at all"},
      {"no end record", good.substr(0, good.size() - 22)},
      {"truncated data", good.substr(0, 33)},
      {"trailing garbage record", buildZip({{"a.txt", "hello"}}, "PK\x09\x09garbage")},
      {"size past the end",
       [&] {
         // The stored size 5 becomes 127, while only 78 bytes follow the header and name, so the
         // bound check in the scan throws.
         std::string bytes = good;
         bytes[18] = '\x7F'; // compressed size of the first entry
         return bytes;
       }()},
  };
  for (const Case& c : cases) {
    uaZipArchive archive;
    try {
      archive.open(write(c.bytes));
      ADD_FAILURE() << c.what << " was accepted";
    } catch (const qfException& e) {
      EXPECT_EQ(e.errorValue(), 1547) << c.what;
    }
  }
}

TEST_F(ZipArchiveTest, DataThatDoesNotMatchItsHeaderThrowsCrcCheckFailed) {
  struct Case {
    const char* what;
    ZipEntry entry;
  };
  // The fields in order are name, data, method, declared size and CRC.
  const Case cases[] = {
      {"wrong CRC", {"a.txt", "hello", 0, -1, 0x12345678}},
      {"deflated wrong CRC", {"a.txt", "hello hello hello", 8, -1, 1}},
      {"inflates past its size", {"a.txt", std::string(100000, 'z'), 8, 10}},
      {"inflates short of its size", {"a.txt", "short", 8, 100}},
  };
  for (const Case& c : cases) {
    uaZipArchive archive;
    archive.open(write(buildZip({c.entry})));
    try {
      archive.extractAll(target());
      ADD_FAILURE() << c.what << " was extracted";
    } catch (const qfException& e) {
      EXPECT_EQ(e.errorValue(), 1547) << c.what;
      EXPECT_EQ(e.errorMessage().getText(), "CRC check failed.") << c.what;
    }
  }
}

TEST_F(ZipArchiveTest, UnsafeEntriesRefuseTheWholeArchiveBeforeWriting) {
  struct Case {
    const char* what;
    ZipEntry entry;
  };
  // Each case follows the harmless "first.txt", so the refusal must come before any entry is
  // written.
  const Case cases[] = {
      {"climbs out", {"../escaped.txt", "x"}},
      {"climbs out deeper", {"a/../../escaped.txt", "x"}},
      {"backslash climb", {"a\\..\\..\\escaped.txt", "x"}},
      {"absolute", {"/tmp/escaped.txt", "x"}},
      {"drive prefix", {"C:escaped.txt", "x"}},
      {"symbolic link", {"link", "/etc", 0, -1, -1, 0120777}},
  };
  for (const Case& c : cases) {
    uaZipArchive archive;
    archive.open(write(buildZip({{"first.txt", "written?"}, c.entry})));
    EXPECT_FALSE(archive.extractAll(target())) << c.what;
    EXPECT_EQ(tree(), std::vector<std::string>{"out"}) << c.what;
  }
}

TEST_F(ZipArchiveTest, NameChecks) {
  struct Case {
    const char* name;
    bool unsafe;
    const char* relative;
  };
  const Case cases[] = {
      {"a/b.txt", false, "a/b.txt"},
      {"./a//b.txt", false, "a/b.txt"},
      {"a\\b.txt", false, "a/b.txt"},
      {"..a/b..", false, "..a/b.."},
      {"..", true, ""},
      {"a/..", true, ""},
      {"/a", true, ""},
      {"\\a", true, ""},
      {"c:/a", true, ""},
      {"./", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(uaZipArchive::isUnsafeName(c.name), c.unsafe) << c.name;
    EXPECT_EQ(uaZipArchive::safeRelativePath(c.name), c.relative) << c.name;
  }
}

} // namespace
