/*
 * Table tests for the two static helpers. parseVersionOutput is checked over trimming, missing or
 * bad builds, malformed versions, and the InternalVersion and blank cases. unquotePath is checked
 * over matching and unmatched quote pairs.
 */
#include "qfupdater/uaNResGetServiceVersion.h"

#include <gtest/gtest.h>

namespace {

using Version = uaNResGetServiceVersion::Version;

TEST(GetServiceVersionTest, ParsesDashVOutput) {
  struct Case {
    const char* output;
    Version expected;
  };
  // Non-numeric version pieces, including free-text output, all collapse to "9.2" with build 0,
  // while blank output gives an empty version.
  const Case cases[] = {
      {"10.5.0:115160\n", {"10.5.0", 115160}},
      {"  1.2.3 : 42 \n", {"1.2.3", 42}},
      {"1.2.3", {"1.2.3", 0}},
      {"1.2.3:", {"1.2.3", 0}},
      {"1.2.3:x", {"1.2.3", 0}},
      {"1.2.3:7:9", {"1.2.3", 7}},
      {"7.x:12", {"9.2", 0}},
      {"1..2:3", {"9.2", 0}},
      {"Quillfen Updater, version 1.0.0\n", {"9.2", 0}},
      {"InternalVersion:77", {"", 0}},
      {"", {"", 0}},
      {" \r\n ", {"", 0}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(uaNResGetServiceVersion::parseVersionOutput(c.output), c.expected) << c.output;
}

TEST(GetServiceVersionTest, UnquotesOnePairOfEnclosingQuotes) {
  struct Case {
    const char* path;
    const char* expected;
  };
  // Quotes go only when the first and last characters are the same quote and the text has more
  // than one character.
  const Case cases[] = {
      {"\"/usr/sbin/qfws\"", "/usr/sbin/qfws"},
      {"'/usr/sbin/qfws'", "/usr/sbin/qfws"},
      {"\"/usr/sbin/qfws\" -x", "\"/usr/sbin/qfws\" -x"},
      {"\"/a'", "\"/a'"},
      {"\"", "\""},
      {"/plain", "/plain"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(uaNResGetServiceVersion::unquotePath(c.path), c.expected) << c.path;
}

} // namespace
