/*
 * Checks the update store against real files in two folders per test, one serving as the store's
 * temporary folder and one standing for everything outside it. Covers the saved XML format and the
 * status mapping, load's handling of damaged files and of a symbolic link at the store name,
 * save's replacement of the file, lookup and setStatus, the deletion rules of put, the path check
 * on its own, use from several threads, signatures in either case, and the move from a former
 * store location. makeRecord supplies the fixed fields, so each case sets only what it varies.
 */
#include "qfupdater/uaUpdateStore.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/qfTestSupport.h"

namespace fs = std::filesystem;

namespace {

// mkdtemp fills in the X characters inside the string. On failure the test is marked failed but
// still gets the unfilled template back.
fs::path makeTempDir(const char* inTag) {
  std::string theTemplate = (fs::temp_directory_path() / (std::string(inTag) + "XXXXXX")).string();
  if (!::mkdtemp(theTemplate.data()))
    ADD_FAILURE() << "mkdtemp failed";
  return theTemplate;
}

void writeFile(const fs::path& inPath, const std::string& inText) {
  std::ofstream theFile(inPath, std::ios::binary | std::ios::trunc);
  theFile << inText;
}

using qftest::readFile;

// Every record gets type 1 and size 10; only the signature, file name and status vary between
// cases.
uaUpdateRecord makeRecord(std::string inSignature, std::string inName, int inStatus = us_none) {
  uaUpdateRecord theRecord;
  theRecord.updateType = 1;
  theRecord.originalFileName = std::move(inName);
  theRecord.signature = std::move(inSignature);
  theRecord.fileSize = 10;
  theRecord.updateStatus = inStatus;
  return theRecord;
}

// Each test gets its own temporary folder for the store and a second folder standing for
// everything outside it.
class uaUpdateStoreTest : public testing::Test {
protected:
  void TearDown() override {
    std::error_code theError;
    fs::remove_all(itsFolder, theError);
    fs::remove_all(itsOutside, theError);
  }

  // Both folders are made when the fixture is constructed, so every test, and every instance of
  // it, starts with empty folders.
  fs::path itsFolder = makeTempDir("uaStore");
  fs::path itsOutside = makeTempDir("uaOutside");
};

TEST_F(uaUpdateStoreTest, SaveWritesTheFormatAndLoadRestoresStatuses) {
  // saved is the status put into the store and loaded the status it must have after save and load:
  // 1 becomes 0, 3 becomes 4, and 0, 2 and 4 are unchanged.
  struct {
    int saved;
    int loaded;
  } const kCases[] = {{us_none, us_none},
                      {us_uploading, us_none},
                      {us_uploaded, us_uploaded},
                      {us_installing, us_interrupted},
                      {us_interrupted, us_interrupted}};
  {
    uaUpdateStore theStore(itsFolder);
    for (const auto& theCase : kCases) {
      uaUpdateRecord theRecord = makeRecord("S" + std::to_string(theCase.saved), "pkg.zip");
      // Each case gets its own file name as well as its own signature; sharing "pkg.zip" would
      // make each put evict the records before it.
      theRecord.originalFileName += std::to_string(theCase.saved);
      theRecord.updateStatus = theCase.saved;
      theStore.put(theRecord);
    }
    // This record tests the round trip: XML special characters, a newline, a tab, UTF-8 bytes, the
    // largest uint32 size and a negative type must all load back equal, field by field.
    uaUpdateRecord theOdd = makeRecord("A0", "q\"<&>'\n\t x\xC3\xA9.deb", us_uploaded);
    theOdd.additionalArgs = "--opt=\"1 2\"";
    theOdd.fileSize = 4294967295u;
    theOdd.updateType = -3;
    // The paths lie inside the folder, but no files are created there; the paths only need to
    // survive the round trip.
    theOdd.tmpFileName = (itsFolder / "q.deb").string();
    theOdd.tmpDirName = (itsFolder / "q").string();
    theStore.put(theOdd);
    theStore.save();

    std::string theText = readFile(theStore.filePath());
    // rfind with position 0 equals 0 only when the text starts with the declaration.
    EXPECT_EQ(theText.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>", 0), 0u) << theText;
    EXPECT_NE(theText.find("<updates>"), std::string::npos) << theText;
    // The record saved while installing appears with status 4, and its empty optional attributes
    // are still written out.
    EXPECT_NE(theText.find("<update updateType=\"1\" originalFileName=\"pkg.zip3\" "
                           "additionalArgs=\"\" signature=\"S3\" fileSize=\"10\" "
                           "updateStatus=\"4\" tmpFileName=\"\" tmpDirName=\"\""),
              std::string::npos)
        << theText;
    // Store order is the byte order of the signatures.
    EXPECT_LT(theText.find("\"A0\""), theText.find("\"S0\"")) << theText;

    uaUpdateStore theNext(itsFolder);
    theNext.load();
    EXPECT_FALSE(fs::exists(theNext.filePath()));
    // Six records: one for each of the five status cases, plus the odd one.
    EXPECT_EQ(theNext.size(), 6u);
    for (const auto& theCase : kCases) {
      uaUpdateRecord theLoaded;
      ASSERT_TRUE(theNext.lookup("S" + std::to_string(theCase.saved), theLoaded));
      EXPECT_EQ(theLoaded.updateStatus, theCase.loaded) << "saved as " << theCase.saved;
    }
    uaUpdateRecord theLoaded;
    ASSERT_TRUE(theNext.lookup("A0", theLoaded));
    EXPECT_EQ(theLoaded, theOdd);
  }
}

TEST_F(uaUpdateStoreTest, LoadSkipsBadRecordsAndAlwaysDeletesTheFile) {
  // kGood has no signature attribute, so each case appends its own or leaves it out on purpose.
  const std::string kGood = "updateType=\"1\" originalFileName=\"a\" fileSize=\"5\" "
                            "updateStatus=\"2\" ";
  struct {
    const char* name;
    std::string text;
    // The signatures expected after load, each with the status given next.
    std::vector<std::string> loaded; // signatures; each loaded with status below
    int status;
  } const kCases[] = {
      {"complete", "<updates><update " + kGood + "signature=\"X\"/></updates>", {"X"}, 2},
      {"no signature",
       "<updates><update " + kGood + "/><update " + kGood + "signature=\"Y\"/></updates>",
       {"Y"},
       2},
      {"empty signature", "<updates><update " + kGood + "signature=\"\"/></updates>", {}, 0},
      {"no updateType",
       "<updates><update originalFileName=\"a\" fileSize=\"5\" updateStatus=\"2\" "
       "signature=\"X\"/></updates>",
       {},
       0},
      {"no originalFileName",
       "<updates><update updateType=\"1\" fileSize=\"5\" updateStatus=\"2\" "
       "signature=\"X\"/></updates>",
       {},
       0},
      {"no fileSize",
       "<updates><update updateType=\"1\" originalFileName=\"a\" updateStatus=\"2\" "
       "signature=\"X\"/></updates>",
       {},
       0},
      {"no updateStatus",
       "<updates><update updateType=\"1\" originalFileName=\"a\" fileSize=\"5\" "
       "signature=\"X\"/></updates>",
       {},
       0},
      {"huge fileSize",
       "<updates><update updateType=\"1\" originalFileName=\"a\" fileSize=\"4294967296\" "
       "updateStatus=\"2\" signature=\"X\"/></updates>",
       {},
       0},
      {"negative fileSize",
       "<updates><update updateType=\"1\" originalFileName=\"a\" fileSize=\"-1\" "
       "updateStatus=\"2\" signature=\"X\"/></updates>",
       {},
       0},
      {"huge updateType",
       "<updates><update updateType=\"99999999999999999999\" originalFileName=\"a\" "
       "fileSize=\"5\" updateStatus=\"2\" signature=\"X\"/></updates>",
       {},
       0},
      {"text status",
       "<updates><update updateType=\"1\" originalFileName=\"a\" fileSize=\"5\" "
       "updateStatus=\"two\" signature=\"X\"/></updates>",
       {},
       0},
      {"unknown status",
       "<updates><update updateType=\"1\" originalFileName=\"a\" fileSize=\"5\" "
       "updateStatus=\"77\" signature=\"X\"/></updates>",
       {"X"},
       0},
      {"status 3",
       "<updates><update updateType=\"1\" originalFileName=\"a\" fileSize=\"5\" "
       "updateStatus=\"3\" signature=\"X\"/></updates>",
       {"X"},
       0},
      {"later duplicate wins",
       "<updates><update " + kGood +
           "signature=\"X\"/><update updateType=\"1\" "
           "originalFileName=\"b\" fileSize=\"5\" updateStatus=\"4\" signature=\"X\"/></updates>",
       {"X"},
       4},
      {"wrong root", "<other><update " + kGood + "signature=\"X\"/></other>", {}, 0},
      {"not XML", "<updates><update " + kGood + "signature=\"X\"", {}, 0},
      {"empty file", "", {}, 0},
      {"binary", std::string("\0\xff\xfe<\x01", 5), {}, 0},
  };
  for (const auto& theCase : kCases) {
    SCOPED_TRACE(theCase.name);
    uaUpdateStore theStore(itsFolder);
    // Writing the case text at the store path stands in for a file left by an earlier run.
    writeFile(theStore.filePath(), theCase.text);
    theStore.load();
    EXPECT_FALSE(fs::exists(theStore.filePath()));
    EXPECT_EQ(theStore.size(), theCase.loaded.size());
    for (const std::string& theSignature : theCase.loaded) {
      uaUpdateRecord theRecord;
      EXPECT_TRUE(theStore.lookup(theSignature, theRecord));
      EXPECT_EQ(theRecord.updateStatus, theCase.status);
    }
  }
}

TEST_F(uaUpdateStoreTest, LoadReadsNoStoreFileThroughASymbolicLinkAndDeletesNothingElse) {
  fs::path theTarget = itsOutside / "planted.xml";
  writeFile(theTarget, "<updates><update updateType=\"1\" originalFileName=\"a\" fileSize=\"5\" "
                       "updateStatus=\"2\" signature=\"X\" tmpFileName=\"" +
                           theTarget.string() + "\"/></updates>");
  uaUpdateStore theStore(itsFolder);
  // The store name is a link to a file outside the folder. load must refuse to read through it and
  // remove the link, and the target, which lists itself as a package file, must remain.
  fs::create_symlink(theTarget, theStore.filePath());
  theStore.load();
  EXPECT_EQ(theStore.size(), 0u);
  // symlink_status looks at the link itself, so this checks that the link is gone and not merely
  // that its target exists.
  EXPECT_FALSE(fs::exists(fs::symlink_status(theStore.filePath())));
  EXPECT_TRUE(fs::exists(theTarget));

  // The same file read directly loads, and its paths are not touched by loading.
  uaUpdateStore theDirect(itsOutside);
  // The same content read from a regular file does load, which shows the refusal above came from
  // the link. Loading alone never deletes a record's package file.
  fs::copy_file(theTarget, theDirect.filePath());
  theDirect.load();
  EXPECT_EQ(theDirect.size(), 1u);
  EXPECT_TRUE(fs::exists(theTarget));
}

TEST_F(uaUpdateStoreTest, SaveReplacesAnOldFileAndLeavesNoneForAnEmptyStore) {
  uaUpdateStore theStore(itsFolder);
  // A stale file with an empty store: save must delete it rather than write an empty document.
  writeFile(theStore.filePath(), "stale");
  theStore.save();
  EXPECT_FALSE(fs::exists(theStore.filePath()));

  // A symbolic link planted under the store's name is replaced, its target left alone.
  fs::path theTarget = itsOutside / "victim";
  writeFile(theTarget, "keep");
  // A link planted under the store name: the rename in save replaces the link, and the target's
  // content stays "keep".
  fs::create_symlink(theTarget, theStore.filePath());
  theStore.put(makeRecord("X", "a", us_uploaded));
  theStore.save();
  EXPECT_EQ(readFile(theTarget), "keep");
  EXPECT_FALSE(fs::is_symlink(theStore.filePath()));
  EXPECT_NE(readFile(theStore.filePath()).find("signature=\"X\""), std::string::npos);

  // A folder that cannot be written to: the failure is dropped.
  uaUpdateStore theLost(itsFolder / "missing");
  theLost.put(makeRecord("X", "a", us_uploaded));
  theLost.save();
  EXPECT_FALSE(fs::exists(theLost.filePath()));
}

TEST_F(uaUpdateStoreTest, LookupAndSetStatus) {
  uaUpdateStore theStore(itsFolder);
  uaUpdateRecord theRecord = makeRecord("X", "a", us_uploaded);
  // lookup must reset the record on a miss, including this leftover tmpFileName.
  theRecord.tmpFileName = "left over";
  EXPECT_FALSE(theStore.lookup("X", theRecord));
  EXPECT_EQ(theRecord, uaUpdateRecord());

  theStore.setStatus("X", us_installing); // unknown: ignored
  EXPECT_EQ(theStore.size(), 0u);
  // A record with an empty signature has no key and is not stored.
  theStore.put(makeRecord("", "a")); // no key: not stored
  EXPECT_EQ(theStore.size(), 0u);

  theStore.put(makeRecord("X", "a", us_uploading));
  theStore.setStatus("X", us_uploaded);
  ASSERT_TRUE(theStore.lookup("X", theRecord));
  EXPECT_EQ(theRecord.updateStatus, us_uploaded);
}

TEST_F(uaUpdateStoreTest, PutReplacesRecordsOfTheSameFileAndDeletesOnlyInsideTheFolder) {
  // "linked" must survive every case. "escape" is a link inside the folder that leads to the
  // outside folder.
  fs::create_directory(itsFolder / "linked");
  fs::create_directory_symlink(itsOutside, itsFolder / "escape");
  struct {
    const char* name;
    std::string file; // old record's tmpFileName, created as a file unless empty
    std::string dir;  // old record's tmpDirName, created as a folder with content
    bool deleted;     // whether they are gone afterwards
  } const kCases[] = {
      {"inside", (itsFolder / "pkg.zip").string(), (itsFolder / "pkgdir").string(), true},
      {"outside", (itsOutside / "pkg.zip").string(), (itsOutside / "pkgdir").string(), false},
      {"climbing", (itsFolder / ".." / itsOutside.filename() / "c.zip").string(),
       (itsFolder / ".." / itsOutside.filename() / "cdir").string(), false},
      {"through a link", (itsFolder / "escape" / "l.zip").string(),
       (itsFolder / "escape" / "ldir").string(), false},
      {"relative", "", "", false},
  };
  for (const auto& theCase : kCases) {
    SCOPED_TRACE(theCase.name);
    uaUpdateStore theStore(itsFolder);
    uaUpdateRecord theOld = makeRecord("OLD", "pkg.zip", us_uploaded);
    theOld.tmpFileName = theCase.file;
    theOld.tmpDirName = theCase.dir;
    if (!theCase.file.empty()) {
      writeFile(theCase.file, "x");
      fs::create_directories(fs::path(theCase.dir) / "sub");
      writeFile(fs::path(theCase.dir) / "sub" / "f", "x");
    } else {
      theOld.tmpFileName = "pkg.zip"; // relative to whatever the current directory is
      theOld.tmpDirName = ".";
    }
    // Putting OLD, then OTHER, then OLD again must delete nothing: the second OLD has the same key
    // and is overwritten in place.
    theStore.put(theOld);
    theStore.put(makeRecord("OTHER", "other.zip", us_uploaded));
    // Same signature again: replaced in place, nothing deleted.
    theStore.put(theOld);
    ASSERT_EQ(theStore.size(), 2u);
    if (!theCase.file.empty()) {
      EXPECT_TRUE(fs::exists(theCase.file));
    }

    // NEW shares OLD's file name, so OLD is evicted together with its files when they lie inside;
    // OTHER has a different name and stays.
    theStore.put(makeRecord("NEW", "pkg.zip", us_uploading));
    uaUpdateRecord theRecord;
    EXPECT_FALSE(theStore.lookup("OLD", theRecord));
    EXPECT_TRUE(theStore.lookup("OTHER", theRecord));
    EXPECT_TRUE(theStore.lookup("NEW", theRecord));
    if (!theCase.file.empty()) {
      EXPECT_EQ(fs::exists(theCase.file), !theCase.deleted);
      EXPECT_EQ(fs::exists(theCase.dir), !theCase.deleted);
    }
  }
  // Even in the "relative" case with ".", neither the folder nor its subfolder is removed.
  EXPECT_TRUE(fs::is_directory(itsFolder));
  EXPECT_TRUE(fs::is_directory(itsFolder / "linked"));
}

TEST_F(uaUpdateStoreTest, PutNeverDeletesTheFolderItselfOrTheNewRecordsFile) {
  fs::path theShared = itsFolder / "shared.zip";
  writeFile(theShared, "x");
  uaUpdateStore theStore(itsFolder);
  uaUpdateRecord theOld = makeRecord("OLD", "pkg.zip");
  theOld.tmpFileName = theShared.string();
  // The trailing slash gives an empty last component, so the folder itself is refused. The shared
  // file is kept because the new record names it too.
  theOld.tmpDirName = itsFolder.string() + "/";
  theStore.put(theOld);
  uaUpdateRecord theNew = makeRecord("NEW", "pkg.zip");
  theNew.tmpFileName = theShared.string();
  theStore.put(theNew);
  EXPECT_EQ(theStore.size(), 1u);
  EXPECT_TRUE(fs::exists(theShared));
  EXPECT_TRUE(fs::is_directory(itsFolder));
}

// The check works on paths alone: weakly_canonical also accepts paths that do not exist.
// "/srv/tmp/d/../a" normalizes to "/srv/tmp/a" and counts as inside.
TEST(uaUpdateStorePathTest, PathInsideFolder) {
  struct {
    const char* path;
    bool inside;
  } const kCases[] = {
      {"/srv/tmp/a.zip", true}, {"/srv/tmp/d/e/f", true},
      {"/srv/tmp", false},      {"/srv/tmp/", false},
      {"/srv/tmp/.", false},    {"/srv/tmp/..", false},
      {"/srv/tmpx/a", false},   {"/srv/tmp/../etc/x", false},
      {"a.zip", false},         {"", false},
      {"/etc/passwd", false},   {"/srv/tmp/d/../a", true},
  };
  for (const auto& theCase : kCases)
    EXPECT_EQ(!uaUpdateStoreDetail::pathInsideFolder(theCase.path, "/srv/tmp").empty(),
              theCase.inside)
        << theCase.path;
}

// 4 threads put 200 records each, with a signature and file name unique to each record, so no put
// evicts another and all 800 must remain.
TEST_F(uaUpdateStoreTest, ConcurrentAccessKeepsEveryRecord) {
  uaUpdateStore theStore(itsFolder);
  constexpr int kThreads = 4;
  constexpr int kRecords = 200;
  std::vector<std::thread> theThreads;
  for (int theThread = 0; theThread < kThreads; ++theThread)
    theThreads.emplace_back([&, theThread] {
      for (int i = 0; i < kRecords; ++i) {
        std::string theKey = std::to_string(theThread) + "-" + std::to_string(i);
        theStore.put(makeRecord(theKey, theKey, us_uploading));
        theStore.setStatus(theKey, us_uploaded);
        uaUpdateRecord theRecord;
        EXPECT_TRUE(theStore.lookup(theKey, theRecord));
        EXPECT_EQ(theRecord.updateStatus, us_uploaded);
      }
    });
  for (std::thread& theThread : theThreads)
    theThread.join();
  EXPECT_EQ(theStore.size(), static_cast<size_t>(kThreads * kRecords));
}

} // namespace

namespace {

TEST_F(uaUpdateStoreTest, OneSignatureIsOneRecordInEitherCase) {
  uaUpdateStore theStore(itsFolder);
  // Both puts use the same key after upper-casing, so the second replaces the first instead of
  // adding a record.
  theStore.put(makeRecord("abcdef01", "a.zip", us_uploaded));
  theStore.put(makeRecord("ABCDEF01", "a.zip", us_uploaded));
  EXPECT_EQ(theStore.size(), 1u);
  theStore.setStatus("AbCdEf01", us_installing);
  uaUpdateRecord theRecord;
  ASSERT_TRUE(theStore.lookup("abcdef01", theRecord));
  EXPECT_EQ(theRecord.signature, "ABCDEF01");
  EXPECT_EQ(theRecord.updateStatus, us_installing);
}

TEST_F(uaUpdateStoreTest, AStoreFileInItsFormerPlaceIsReadOnceAndRemoved) {
  // The former file sits at the folder root and the current one in a subfolder.
  const fs::path theFormer = itsFolder / uaUpdateStore::kFileName;
  fs::create_directory(itsFolder / "store");
  const fs::path theCurrent = itsFolder / "store" / uaUpdateStore::kFileName;
  {
    // This store has no explicit file path, so it saves AA and BB (status 2) to the former
    // location; the next one saves BB (status 4) and CC to the current location.
    uaUpdateStore theOld(itsFolder);
    theOld.put(makeRecord("AA", "old.zip", us_uploaded));
    theOld.put(makeRecord("BB", "both.zip", us_uploaded));
    theOld.save();
  }
  {
    uaUpdateStore theNew(itsFolder, theCurrent);
    theNew.put(makeRecord("BB", "both.zip", us_interrupted));
    theNew.put(makeRecord("CC", "new.zip", us_uploaded));
    theNew.save();
  }
  uaUpdateStore theStore(itsFolder, theCurrent);
  theStore.setFormerFilePath(theFormer);
  // The former file is read first and the current one second, so BB ends with the current file's
  // status 4. All three signatures are present, and the former file is deleted.
  theStore.load();
  EXPECT_FALSE(fs::exists(theFormer));
  uaUpdateRecord theRecord;
  EXPECT_TRUE(theStore.lookup("AA", theRecord));
  EXPECT_TRUE(theStore.lookup("CC", theRecord));
  // The current file wins for a signature in both.
  ASSERT_TRUE(theStore.lookup("BB", theRecord));
  EXPECT_EQ(theRecord.updateStatus, us_interrupted);
  // A new save writes only the current location; the former file does not come back.
  theStore.save();
  EXPECT_TRUE(fs::exists(theCurrent));
  EXPECT_FALSE(fs::exists(theFormer));
}

} // namespace
