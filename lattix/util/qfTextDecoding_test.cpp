/*
 * Table-driven tests of the text decoding rule. Each BodyCase gives a Content-Type, a body, the
 * bytes expected afterwards and the refusal expected, and BodiesFollowTheRule runs decodeBody on
 * each and compares. Further tests check the status and sentence of each kind of refusal, that URL
 * texts are decoded by content and keep the first refusal, and the helpers for charset, body kind,
 * XML declaration and character references one by one.
 */
#include "lattix/util/qfTextDecoding.h"

#include <gtest/gtest.h>

namespace {

using qfTextDecoding::Refusal;

struct BodyCase {
  const char* name;
  std::string contentType;
  std::string body;
  // Equal to body for every refused case, since a refused text stays as it was received.
  std::string expected;   // the body afterwards (as received when refused)
  Refusal::Reason reason; // none when accepted
  // Compared only for uncarried and malformed refusals.
  uint32_t character = 0; // the character (uncarried) or byte (malformed) named
  // Compared only for malformed refusals.
  size_t offset = 0;      // malformed: the offset named
};

// Only kUtf8 selects strict decoding; the other two carry no charset and decode by content.
// Whether a body counts as JSON or XML is decided by its first bytes, not by this type.
const std::string kUtf8 = "application/json; charset=utf-8";
const std::string kJson = "application/json";
const std::string kXml = "text/xml";

// Worked numbers: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, one byte. In the malformed case E9 sits
// at offset 9, after the nine bytes of {"a":"Ren, and is followed by 'e', which is not a
// continuation byte. C0 AF decodes to 0x2F, below the two-byte minimum 0x80, so it is overlong. ED
// A0 80 decodes to 0xD800, a surrogate. In the mixed JSON case E9 is followed by a quote, so the
// body as a whole is not UTF-8 and is kept.
std::vector<BodyCase> bodyCases() {
  return {
      // Declared UTF-8: decoded strictly.
      {"utf8 e-acute", kUtf8, "{\"a\":\"Ren\xC3\xA9\"}", "{\"a\":\"Ren\xE9\"}", Refusal::none},
      {"utf8 charset quoted and spaced", "application/json;  Charset = \"UTF8\"",
       "{\"a\":\"\xC3\xA9\"}", "{\"a\":\"\xE9\"}", Refusal::none},
      {"utf8 above latin-1", kUtf8, "{\"a\":\"\xE4\xB8\xAD\"}", "{\"a\":\"\xE4\xB8\xAD\"}",
       Refusal::uncarried, 0x4E2D},
      {"utf8 malformed byte", kUtf8,
       "{\"a\":\"Ren\xE9"
       "e\"}",
       "{\"a\":\"Ren\xE9"
       "e\"}",
       Refusal::malformed, 0xE9, 9},
      {"utf8 overlong slash", kUtf8, "{\"a\":\"\xC0\xAF\"}", "{\"a\":\"\xC0\xAF\"}",
       Refusal::malformed, 0xC0, 6},
      {"utf8 surrogate", kUtf8, "{\"a\":\"\xED\xA0\x80\"}", "{\"a\":\"\xED\xA0\x80\"}",
       Refusal::malformed, 0xED, 6},
      {"utf8 truncated at end", kUtf8, "{\"a\":\"\xC3", "{\"a\":\"\xC3", Refusal::malformed, 0xC3,
       6},
      {"utf8 byte order mark dropped", kUtf8, "\xEF\xBB\xBF{\"a\":\"\xC3\xA9\"}",
       "{\"a\":\"\xE9\"}", Refusal::none},
      {"utf8 ascii unchanged", kUtf8, "{\"a\":\"x\"}", "{\"a\":\"x\"}", Refusal::none},
      // JSON without a charset: by content.
      {"json e-acute utf8", kJson, "{\"a\":\"Ren\xC3\xA9\"}", "{\"a\":\"Ren\xE9\"}", Refusal::none},
      {"json latin-1 kept", kJson, "{\"a\":\"Ren\xE9\"}", "{\"a\":\"Ren\xE9\"}", Refusal::none},
      {"json above latin-1", kJson, "{\"a\":\"\xE4\xB8\xAD\"}", "{\"a\":\"\xE4\xB8\xAD\"}",
       Refusal::uncarried, 0x4E2D},
      {"json emoji", "", "{\"a\":\"\xF0\x9F\x98\x80\"}", "{\"a\":\"\xF0\x9F\x98\x80\"}",
       Refusal::uncarried, 0x1F600},
      {"json mixed valid and invalid kept", kJson, "{\"a\":\"\xC3\xA9\xE9\"}",
       "{\"a\":\"\xC3\xA9\xE9\"}", Refusal::none},
      {"json escapes untouched", kJson, "{\"a\":\"\\u4e2d\"}", "{\"a\":\"\\u4e2d\"}",
       Refusal::none},
      // Latin-1 family declared: kept.
      {"latin-1 declared", "application/json; charset=ISO-8859-1", "{\"a\":\"\xC3\xA9\"}",
       "{\"a\":\"\xC3\xA9\"}", Refusal::none},
      {"us-ascii declared", "text/xml; charset=us-ascii", "<a>\xE9</a>", "<a>\xE9</a>",
       Refusal::none},
      {"unknown charset", "text/xml; charset=Shift_JIS", "<a>x</a>", "<a>x</a>",
       Refusal::unknownCharset},
      // XML without a charset: by content, unless the declaration says otherwise.
      {"xml utf8", kXml, "<a>Ren\xC3\xA9</a>", "<a>Ren\xE9</a>", Refusal::none},
      {"xml latin-1 bytes", kXml, "<a>Ren\xE9</a>", "<a>Ren\xE9</a>", Refusal::none},
      {"xml declared latin-1 keeps utf8 lookalike", kXml,
       "<?xml version=\"1.0\" encoding='ISO-8859-1'?><a>\xC3\xA9</a>",
       "<?xml version=\"1.0\" encoding='ISO-8859-1'?><a>\xC3\xA9</a>", Refusal::none},
      {"xml declared utf8", kXml, "<?xml version=\"1.0\" encoding=\"utf-8\"?><a>\xC3\xA9</a>",
       "<?xml version=\"1.0\" encoding=\"utf-8\"?><a>\xE9</a>", Refusal::none},
      {"xml declared other", kXml, "<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>",
       "<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>", Refusal::unknownCharset},
      {"charset wins over declaration", "text/xml; charset=utf-8",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xC3\xA9</a>",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE9</a>", Refusal::none},
      // Character references in XML bodies.
      {"xml reference e-acute kept for the parser", kXml, "<a>Ren&#233;&#xE9;</a>",
       "<a>Ren&#233;&#xE9;</a>", Refusal::none},
      {"xml hex reference above latin-1", kXml, "<a>&#x4E2D;</a>", "<a>&#x4E2D;</a>",
       Refusal::uncarried, 0x4E2D},
      {"xml decimal reference above latin-1", "text/xml; charset=utf-8", "<a b='&#20013;'/>",
       "<a b='&#20013;'/>", Refusal::uncarried, 0x4E2D},
      {"xml reference to NUL", kXml, "<a>&#0;</a>", "<a>&#0;</a>", Refusal::uncarried, 0},
      {"xml reference beyond unicode", kXml, "<a>&#x7FFFFFFFFF;</a>", "<a>&#x7FFFFFFFFF;</a>",
       Refusal::uncarried, 0x110000},
      {"xml references inside CDATA, comments and PIs are text", kXml,
       "<?pi &#x4E2D;?><!-- &#x4E2D; --><a><![CDATA[&#x4E2D;]]></a>",
       "<?pi &#x4E2D;?><!-- &#x4E2D; --><a><![CDATA[&#x4E2D;]]></a>", Refusal::none},
      {"json references are text", kJson, "{\"a\":\"&#x4E2D;\"}", "{\"a\":\"&#x4E2D;\"}",
       Refusal::none},
      {"empty body", kUtf8, "", "", Refusal::none},
  };
}

// SCOPED_TRACE names the case whose expectations fail.
TEST(qfTextDecodingTest, BodiesFollowTheRule) {
  for (const BodyCase& c : bodyCases()) {
    SCOPED_TRACE(c.name);
    std::string theBody = c.body;
    // The string overload resizes the body to the length decodeBody returns.
    const Refusal theRefusal = qfTextDecoding::decodeBody(theBody, c.contentType);
    EXPECT_EQ(c.reason, theRefusal.reason);
    EXPECT_EQ(c.expected, theBody);
    if (c.reason == Refusal::uncarried || c.reason == Refusal::malformed) {
      EXPECT_EQ(c.character, theRefusal.character);
    }
    if (c.reason == Refusal::malformed) {
      EXPECT_EQ(c.offset, theRefusal.offset);
    }
  }
}

TEST(qfTextDecodingTest, RefusalsNameWhatWasRefused) {
  std::string theBody = "{\"a\":\"\xE4\xB8\xAD\"}";
  // With no Content-Type the JSON body is decoded by content and reaches the character above
  // U+00FF.
  Refusal theRefusal = qfTextDecoding::decodeBody(theBody, "");
  EXPECT_EQ(400, theRefusal.status());
  EXPECT_EQ("the character U+4E2D cannot be carried; texts hold the characters U+0001 to U+00FF "
            "only.",
            theRefusal.text());

  theBody = "{\"a\":\"Ren\xE9"
            "e\"}";
  // Strict UTF-8, so the lone E9 at offset 9 refuses the body.
  theRefusal = qfTextDecoding::decodeBody(theBody, "application/json;charset=utf-8");
  EXPECT_EQ(400, theRefusal.status());
  EXPECT_EQ("the byte 0xE9 at offset 9 is not valid UTF-8.", theRefusal.text());

  theBody = "<a/>";
  // The charset is named as charsetParameter returns it, quotes removed and lower-cased, hence
  // koi8-r in the sentence.
  theRefusal = qfTextDecoding::decodeBody(theBody, "text/xml; charset=\"KOI8-R\"");
  EXPECT_EQ(415, theRefusal.status());
  EXPECT_EQ("the charset \"koi8-r\" is not supported; send UTF-8 or ISO-8859-1.",
            theRefusal.text());

  // A default refusal is false, has status 0 and has empty text.
  EXPECT_FALSE(Refusal());
  EXPECT_EQ(0, Refusal().status());
  EXPECT_EQ("", Refusal().text());
}

TEST(qfTextDecodingTest, UrlTextsAreDecodedByContent) {
  struct Case {
    std::string in;
    std::string out;
    Refusal::Reason reason;
  };
  // By content, a text is decoded only when it is valid UTF-8 as a whole and holds a multi-byte
  // sequence. In the fifth case FF cannot start a sequence, so all bytes are kept, the valid C3 A9
  // included.
  const Case kCases[] = {
      {"Zo\xC3\xAB", "Zo\xEB", Refusal::none}, // %C3%AB, as browsers send it
      {"Zo\xEB", "Zo\xEB", Refusal::none},     // %EB, as Latin-1 clients send it
      {"dnsZones/corp.example.com.", "dnsZones/corp.example.com.", Refusal::none},
      {"\xE4\xB8\xAD", "\xE4\xB8\xAD", Refusal::uncarried}, // %E4%B8%AD
      {"\xC3\xA9\xFF", "\xC3\xA9\xFF", Refusal::none},      // not UTF-8 as a whole: bytes
      {"", "", Refusal::none},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    std::string theText = c.in;
    Refusal theRefusal;
    qfTextDecoding::decodeUrlText(theText, theRefusal);
    EXPECT_EQ(c.out, theText);
    EXPECT_EQ(c.reason, theRefusal.reason);
  }
  // The first refusal counts.
  Refusal theRefusal;
  std::string theFirst = "\xE4\xB8\xAD";
  std::string theSecond = "\xF0\x9F\x98\x80";
  // This call refuses with U+4E2D; the next one would refuse with U+1F600, but that refusal is
  // dropped because one is already held.
  qfTextDecoding::decodeUrlText(theFirst, theRefusal);
  qfTextDecoding::decodeUrlText(theSecond, theRefusal);
  EXPECT_EQ(0x4E2Du, theRefusal.character);
}

TEST(qfTextDecodingTest, PiecesOfTheRule) {
  EXPECT_EQ("utf-8", qfTextDecoding::charsetParameter("text/xml; CHARSET=UTF-8"));
  EXPECT_EQ("", qfTextDecoding::charsetParameter("text/xml"));
  // The name before "=" is boundary, so the word charset as a value does not count.
  EXPECT_EQ("", qfTextDecoding::charsetParameter("text/xml; boundary=charset"));
  EXPECT_TRUE(qfTextDecoding::isJsonBody(""));
  EXPECT_TRUE(qfTextDecoding::isJsonBody(" \r\n\t{"));
  EXPECT_TRUE(qfTextDecoding::isJsonBody("\xEF\xBB\xBF{"));
  EXPECT_FALSE(qfTextDecoding::isJsonBody("<a/>"));
  // The byte order mark and blanks before the declaration are skipped, and blanks around "=" are
  // trimmed.
  EXPECT_EQ("latin1", qfTextDecoding::xmlDeclaredEncoding(
                          "\n<?xml version='1.0' encoding = \"latin1\" ?><a/>"));
  // Only the declaration up to "?>" is searched, so an attribute of the same name in an element is
  // ignored.
  EXPECT_EQ("", qfTextDecoding::xmlDeclaredEncoding("<?xml version='1.0'?><a encoding='x'/>"));
  EXPECT_EQ("", qfTextDecoding::xmlDeclaredEncoding("<a/>"));

  uint32_t theCode = 0;
  // Starting at position 1, "&#233;" is 6 bytes long, and 233 is 0xE9.
  EXPECT_EQ(6u, qfTextDecoding::characterReference("x&#233;", 1, theCode));
  EXPECT_EQ(0xE9u, theCode);
  // Hex digits are accepted in either case after a lower-case x.
  EXPECT_EQ(8u, qfTextDecoding::characterReference("&#x4e2D;", 0, theCode));
  EXPECT_EQ(0x4E2Du, theCode);
  // No digits after the marker, so there is no reference.
  EXPECT_EQ(0u, qfTextDecoding::characterReference("&#x;", 0, theCode));
  // Without a closing ";" the digits are not a reference.
  EXPECT_EQ(0u, qfTextDecoding::characterReference("&#12", 0, theCode));
  EXPECT_EQ(0u, qfTextDecoding::characterReference("&amp;", 0, theCode));
  // Only a lower-case x marks hex; 'X' is then no decimal digit, so no digits are found and the
  // result is 0.
  EXPECT_EQ(0u, qfTextDecoding::characterReference("&#X41;", 0, theCode));
}

} // namespace
