#include "qfupdater/uaAuditLog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "tests/support/qfTestSupport.h"

namespace {

namespace fs = std::filesystem;

std::vector<std::string> linesOf(const fs::path& inPath) {
  std::ifstream file(inPath);
  std::vector<std::string> lines;
  for (std::string line; std::getline(file, line);)
    lines.push_back(line);
  return lines;
}

void writeLines(const fs::path& inPath, const std::vector<std::string>& inLines) {
  std::ofstream file(inPath, std::ios::trunc);
  for (const std::string& line : inLines)
    file << line << "\n";
}

uaAuditEvent event(int inNumber, std::string inResult = "ok") {
  uaAuditEvent e;
  e.event = "received";
  e.peer = "central 127.0.0.1:4000";
  e.sha256 = std::string(64, 'a');
  e.signature = "0123456789ABCDEF0123456789ABCDEF";
  e.updateType = 3;
  e.target = "pkg" + std::to_string(inNumber) + ".zip";
  e.result = std::move(inResult);
  return e;
}

class AuditLogTest : public ::testing::Test {
protected:
  void TearDown() override { fs::remove_all(itsDir); }
  int check(const fs::path& inPath, std::string* outText = nullptr) {
    std::ostringstream text;
    const int code = uaAuditLog::check(inPath.string(), text);
    if (outText != nullptr)
      *outText = text.str();
    return code;
  }
  fs::path itsDir = qftest::makeTempDir("audit");
  fs::path itsPath = itsDir / "qfUpdateAudit.log";
};

TEST_F(AuditLogTest, LinesChainAndPeerTextCannotBreakALine) {
  uaAuditLog log(itsPath.string());
  ASSERT_TRUE(log.append(event(1)));
  ASSERT_TRUE(log.append(event(2, "1541 evil\n0000 fake line \"quoted\" \\")));
  ASSERT_TRUE(log.append(event(3)));
  const std::vector<std::string> lines = linesOf(itsPath);
  ASSERT_EQ(lines.size(), 4u); // "opened" and three events
  EXPECT_EQ(lines[0].substr(0, 64), std::string(64, '0'));
  EXPECT_NE(lines[0].find(" opened "), std::string::npos);
  for (size_t i = 1; i < lines.size(); ++i)
    EXPECT_EQ(lines[i].substr(0, 64), *uaAuditLog::lineHash(lines[i - 1])) << i;
  EXPECT_NE(lines[2].find("result=\"1541 evil\\x0A0000 fake line \\x22quoted\\x22 \\x5C\""),
            std::string::npos)
      << lines[2];
  EXPECT_NE(lines[1].find(" signature=0123456789ABCDEF type=3 "), std::string::npos) << lines[1];
  struct stat info {};
  ASSERT_EQ(::stat(itsPath.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  std::string text;
  EXPECT_EQ(check(itsPath, &text), 0) << text;
  EXPECT_NE(text.find("is intact: 4 lines."), std::string::npos) << text;
  EXPECT_NE(text.find("3: "), std::string::npos) << text;

  // A later writer picks the chain up from the file.
  uaAuditLog again(itsPath.string());
  ASSERT_TRUE(again.append(event(4)));
  EXPECT_EQ(check(itsPath), 0);
}

TEST_F(AuditLogTest, AChangedByteOrADeletedLineIsReportedWithItsLineNumber) {
  {
    uaAuditLog log(itsPath.string());
    for (int i = 1; i <= 5; ++i)
      ASSERT_TRUE(log.append(event(i)));
  }
  const std::vector<std::string> lines = linesOf(itsPath);
  struct Case {
    const char* what;
    size_t line;  // 1-based
    int position; // byte to flip, or -1: delete the line
    const char* report;
  } cases[] = {
      {"a byte of the body", 3, 90, "Line 3 of"},
      {"a byte of the carried hash", 4, 5, "Line 4 of"},
      {"a byte of the own hash", 2, -2, "Line 2 of"},
      {"a line in the middle", 3, -1, "Line 3 of"},
      {"the first line", 1, -1, "Line 1 of"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> changed = lines;
    if (c.position == -1) {
      changed.erase(changed.begin() + static_cast<long>(c.line - 1));
    } else {
      std::string& line = changed[c.line - 1];
      const size_t at = c.position >= 0 ? static_cast<size_t>(c.position) : line.size() - 1;
      line[at] = line[at] == 'a' ? 'b' : 'a';
    }
    writeLines(itsPath, changed);
    std::string text;
    EXPECT_EQ(check(itsPath, &text), 1) << c.what << "\n" << text;
    EXPECT_NE(text.find(c.report), std::string::npos) << c.what << "\n" << text;
  }
  EXPECT_EQ(check(itsDir / "missing.log"), 2);
}

TEST_F(AuditLogTest, RotationKeepsTheChainAcrossFiles) {
  uaAuditLog log(itsPath.string(), 4096);
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(log.append(event(i)));
  // The oldest files beyond the kept number are gone; every file checks, and each begins
  // where the one before it ended.
  EXPECT_FALSE(fs::exists(itsPath.string() + "." + std::to_string(uaAuditLog::kKeptFiles + 1)));
  ASSERT_TRUE(fs::exists(itsPath.string() + ".2"));
  EXPECT_EQ(check(itsPath), 0);
  for (int number = 1; number < uaAuditLog::kKeptFiles; ++number) {
    const std::string path = itsPath.string() + "." + std::to_string(number);
    if (!fs::exists(path))
      break;
    std::string text;
    EXPECT_EQ(check(path, &text), 0) << path << "\n" << text;
    EXPECT_LE(fs::file_size(path), 4096u + 1024u);
  }
  const std::vector<std::string> current = linesOf(itsPath);
  const std::vector<std::string> before = linesOf(itsPath.string() + ".1");
  ASSERT_FALSE(current.empty());
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(current[0].substr(0, 64), *uaAuditLog::lineHash(before.back()));
  // A changed last line of the file before shows in the current one.
  std::vector<std::string> changed = before;
  changed.back()[70] = changed.back()[70] == '1' ? '2' : '1';
  writeLines(itsPath.string() + ".1", changed);
  std::string text;
  EXPECT_EQ(check(itsPath, &text), 1) << text;
  EXPECT_NE(text.find("Line 1 of"), std::string::npos) << text;
}

} // namespace
