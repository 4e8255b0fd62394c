/*
 * Tests parseLineField against fixed lines, and checks escapeLineValue by parsing its output back.
 */
#include "lattix/util/qfLineValue.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

TEST(qfLineValueTest, ParseLineFieldSplitsAtTheFirstEqualsAndUnescapesTheValue) {
  struct Case {
    std::string_view line;
    std::optional<std::string> key; // nullopt: the line is refused
    std::string value;
  };
  // "a=b=c" splits at the first '='. The path line, once the C++ escapes are read, has a doubled
  // backslash that becomes one.
  const Case kCases[] = {
      {"Name=qfws", "Name", "qfws"},
      {"step=", "step", ""},
      {"=value", "", "value"},
      {"a=b=c", "a", "b=c"},
      {"path=C:\\\\x\\nnext\\r", "path", "C:\\x\nnext\r"},
      {" key = v ", " key ", " v "}, // blanks belong to key and value
      {"no equals sign", std::nullopt, ""},
      {"", std::nullopt, ""},
      {"bad=\\t", std::nullopt, ""},   // unknown escape
      {"bad=end\\", std::nullopt, ""}, // unfinished escape
  };
  for (const Case& theCase : kCases) {
    SCOPED_TRACE(std::string(theCase.line));
    const std::optional<qfLineField> theField = parseLineField(theCase.line);
    // Asserting first means *theCase.key is only read for accepted lines.
    ASSERT_EQ(theField.has_value(), theCase.key.has_value());
    if (!theField)
      continue;
    EXPECT_EQ(theField->key, *theCase.key);
    EXPECT_EQ(theField->value, theCase.value);
  }
}

TEST(qfLineValueTest, AnEscapedValueReadsBackAsItWas) {
  // "\\n" is a backslash followed by n; it must come back as those two characters, not as a line
  // feed.
  for (const std::string theValue : {"", "plain", "a\\b", "two\nlines\r\n", "\\n", "x=y"}) {
    const std::optional<qfLineField> theField = parseLineField("k=" + escapeLineValue(theValue));
    ASSERT_TRUE(theField.has_value()) << theValue;
    EXPECT_EQ(theField->value, theValue);
  }
}

} // namespace
