// Splitting a JSON-RPC batch into its elements, and telling notifications from calls.
#include "qfws/styles/xmlJsonRpcBatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(xmlJsonRpcBatchTest, SplitsOneArrayAtItsTopLevelCommas) {
  struct Case {
    const char* text;
    bool whole;
    std::vector<std::string> elements;
  };
  const Case cases[] = {
      {"[]", true, {}},
      {" \n[ ]\t", true, {}},
      {R"([{"a":1}])", true, {R"({"a":1})"}},
      {R"([ {"a":[1,2]} , {"b":{"c":","}} ,3 ])",
       true,
       {R"({"a":[1,2]})", R"({"b":{"c":","}})", "3"}},
      // Brackets and quotes inside strings do not count; escaped quotes do not end them.
      {R"([{"s":"]},[{\"x"},{"t":"\\"}])", true, {R"({"s":"]},[{\"x"})", R"({"t":"\\"})"}},
      {R"([[1,2],[3]])", true, {"[1,2]", "[3]"}},
      // Not exactly one array.
      {"[", false, {}},
      {R"([{"a":1})", false, {}},
      {R"([{"a":1}]])", false, {}},
      {R"([{"a":1}] x)", false, {}},
      {R"([{"a":"1}])", false, {}},
      {"[1,,2]", false, {}},
      {"[1,]", false, {}},
      {"[,1]", false, {}},
      {"[}{]", false, {}},
      {R"({"a":1})", false, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> elements;
    EXPECT_EQ(xmlJsonRpcBatch::split(c.text, elements), c.whole) << c.text;
    if (c.whole) {
      EXPECT_EQ(std::vector<std::string>(elements.begin(), elements.end()), c.elements) << c.text;
    }
  }
}

TEST(xmlJsonRpcBatchTest, BatchesAndNotifications) {
  EXPECT_TRUE(xmlJsonRpcBatch::isBatch(" \r\n[1]"));
  EXPECT_FALSE(xmlJsonRpcBatch::isBatch(R"({"a":[1]})"));
  EXPECT_FALSE(xmlJsonRpcBatch::isBatch("<Envelope/>"));
  EXPECT_FALSE(xmlJsonRpcBatch::isBatch(""));

  struct Case {
    const char* element;
    bool notification;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","method":"hello","params":{}})", true},
      {R"({"jsonrpc":"2.0","method":"hello","id":1})", false},
      {R"({"jsonrpc":"2.0","method":"hello","id":null})", false},
      {R"({"jsonrpc":"2.0","method":"hello","id":"x"})", false},
      // An "id" deeper down does not make a call.
      {R"({"jsonrpc":"2.0","method":"m","params":{"id":4}})", true},
      // What does not parse is answered (with an error), never dropped.
      {R"({"jsonrpc":"2.0","method":)", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(xmlJsonRpcBatch::isNotification(c.element), c.notification) << c.element;
}

} // namespace
