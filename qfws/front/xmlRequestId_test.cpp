// Which X-Request-Id values a request may bring, and what it gets otherwise.
#include "qfws/front/xmlRequestId.h"

#include <gtest/gtest.h>

#include <set>

namespace {

TEST(xmlRequestIdTest, OnlyShortSafeTokensAreTaken) {
  struct Case {
    std::string id;
    bool safe;
  };
  // The cases cover both length bounds (64 taken, 65 not), empty text, spaces, CR/LF header
  // injection, markup, non-ASCII bytes, slashes and percent escapes.
  const Case cases[] = {
      {"abc-123", true},
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"a.b_c", true},
      {std::string(64, 'x'), true},
      {std::string(65, 'x'), false},
      {"", false},
      {"a b", false},
      {"id\r\nSet-Cookie: x=1", false},
      {"<script>", false},
      {"caf\xc3\xa9", false},
      {"a/b", false},
      {"%41", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(xmlRequestId::isSafe(c.id), c.safe) << c.id;
    qfHTTP::Headers request;
    request["x-request-id"] = c.id; // header names are matched without regard to case
    const std::string taken = xmlRequestId::take(request);
    if (c.safe) {
      EXPECT_EQ(taken, c.id);
    } else {
      // An unsafe id must be replaced rather than echoed. The check below also requires whatever
      // take returns, given or generated, to pass isSafe.
      EXPECT_NE(taken, c.id);
    }
    EXPECT_TRUE(xmlRequestId::isSafe(taken)) << taken;
  }
}

TEST(xmlRequestIdTest, GeneratedIdsAreSafeAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const std::string id = xmlRequestId::take({});
    EXPECT_EQ(id.size(), xmlRequestId::kGeneratedLength);
    EXPECT_TRUE(xmlRequestId::isSafe(id)) << id;
    seen.insert(id);
  }
  // A hundred random ids of 132 bits each are expected never to collide.
  EXPECT_EQ(seen.size(), 100u);
}

} // namespace
