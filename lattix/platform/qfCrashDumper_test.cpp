#include "lattix/platform/qfCrashDumper.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/qfTestSupport.h"

namespace {

namespace fs = std::filesystem;

fs::path makeTempDir(const std::string& inName) {
  const fs::path dir =
      fs::path(testing::TempDir()) / ("dumper-" + std::to_string(::getpid()) + "-" + inName);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

using qftest::readFile;

// An anonymous private mapping of inPages pages, each page starting with its own marker text
// ("<tag> page <n>"), so that a test can tell which pages a dump holds.
class MarkedMemory {
public:
  MarkedMemory(const std::string& inTag, size_t inPages) : itsTag(inTag), itsPages(inPages) {
    itsSize = inPages * 4096;
    void* memory =
        ::mmap(nullptr, itsSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    itsMemory = static_cast<char*>(memory);
    // Written in place: a copy of a marker left on the stack would be dumped with it.
    for (size_t i = 0; i < inPages; ++i)
      std::snprintf(itsMemory + i * 4096, 64, "<%s page %zu>", itsTag.c_str(), i);
  }
  ~MarkedMemory() { ::munmap(itsMemory, itsSize); }
  std::string marker(size_t inPage) const {
    return "<" + itsTag + " page " + std::to_string(inPage) + ">";
  }
  char* data() { return itsMemory; }
  size_t size() const { return itsSize; }

private:
  std::string itsTag;
  size_t itsPages;
  size_t itsSize;
  char* itsMemory;
};

TEST(qfDumperTest, TheBaseClassWritesNothing) {
  class Plain : public qfDumper {};
  Plain dumper;
  EXPECT_FALSE(dumper.isConfigured());
  dumper.configure();
  EXPECT_TRUE(dumper.isConfigured());
  EXPECT_FALSE(dumper.writeDump());
  EXPECT_FALSE(dumper.writeDumpIfEnabled()); // no current process
  std::string path = "unchanged";
  EXPECT_FALSE(dumper.lastDump(path));
  EXPECT_EQ(path, "");
}

TEST(qfCrashDumperTest, LevelsChooseTheKindOfDump) {
  const struct {
    uint32_t level;
    qfCoreKind kind;
  } cases[] = {{0, core_normal}, {1, core_privateMemory}, {2, core_fullMemory},
               {3, core_normal}, {7, core_normal},        {0xFFFFFFFF, core_normal}};
  for (const auto& c : cases)
    EXPECT_EQ(qfCrashDumper::kindForLevel(c.level), c.kind) << c.level;
}

TEST(qfCrashDumperTest, OnDemandDumpIsAnElfCoreInTheDumpDirectory) {
  const fs::path dir = makeTempDir("ondemand");
  qfCrashDumper& dumper = qfCrashDumper::instance();
  dumper.configure(qfCrashDumper::Settings{false, dir.string(), 2});
  EXPECT_TRUE(dumper.isConfigured());
  EXPECT_FALSE(dumper.dumpsOnCrash());
  EXPECT_EQ(dumper.crashKind(), core_fullMemory);
  EXPECT_EQ(dumper.dumpDirectory(), dir.string());

  ASSERT_TRUE(dumper.writeDump()); // allowed while dumps on crashes are off
  std::string path;
  ASSERT_TRUE(dumper.lastDump(path));
  EXPECT_EQ(fs::path(path).parent_path(), dir);
  EXPECT_EQ(fs::path(path).extension(), ".dmp");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string core = readFile(path);
  ASSERT_GE(core.size(), sizeof(Elf64_Ehdr));
  Elf64_Ehdr header;
  std::memcpy(&header, core.data(), sizeof(header));
  EXPECT_EQ(std::memcmp(header.e_ident, ELFMAG, SELFMAG), 0);
  EXPECT_EQ(header.e_type, ET_CORE);

  // A second dump gets a name of its own.
  ASSERT_TRUE(dumper.writeDump());
  std::string second;
  ASSERT_TRUE(dumper.lastDump(second));
  EXPECT_NE(second, path);

  // A directory that went away: the dump fails and the last one is still the last one.
  fs::remove_all(dir);
  EXPECT_FALSE(dumper.writeDump());
  ASSERT_TRUE(dumper.lastDump(path));
  EXPECT_EQ(path, second);
}

TEST(qfCoreWriterTest, EachKindHoldsItsMemoryAndNeverWhatMustNotBeDumped) {
  const fs::path dir = makeTempDir("kinds");
  // Far from any pointer on a stack: only the private and full kinds take these pages.
  MarkedMemory heap("heap", 64);
  // Marked "do not dump": no kind may read it.
  MarkedMemory secret("secret", 2);
  ASSERT_EQ(::madvise(secret.data(), secret.size(), MADV_DONTDUMP), 0);

  struct Case {
    qfCoreKind kind;
    bool withHeap;
  };
  std::vector<Case> cases{{core_normal, false}};
#if !defined(__SANITIZE_ADDRESS__)
  // The sanitizer's own memory makes these two dumps hundreds of megabytes.
  cases.push_back({core_privateMemory, true});
  cases.push_back({core_fullMemory, true});
#endif
  for (const Case& c : cases) {
    qfCoreRequest request;
    const std::string path = (dir / ("kind-" + std::to_string(c.kind) + ".dmp")).string();
    request.path = path.c_str();
    request.kind = c.kind;
    ASSERT_EQ(qfWriteCore(request), 0) << c.kind;
  }
  // The markers are spelled out only now: a copy made earlier could be in the dumps.
  for (const Case& c : cases) {
    const fs::path path = dir / ("kind-" + std::to_string(c.kind) + ".dmp");
    const std::string core = readFile(path);
    fs::remove(path);
    EXPECT_EQ(core.find(heap.marker(40)) != std::string::npos, c.withHeap) << c.kind;
    EXPECT_EQ(core.find(secret.marker(1)), std::string::npos) << c.kind;
  }
  fs::remove_all(dir);
}

TEST(qfCoreWriterTest, RefusesToOverwriteOrToWriteWithoutAPath) {
  const fs::path dir = makeTempDir("exists");
  const fs::path path = dir / "taken.dmp";
  std::ofstream(path) << "keep me";
  qfCoreRequest request;
  request.path = path.c_str();
  EXPECT_EQ(qfWriteCore(request), EEXIST);
  EXPECT_EQ(readFile(path), "keep me");

  request.path = nullptr;
  EXPECT_EQ(qfWriteCore(request), EINVAL);
  const std::string missing = (dir / "missing" / "x.dmp").string();
  request.path = missing.c_str();
  EXPECT_EQ(qfWriteCore(request), ENOENT);
  fs::remove_all(dir);
}

} // namespace
