/*
 * Checks qfPreferenceStore's parsing, escaping and change tracking, then qfPreferences against
 * real files. PreferencesRead runs a table of texts through read and compares the outcome and the
 * entries kept, including those kept before a fault. PreferencesFileTest gives each test its own
 * directory, writes the file by rename with a chosen modification time so the second-resolution
 * change check behaves predictably, and captures the level-6 texts through a log sink so tests can
 * count reads and failures. The last tests run getters and addIfMissing on several threads at
 * once.
 */
#include "lattix/util/qfPreferences.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lattix/core/qfInfoLog.h"
#include "tests/support/qfTestSupport.h"

namespace {

namespace fs = std::filesystem;
using Entries = std::vector<std::pair<std::string, std::string>>;

// Lists entries in insertion order with each key's first spelling; find cannot return null here
// because every key in keys() is in the map.
Entries entriesOf(const qfPreferenceStore& inStore) {
  Entries theResult;
  for (const std::string& theKey : inStore.keys())
    theResult.emplace_back(theKey, *inStore.find(theKey));
  return theResult;
}

struct ReadCase {
  const char* name;
  std::string text;
  bool ok;
  Entries entries;
};

// The test log shows a case by its name, not by its bytes.
void PrintTo(const ReadCase& inCase, std::ostream* outStream) {
  *outStream << inCase.name;
}

class PreferencesRead : public testing::TestWithParam<ReadCase> {};

// A fresh store per case, so the entries compared are exactly those this text produced, in file
// order, also when read fails.
TEST_P(PreferencesRead, Parses) {
  qfPreferenceStore theStore;
  std::istringstream theInput(GetParam().text);
  EXPECT_EQ(theStore.read(theInput), GetParam().ok);
  EXPECT_EQ(entriesOf(theStore), GetParam().entries);
}

// Case names become test names through the last argument, so each has to be unique and usable as a
// test name. Notable outcomes: "< B" and a closing tag stop reading with success; an XML
// declaration first yields success with no entries; two spellings of one key keep the first
// spelling and the last value; in NoEntities each reference fails a different check (unknown name,
// no digits, no semicolon, zero, surrogate, above 0x10FFFF, lone ampersand).
INSTANTIATE_TEST_SUITE_P(
    Cases, PreferencesRead,
    testing::Values(
        ReadCase{"Empty", "", true, {}},
        ReadCase{"Written", "<LogLevel value=\"5\" />\n", true, {{"LogLevel", "5"}}},
        ReadCase{"BlanksAround",
                 "\n\t <A value = \"1\"/>\r\n<B\tvalue=\t\"2\"   \n/>",
                 true,
                 {{"A", "1"}, {"B", "2"}}},
        ReadCase{"KeyCharacters", "<a.b-c:d_1 value=\"x y\"/>", true, {{"a.b-c:d_1", "x y"}}},
        ReadCase{"EmptyValue", "<A value=\"\"/>", true, {{"A", ""}}},
        ReadCase{"BlankAfterLessThan",
                 "<A value=\"1\"/>< B value=\"2\"/><C value=\"3\"/>",
                 true,
                 {{"A", "1"}}},
        ReadCase{"XmlDeclaration", "<?xml version=\"1.0\"?>\n<A value=\"1\"/>", true, {}},
        ReadCase{"ClosingTag", "<A value=\"1\"/></prefs><B value=\"2\"/>", true, {{"A", "1"}}},
        ReadCase{
            "TextAfterEntries", "<A value=\"1\"/> trailing <B value=\"2\"/>", true, {{"A", "1"}}},
        ReadCase{"LoneLessThanAtEnd", "<A value=\"1\"/> <", true, {{"A", "1"}}},
        ReadCase{"Comments",
                 "<!-- a - b --> <A value=\"1\"/><!----><!-- <B value=\"2\"/> -->",
                 true,
                 {{"A", "1"}}},
        ReadCase{"DuplicateKeyTwoSpellings",
                 "<loglevel value=\"1\"/><LogLevel value=\"2\"/>",
                 true,
                 {{"loglevel", "2"}}},
        ReadCase{"OneLevelOfEntities", "<A value=\"&amp;lt;\"/>", true, {{"A", "&lt;"}}},
        ReadCase{"Entities",
                 "<A value=\"&lt;&gt;&quot;&apos;&amp;&#65;&#x42;&#x20AC;&#x1F600;&#9;\"/>",
                 true,
                 {{"A", "<>\"'&AB\xE2\x82\xAC\xF0\x9F\x98\x80\t"}}},
        ReadCase{"NoEntities",
                 "<A value=\"&bogus; &#; &#x; &#12 &#0; &#xD800; &#1114112; &\"/>",
                 true,
                 {{"A", "&bogus; &#; &#x; &#12 &#0; &#xD800; &#1114112; &"}}},
        // Failures keep what was read before the fault.
        ReadCase{
            "SingleQuotes", "<A value=\"1\"/><B value='2'/><C value=\"3\"/>", false, {{"A", "1"}}},
        ReadCase{"WordValueIsExact", "<A VALUE=\"1\"/>", false, {}},
        ReadCase{"KeyRunsIntoValue", "<Avalue=\"1\"/>", false, {}},
        ReadCase{"NoEquals", "<A value \"1\"/>", false, {}},
        ReadCase{"OpenValue", "<A value=\"1/>", false, {}},
        ReadCase{"NoClose", "<A value=\"1\">", false, {}},
        ReadCase{"HalfClose", "<A value=\"1\" /", false, {}}, ReadCase{"KeyAtEnd", "<A", false, {}},
        ReadCase{"CommentNotClosed", "<!-- <A value=\"1\"/>", false, {}},
        ReadCase{"DoubleDashInComment", "<!-- a -- b --> <A value=\"1\"/>", false, {}},
        ReadCase{"ShortCommentStart", "<!- a --> <A value=\"1\"/>", false, {}},
        ReadCase{"Doctype", "<!DOCTYPE x>", false, {}}),
    [](const testing::TestParamInfo<ReadCase>& inInfo) { return inInfo.param.name; });

TEST(PreferenceStoreTest, SetKeepsFirstSpellingAndTracksChanges) {
  qfPreferenceStore theStore;
  EXPECT_FALSE(theStore.changed());
  theStore.set("LogLevel", "5");
  EXPECT_TRUE(theStore.changed());
  theStore.setChanged(false);
  theStore.set("LOGLEVEL", "5"); // same value: no change
  EXPECT_FALSE(theStore.changed());
  // A new value under another spelling changes the value but keeps "LogLevel" as the spelling, as
  // the next check shows.
  theStore.set("loglevel", "6");
  EXPECT_TRUE(theStore.changed());
  EXPECT_EQ(entriesOf(theStore), (Entries{{"LogLevel", "6"}}));
  EXPECT_TRUE(theStore.contains("lOgLeVeL"));
  // A prefix of a key does not match.
  EXPECT_FALSE(theStore.contains("LogLeve"));

  // Insertion order, not key order.
  theStore.set("b", "1");
  theStore.set("A", "2");
  // In map order "A" and "b" would come before "LogLevel"; keys() keeps the order of insertion.
  EXPECT_EQ(theStore.keys(), (std::vector<std::string>{"LogLevel", "b", "A"}));

  // Reset first, so the true below comes from clear itself.
  theStore.setChanged(false);
  theStore.clear();
  EXPECT_TRUE(theStore.changed());
  EXPECT_TRUE(theStore.empty());
  EXPECT_TRUE(theStore.keys().empty());
}

TEST(PreferenceStoreTest, WriteEscapesAndReadsBack) {
  qfPreferenceStore theStore;
  theStore.set("LogLevel", "5");
  // One value holding every escaped class: the five named characters, control bytes 0x01, 0x1F,
  // 0x7F and tab, a two-byte UTF-8 character, and literal "&amp;" text.
  theStore.set("Text", "a&b<c>d\"e'f\x01g\x1Fh\x7F\t\xC3\xA9&amp;");
  std::ostringstream theOutput;
  theStore.write(theOutput);
  // The literal "&amp;" is escaped again to "&amp;amp;"; the UTF-8 bytes C3 A9 are written
  // unchanged.
  EXPECT_EQ(theOutput.str(),
            "<LogLevel value=\"5\" />\n"
            "<Text value=\"a&amp;b&lt;c&gt;d&quot;e&apos;f&#x1;g&#x1F;h&#x7F;&#x9;\xC3\xA9"
            "&amp;amp;\" />\n");

  qfPreferenceStore theCopy;
  std::istringstream theInput(theOutput.str());
  ASSERT_TRUE(theCopy.read(theInput));
  // Reading the output back gives the original values, since the single decoding pass undoes
  // exactly one level of escaping.
  EXPECT_EQ(entriesOf(theCopy), entriesOf(theStore));

  std::ostringstream theCrLf;
  theStore.write(theCrLf, "\r\n");
  // The first entry line is 22 characters, so 25 covers it, the two-character line end and the
  // start of the next entry.
  EXPECT_EQ(theCrLf.str().substr(0, 25), "<LogLevel value=\"5\" />\r\n<");
}

// Arbitrary text never crashes the reader.
TEST(PreferenceStoreTest, ArbitraryTextIsHandled) {
  // The alphabet is made of the syntax's own characters so random texts often come close to valid
  // entries.
  const std::string kAlphabet = "<>!-/=\"'&#x;aAvlue1 \n";
  // A fixed seed makes every run test the same 3000 texts.
  std::mt19937 theRandom(11);
  for (int i = 0; i < 3000; ++i) {
    // Lengths from 0 to 59.
    std::string theText(theRandom() % 60, ' ');
    for (char& c : theText)
      c = kAlphabet[theRandom() % kAlphabet.size()];
    qfPreferenceStore theStore;
    std::istringstream theInput(theText);
    // The result is not checked; the test passes as long as reading and writing back complete.
    theStore.read(theInput);
    std::ostringstream theOutput;
    theStore.write(theOutput);
  }
}

// A preferences file in a directory of its own, and the level-6 log texts it causes.
class PreferencesFileTest : public testing::Test {
protected:
  void SetUp() override {
    itsDir = qftest::makeTempDir("qfPreferences");
    itsFile = itsDir / "preferences.cfg";
    // The sink keeps only level-6 texts that contain "qfPreferences:", under a mutex because
    // getters on other threads log too.
    itsSink = qfLog().addSink(
        [this](int inLevel, const std::string& inText) {
          if (inLevel != 6 || inText.find("qfPreferences:") == std::string::npos)
            return false;
          std::lock_guard theLock(itsLogMutex);
          itsLog.push_back(inText);
          return true;
        },
        6);
  }

  void TearDown() override {
    qfLog().removeSink(itsSink);
    std::error_code theError;
    // The error_code overload keeps a cleanup failure from throwing in TearDown.
    fs::remove_all(itsDir, theError);
  }

  // Replaces the file atomically and gives it a modification time inSeconds after a base.
  void writeFile(const std::string& inText, int inSeconds) {
    const fs::path theTemp = itsDir / "new.tmp";
    // The text is complete and its time set before the rename, so the preferences file changes in
    // one step with its final content and time.
    std::ofstream(theTemp, std::ios::binary) << inText;
    // Times are whole seconds after kBase, which lets a test choose equal or different seconds.
    fs::last_write_time(theTemp, kBase + std::chrono::seconds(inSeconds));
    fs::rename(theTemp, itsFile);
  }

  std::vector<std::string> takeLog() {
    std::lock_guard theLock(itsLogMutex);
    // Emptying the log on each call means every check sees only the texts logged since the
    // previous one.
    return std::exchange(itsLog, {});
  }

  // Must match kTextReadFile and kTextUnableToRead as formatted with this path and the current
  // directory.
  std::string readText() const {
    return "qfPreferences:readPreferences read file \"" + itsFile.string() + "\". Current dir \"" +
           fs::current_path().string() + "\".";
  }
  std::string unableText() const {
    return "qfPreferences:readPreferences unable to read file \"" + itsFile.string() +
           "\". Current dir \"" + fs::current_path().string() + "\".";
  }

  // One hour before the fixture was created; writeFile adds whole seconds to it.
  const fs::file_time_type kBase = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::path itsDir;
  fs::path itsFile;
  int itsSink = 0;
  std::mutex itsLogMutex;
  std::vector<std::string> itsLog;
};

TEST_F(PreferencesFileTest, TypedGetters) {
  // Eighteen keys, one per edge case of the two number parsers.
  writeFile("<MaxHeaderSize value=\"0\"/><Big value=\"500\"/><Plus value=\"+5\"/>"
            "<Minus value=\"-5\"/><Abc value=\"abc\"/><Max value=\"4294967295\"/>"
            "<Over value=\"4294967296\"/><Empty value=\"\"/><Blank value=\" 5\"/>"
            "<One value=\"1\"/><Zero value=\"0\"/><MinusOne value=\"-1\"/><PlusZero value=\"+0\"/>"
            "<True value=\"true\"/><IntMax value=\"2147483647\"/><IntOver value=\"2147483648\"/>"
            "<IntMin value=\"-2147483648\"/><IntUnder value=\"-2147483649\"/>",
            0);
  qfPreferences thePrefs(itsFile.string());

  struct IntegerCase {
    const char* key;
    uint32_t minimum, maximum, expected;
  };
  // 77 differs from every stored number, so a result of 77 shows the default was answered; "Minus"
  // gives 77 rather than the minimum 1 because an unparsable value is never clamped.
  const IntegerCase kIntegers[] = {
      {"MaxHeaderSize", 1, 100, 1},
      {"maxheadersize", 0, 100, 0},
      {"Big", 1, 100, 100},
      {"Plus", 1, 100, 5},
      {"Minus", 1, 100, 77},
      {"Abc", 1, 100, 77},
      {"Max", 0, qfPreferences::kNoMaximum, 4294967295u},
      {"Over", 0, 100, 77},
      {"Empty", 0, 100, 77},
      {"Blank", 0, 100, 77},
      {"Missing", 1, 100, 77},
  };
  for (const IntegerCase& theCase : kIntegers) {
    EXPECT_EQ(thePrefs.getInteger(theCase.key, 77, theCase.minimum, theCase.maximum),
              theCase.expected)
        << theCase.key;
  }
  // The default itself is not clamped.
  EXPECT_EQ(thePrefs.getInteger("Missing", 0, 1, 100), 0u);

  struct BoolCase {
    const char* key;
    bool withFalse, withTrue; // results with default false and default true
  };
  // Each key is read with both defaults: equal results mean the value parsed, different ones that
  // the default was answered. "IntOver" is one past the int32 maximum and falls back, "IntMin" is
  // exactly the minimum and parses.
  const BoolCase kBools[] = {
      {"One", true, true},        {"Zero", false, false},   {"MinusOne", true, true},
      {"PlusZero", false, false}, {"True", false, true},    {"IntMax", true, true},
      {"IntOver", false, true},   {"IntMin", true, true},   {"IntUnder", false, true},
      {"Empty", false, true},     {"Missing", false, true},
  };
  for (const BoolCase& theCase : kBools) {
    EXPECT_EQ(thePrefs.getBool(theCase.key, false), theCase.withFalse) << theCase.key;
    EXPECT_EQ(thePrefs.getBool(theCase.key, true), theCase.withTrue) << theCase.key;
  }

  // Case-insensitive keys: "ABC" finds "Abc".
  EXPECT_EQ(thePrefs.getText("ABC", "d"), "abc");
  EXPECT_EQ(thePrefs.getText("Nope", "d"), "d");
  std::string theText = "untouched";
  EXPECT_FALSE(thePrefs.findText("Nope", theText));
  EXPECT_EQ(theText, "untouched");
  // An empty value is still a value: findText succeeds and sets theText to empty.
  EXPECT_TRUE(thePrefs.findText("empty", theText));
  EXPECT_EQ(theText, "");

  qfPreferenceStore theAll;
  ASSERT_TRUE(thePrefs.allEntries(theAll));
  // All eighteen keys, the first one in file order.
  EXPECT_EQ(theAll.size(), 18u);
  EXPECT_EQ(theAll.keys().front(), "MaxHeaderSize");
  // All of that took one read.
  EXPECT_EQ(thePrefs.readCount(), 1u);
  // One read, one log text.
  EXPECT_EQ(takeLog(), std::vector<std::string>{readText()});
}

TEST_F(PreferencesFileTest, RefreshFollowsModificationTime) {
  writeFile("<LogLevel value=\"3\"/>", 0);
  qfPreferences thePrefs;
  // No path: false and no log text.
  EXPECT_FALSE(thePrefs.refresh()); // no path
  EXPECT_EQ(thePrefs.getInteger("LogLevel", 9), 9u);
  thePrefs.setPath(itsFile.string());
  EXPECT_EQ(thePrefs.path(), itsFile.string());
  EXPECT_TRUE(thePrefs.exists());
  EXPECT_EQ(thePrefs.getInteger("LogLevel", 9), 3u);

  // Same second: not noticed.
  writeFile("<LogLevel value=\"4\"/>", 0);
  // Both writes carry second 0, so the store still holds 3 and no read is counted.
  EXPECT_EQ(thePrefs.getInteger("LogLevel", 9), 3u);
  EXPECT_EQ(thePrefs.readCount(), 1u);

  // A later time: read again, from a cleared store.
  writeFile("<loglevel value=\"5\"/><Other value=\"x\"/>", 2);
  // "LogLevel" finds "loglevel" without regard to case.
  EXPECT_EQ(thePrefs.getInteger("LogLevel", 9), 5u);
  EXPECT_EQ(thePrefs.readCount(), 2u);
  writeFile("<Other value=\"y\"/>", 4);
  // LogLevel is gone: refresh cleared the store before reading, so nothing from the earlier file
  // survives.
  EXPECT_EQ(thePrefs.getInteger("LogLevel", 9), 9u);
  EXPECT_EQ(thePrefs.getText("Other", ""), "y");
  // Three texts, for the reads at seconds 0, 2 and 4.
  EXPECT_EQ(takeLog(), (std::vector<std::string>{readText(), readText(), readText()}));

  // Removed: defaults, logged once however often asked.
  fs::remove(itsFile);
  EXPECT_FALSE(thePrefs.exists());
  EXPECT_EQ(thePrefs.getText("Other", "gone"), "gone");
  // contains does not refresh, but the failed refresh before it already cleared the store.
  EXPECT_FALSE(thePrefs.contains("Other"));
  // Two failing calls, one log text.
  EXPECT_EQ(takeLog(), std::vector<std::string>{unableText()});

  // Back again, even with an older time.
  writeFile("<Other value=\"z\"/>", 1);
  // Second 1 is older than 4, yet the file is read because the missing file made the object forget
  // its last time.
  EXPECT_EQ(thePrefs.getText("Other", ""), "z");
  // Reads at seconds 0, 2, 4 and 1.
  EXPECT_EQ(thePrefs.readCount(), 4u);
}

TEST_F(PreferencesFileTest, MalformedFileGivesDefaultsUntilFixed) {
  // The single quotes on Port make the text malformed after LogLevel was read.
  writeFile("<LogLevel value=\"3\"/><Port value='80'/>", 0);
  qfPreferences thePrefs(itsFile.string());
  for (int i = 0; i < 2; ++i) { // also when the unchanged file is not parsed again
    EXPECT_FALSE(thePrefs.exists());
    EXPECT_EQ(thePrefs.getInteger("LogLevel", 9), 9u);
    EXPECT_EQ(thePrefs.getText("LogLevel", "d"), "d");
    // A failed refresh answers the default even though LogLevel was parsed.
    EXPECT_TRUE(thePrefs.getBool("LogLevel", true));
    qfPreferenceStore theAll;
    theAll.set("kept", "1");
    // The failed call leaves the caller's store as it was, as the next check shows.
    EXPECT_FALSE(thePrefs.allEntries(theAll));
    EXPECT_TRUE(theAll.contains("kept"));
  }
  // The store holds what was read before the fault.
  EXPECT_TRUE(thePrefs.contains("loglevel"));
  // A malformed read is not counted, and it is logged once since the unchanged file is not read
  // again.
  EXPECT_EQ(thePrefs.readCount(), 0u);
  EXPECT_EQ(takeLog(), std::vector<std::string>{unableText()});

  writeFile("<LogLevel value=\"3\"/><Port value=\"80\"/>", 1);
  // A new time and valid text: the file is read again.
  EXPECT_EQ(thePrefs.getInteger("Port", 9), 80u);
}

TEST_F(PreferencesFileTest, XmlDeclarationReadsAsEmpty) {
  writeFile("<?xml version=\"1.0\"?><LogLevel value=\"3\"/>", 0);
  qfPreferences thePrefs(itsFile.string());
  // Reading stopped at the declaration with success, so exists is true, the store is empty and the
  // read counts.
  EXPECT_TRUE(thePrefs.exists());
  EXPECT_EQ(thePrefs.getInteger("LogLevel", 9), 9u);
  EXPECT_EQ(thePrefs.readCount(), 1u);
}

TEST_F(PreferencesFileTest, DirectoryIsNotAFile) {
  qfPreferences thePrefs(itsDir.string());
  // A directory has a modification time, so only the regular-file check makes this fail.
  EXPECT_FALSE(thePrefs.exists());
  EXPECT_EQ(thePrefs.getText("x", "d"), "d");
}

TEST_F(PreferencesFileTest, ReadOnceIgnoresLaterChanges) {
  writeFile("<A value=\"1\"/>", 0);
  qfPreferences thePrefs(itsFile.string());
  thePrefs.setReadOnce(true);
  EXPECT_EQ(thePrefs.getText("A", ""), "1");
  writeFile("<A value=\"2\"/>", 5);
  // The time moved to second 5, but readOnce keeps the first read.
  EXPECT_EQ(thePrefs.getText("A", ""), "1");
  EXPECT_EQ(thePrefs.readCount(), 1u);
  thePrefs.setReadOnce(false);
  // Without readOnce the new time is noticed.
  EXPECT_EQ(thePrefs.getText("A", ""), "2");
}

TEST_F(PreferencesFileTest, StoreOperationsDoNotRefresh) {
  // No file exists; none of these calls look at it.
  qfPreferences thePrefs(itsFile.string()); // no file yet
  thePrefs.set("Key", "a<b");
  EXPECT_TRUE(thePrefs.contains("KEY"));
  EXPECT_TRUE(thePrefs.changed());
  std::ostringstream theOutput;
  thePrefs.write(theOutput);
  EXPECT_EQ(theOutput.str(), "<Key value=\"a&lt;b\" />\n");
  std::istringstream theInput("<More value=\"1\"/>");
  // read parses into the existing store without a file or a refresh.
  EXPECT_TRUE(thePrefs.read(theInput));
  EXPECT_TRUE(thePrefs.contains("more"));
  thePrefs.clear();
  EXPECT_FALSE(thePrefs.contains("key"));
}

// Getters on several threads while the file keeps changing: every answer is one of the
// values the file ever held, never a torn or default one.
TEST_F(PreferencesFileTest, ConcurrentGettersWhileFileChanges) {
  writeFile("<Value value=\"100\"/>", 0);
  qfPreferences thePrefs(itsFile.string());
  std::atomic<bool> theStop{false};
  std::atomic<int> theBad{0};
  std::vector<std::thread> theThreads;
  // Four readers poll both getters until the writer finishes.
  for (int t = 0; t < 4; ++t) {
    theThreads.emplace_back([&] {
      while (!theStop) {
        const uint32_t theValue = thePrefs.getInteger("value", 0);
        // Only 100 to 150 are ever written, and 0 would be the default.
        if (theValue < 100 || theValue > 150)
          ++theBad;
        qfPreferenceStore theAll;
        // One entry every time: the store is never seen cleared or half-read, because refresh
        // clears and reads under the lock that allEntries also takes.
        if (!thePrefs.allEntries(theAll) || theAll.size() != 1)
          ++theBad;
      }
    });
  }
  // Each write gets its own second, so every change is visible to refresh.
  for (int i = 1; i <= 50; ++i)
    writeFile("<Value value=\"" + std::to_string(100 + i) + "\"/>", i);
  theStop = true;
  for (std::thread& theThread : theThreads)
    theThread.join();
  EXPECT_EQ(theBad, 0);
  // Whether or not a reader already saw the last write, the store ends with 150.
  EXPECT_EQ(thePrefs.getInteger("value", 0), 150u);
}

// Adding an entry keeps the file's text and never rewrites what it does not understand.
TEST_F(PreferencesFileTest, AddIfMissingAppendsOrLeavesTheFileAlone) {
  struct Case {
    const char* name;
    const char* before; // nullptr: no file
    bool ok;
    const char* value; // the value answered
    const char* after; // the file afterwards
  };
  // Present matches "guid" without regard to case and keeps the file; the last three leave the
  // file alone because it is malformed or reading stops early at a declaration or closing tag.
  const Case kCases[] = {
      {"NoFile", nullptr, true, "new", "<GUID value=\"new\" />\n"},
      {"KeepsCommentsAndOrder", "<!-- keep -->\n<B value=\"2\"/>\n<A value=\"1\"/>", true, "new",
       "<!-- keep -->\n<B value=\"2\"/>\n<A value=\"1\"/>\n<GUID value=\"new\" />\n"},
      {"Present", "<guid value=\"old\"/>\n", true, "old", "<guid value=\"old\"/>\n"},
      {"Malformed", "<A value='1'/>\n", false, "", "<A value='1'/>\n"},
      {"XmlDeclaration", "<?xml version=\"1.0\"?>\n<A value=\"1\"/>\n", false, "",
       "<?xml version=\"1.0\"?>\n<A value=\"1\"/>\n"},
      {"TextAfterEntries", "<A value=\"1\"/>\n</prefs>\n", false, "",
       "<A value=\"1\"/>\n</prefs>\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a file.
    fs::remove(itsFile);
    if (c.before != nullptr)
      writeFile(c.before, 0);
    qfPreferences thePrefs(itsFile.string());
    std::string theValue;
    EXPECT_EQ(c.ok, thePrefs.addIfMissing("GUID", "new", theValue));
    // On failure theValue stays empty because addIfMissing leaves it untouched.
    EXPECT_EQ(c.value, theValue);
    EXPECT_EQ(c.after, qftest::readFile(itsFile));
    // Exactly one directory entry, the preferences file itself, shows no temporary file was left.
    EXPECT_EQ(1, std::distance(fs::directory_iterator(itsDir), fs::directory_iterator()))
        << "a temporary file was left behind";
  }
  // A new file is readable by its owner only; an existing one keeps its bits.
  fs::remove(itsFile);
  std::string theValue;
  qfPreferences thePrefs(itsFile.string());
  ASSERT_TRUE(thePrefs.addIfMissing("A", "1", theValue));
  // A file created by addIfMissing gets mode 0600.
  EXPECT_EQ(fs::perms(0600), fs::status(itsFile).permissions() & fs::perms::mask);
  fs::permissions(itsFile, fs::perms(0640));
  // Appending to an existing file keeps the 0640 set just before.
  ASSERT_TRUE(thePrefs.addIfMissing("B", "2", theValue));
  EXPECT_EQ(fs::perms(0640), fs::status(itsFile).permissions() & fs::perms::mask);
  // This object's first refresh reads the file, so it sees what addIfMissing appended.
  EXPECT_EQ("2", thePrefs.getText("B", ""));
  // A directory in the file's place is not a file to rewrite.
  fs::remove(itsFile);
  fs::create_directory(itsFile);
  // A directory at the path makes addIfMissing fail, and it stays a directory.
  EXPECT_FALSE(thePrefs.addIfMissing("A", "1", theValue));
  EXPECT_TRUE(fs::is_directory(itsFile));
}

// Callers racing to add the same key all get the one value that was stored first.
TEST_F(PreferencesFileTest, AddIfMissingRacesAgreeOnOneValue) {
  // Twenty rounds, each starting without a file, give the race several chances.
  for (int theRound = 0; theRound < 20; ++theRound) {
    fs::remove(itsFile);
    qfPreferences thePrefs(itsFile.string());
    std::vector<std::string> theValues(6);
    std::vector<std::thread> theThreads;
    for (size_t t = 0; t < theValues.size(); ++t)
      theThreads.emplace_back([&, t] {
        // Each thread offers its own value and writes only its own element of theValues.
        EXPECT_TRUE(thePrefs.addIfMissing("GUID", "v" + std::to_string(t), theValues[t]));
      });
    for (std::thread& theThread : theThreads)
      theThread.join();
    // Every thread answers the same value.
    for (const std::string& theValue : theValues)
      EXPECT_EQ(theValues.front(), theValue);
    qfPreferenceStore theStore;
    std::ifstream theIn(itsFile, std::ios::binary);
    ASSERT_TRUE(theStore.read(theIn));
    // The file holds one GUID entry with the agreed value: no thread appended a second one.
    EXPECT_EQ((Entries{{"GUID", theValues.front()}}), entriesOf(theStore));
  }
}

} // namespace
