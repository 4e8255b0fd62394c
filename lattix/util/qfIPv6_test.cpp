/*
 * Tests qfIPv6 parsing, display, reverse-lookup names, validity and ordering. The kAccepted table
 * pairs each text with its display form and IPv4 flag, and each entry is checked again by reading
 * back toText() and arpaFormat(). Every text in kRefused must fail and leave the zero address,
 * both through parse() and through the text constructors. The other tests build addresses from raw
 * bytes to pin down which zero run toText() compresses, the IPv4-mapped layout and the byte-wise
 * order.
 */
#include "lattix/util/qfIPv6.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

// The reverse name of 2001:db8::1 has 32 nibbles, lowest first, each followed by a full stop, then
// "ip6.arpa.". That is 64 + 9 = 73 characters.
const std::string kArpa2001db8_1 =
    "1.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa.";

// 72 characters ending in ".ip6.arpa.": the wrong length for a reverse-lookup name.
const char kArpaShort[] =
    ".0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa.";
// 73 characters with a non-hexadecimal digit, and with a missing full stop.
const char kArpaBadDigit[] =
    "g.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa.";
// It has the right length, so it reaches the per-pair check: after the first '1', the '0' stands
// where a full stop must be.
const char kArpaMissingStop[] =
    "100.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa.";
// sizeof counts the terminating zero, so 73 means 72 characters and 74 means 73. This keeps the
// texts tied to the length test in parseIp6Arpa.
static_assert(sizeof(kArpaShort) == 73 && sizeof(kArpaBadDigit) == 74 &&
              sizeof(kArpaMissingStop) == 74);

struct Accepted {
  const char* text;
  const char* display; // toText() of the result
  // The expected isIPv4() of the parsed address.
  bool ipv4;
};

// Every text form that parses, with the display form it must come back as.
const Accepted kAccepted[] = {
    {"192.168.1.1", "192.168.1.1", true},
    {"0.0.0.0", "0.0.0.0", true},
    {"255.255.255.255", "255.255.255.255", true},
    {"10.0.200.9", "10.0.200.9", true},
    {"4.3.2.1.in-addr.arpa.", "1.2.3.4", true},
    {"4.3.2.1.IN-ADDR.ARPA.", "1.2.3.4", true},
    {"::ffff:10.0.0.1", "10.0.0.1", true},
    {"0:0:0:0:0:FFFF:0A00:0001", "10.0.0.1", true},
    {"00001::1", "1::1", false},
    {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", false},
    {"::1", "::1", false},
    {"::", "::0", false},
    {"1::", "1::0", false},
    {"FE80::1", "fe80::1", false},
    {"fe80:0:0:0:0:0:0:1", "fe80::1", false},
    {"2001:DB8::abcd", "2001:db8::abcd", false},
    {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", false},
    {"::1.2.3.4", "::102:304", false},
    {"1::2:3:4:5:6:7", "1:0:2:3:4:5:6:7", false},
    {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0", false},
    {kArpa2001db8_1.c_str(), "2001:db8::1", false},
};

// Texts that must not parse; each leaves the zero address.
const char* const kRefused[] = {
    "",
    "192.168.001.1",
    "192.168.1.01",
    "256.1.1.1",
    "1.2.3",
    "1.2.3.4.5",
    "1..2.3",
    "1.2.3.4 ",
    " 1.2.3.4",
    "1.2.3.-4",
    "a.b.c.d",
    "1.2.3.1000",
    "4.3.2.1.in-addr.arpa",
    "4.3.2.1.in-addr.arpa.x",
    "4.3.2.in-addr.arpa.",
    "1::2::3",
    ":1::2",
    ":",
    "1:2:3:4:5:6:7:",
    "1:::2",
    "12345::1",
    "g::1",
    "::1 ",
    "1:2:3:4::5:6:7:8",
    "1:2:3:4:5:6:7",
    "1:2:3:4:5:6:7:8:9",
    "1:2:3:4:5:6::1.2.3.4",
    "1:2:3:4:5:6:7:1.2.3.4",
    "::1.2.3",
    "::01.2.3.4",
    "::256.1.1.1",
    "::1.2.3.4:5",
    "1.2.3.4::",
    "1.2.3.4:80",
    kArpaShort,
    kArpaBadDigit,
    kArpaMissingStop,
};

TEST(qfIPv6Test, AcceptedTextsParseToTheirDisplayForm) {
  for (const Accepted& entry : kAccepted) {
    SCOPED_TRACE(entry.text);
    qfIPv6 theAddress(1, 2, 3, 4);
    EXPECT_TRUE(theAddress.parse(entry.text));
    EXPECT_EQ(entry.display, theAddress.toText());
    EXPECT_EQ(entry.ipv4, theAddress.isIPv4());
    // The display form reads back to the same address.
    qfIPv6 theRoundTrip;
    EXPECT_TRUE(theRoundTrip.parse(theAddress.toText()));
    EXPECT_EQ(theAddress, theRoundTrip);
    // So does the reverse-lookup name.
    EXPECT_TRUE(theRoundTrip.parse(theAddress.arpaFormat()));
    EXPECT_EQ(theAddress, theRoundTrip);
  }
}

TEST(qfIPv6Test, RefusedTextsFailWithTheZeroAddress) {
  for (const char* text : kRefused) {
    SCOPED_TRACE(std::string("\"") + text + "\"");
    qfIPv6 theAddress(1, 2, 3, 4);
    EXPECT_FALSE(theAddress.parse(text));
    EXPECT_TRUE(theAddress.isZero());
    // The text constructors ignore the failure and keep the zero address.
    EXPECT_TRUE(qfIPv6(text).isZero());
    EXPECT_TRUE(qfIPv6(std::string(text)).isZero());
  }
}

TEST(qfIPv6Test, NullTextIsTheZeroAddressAndSucceeds) {
  qfIPv6 theAddress(1, 2, 3, 4);
  // The cast selects the const char* overload, which treats null as the zero address; the empty
  // text is refused in kRefused.
  EXPECT_TRUE(theAddress.parse(static_cast<const char*>(nullptr)));
  EXPECT_TRUE(theAddress.isZero());
  EXPECT_TRUE(qfIPv6(static_cast<const char*>(nullptr)).isZero());
}

TEST(qfIPv6Test, ZeroRunCompression) {
  struct Case {
    qfIPv6::Bytes bytes;
    const char* text;
  };
  // The lambda packs groups big-endian, two bytes each, in order.
  const auto groups = [](std::initializer_list<uint16_t> inGroups) {
    qfIPv6::Bytes theBytes{};
    size_t i = 0;
    for (uint16_t group : inGroups) {
      theBytes[i++] = static_cast<uint8_t>(group >> 8);
      theBytes[i++] = static_cast<uint8_t>(group & 0xFF);
    }
    return theBytes;
  };
  // Take {1,0,0,0,2,0,0,3}: scanning down from group 6 counts two zeros, then meets the 2 at group
  // 4. The run is groups 5 to 6, which gives "1:0:0:0:2::3".
  const Case kCases[] = {
      {groups({0, 0, 0, 0, 0, 0, 0, 0}), "::0"},
      {groups({0, 0, 0, 0, 0, 0, 0, 1}), "::1"},
      {groups({0xfe80, 0, 0, 0, 0, 0, 0, 1}), "fe80::1"},
      {groups({1, 0, 0, 0, 2, 0, 0, 3}), "1:0:0:0:2::3"}, // the later run wins, not the longer
      {groups({0x2001, 0xdb8, 0, 0, 0, 0, 0, 0}), "2001:db8::0"}, // the last group stays
      {groups({1, 2, 3, 4, 5, 0, 0, 0}), "1:2:3:4:5::0"},
      {groups({1, 2, 3, 4, 5, 6, 0, 0}), "1:2:3:4:5:6:0:0"}, // a run of one is no run
      {groups({0, 0, 1, 0, 0, 0, 0, 0}), "0:0:1::0"},
      {groups({0, 0, 1, 2, 3, 4, 5, 6}), "::1:2:3:4:5:6"},
      {groups({0, 1, 0, 1, 0, 1, 0, 1}), "0:1:0:1:0:1:0:1"},
      {groups({0xABCD, 0x0a0, 0, 0, 0xffff, 0, 0, 0x1000}), "abcd:a0:0:0:ffff::1000"},
  };
  for (const Case& entry : kCases) {
    SCOPED_TRACE(entry.text);
    qfIPv6 theAddress(entry.bytes);
    EXPECT_EQ(entry.text, theAddress.toText());
    qfIPv6 theParsed;
    // The display text must parse back to the same bytes.
    EXPECT_TRUE(theParsed.parse(entry.text));
    EXPECT_EQ(theAddress, theParsed);
  }
}

TEST(qfIPv6Test, ValidityAndForms) {
  EXPECT_TRUE(qfIPv6().isZero());
  EXPECT_FALSE(qfIPv6().isValid());
  EXPECT_FALSE(qfIPv6().isIPv4());
  EXPECT_FALSE(qfIPv6(0, 0, 0, 0).isValid());
  EXPECT_FALSE(qfIPv6(0, 0, 0, 0).isZero());
  EXPECT_TRUE(qfIPv6(0, 0, 0, 1).isValid());
  EXPECT_FALSE(qfIPv6("::ffff:0:0").isValid());
  EXPECT_TRUE(qfIPv6("::1").isValid());
  EXPECT_TRUE(qfIPv6("::1").isLegal());
  EXPECT_FALSE(qfIPv6("::").isLegal());

  const qfIPv6 theMapped(192, 0, 2, 7);
  const qfIPv6::Bytes kExpected = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 7};
  EXPECT_EQ(kExpected, theMapped.bytes());
  EXPECT_EQ(theMapped, qfIPv6::fromBytes(kExpected.data()));
  EXPECT_TRUE(theMapped.isIPv4());
  // Bytes 0-9 must be zero for the IPv4 form.
  qfIPv6::Bytes theAlmost = kExpected;
  // One non-zero byte among the first ten takes the address out of the IPv4 form.
  theAlmost[9] = 1;
  EXPECT_FALSE(qfIPv6(theAlmost).isIPv4());
}

TEST(qfIPv6Test, ReverseLookupNames) {
  EXPECT_EQ("4.3.2.1.in-addr.arpa.", qfIPv6(1, 2, 3, 4).arpaFormat());
  EXPECT_EQ(kArpa2001db8_1, qfIPv6("2001:db8::1").arpaFormat());
  // The zero address is not IPv4, so its name takes the 73-character ip6.arpa form.
  EXPECT_EQ(73u, qfIPv6().arpaFormat().size());

  std::string theUpper = kArpa2001db8_1;
  for (char& c : theUpper)
    c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  qfIPv6 theAddress;
  // The upper-cased name must still parse to the same address.
  EXPECT_TRUE(theAddress.parse(theUpper));
  EXPECT_EQ("2001:db8::1", theAddress.toText());
}

TEST(qfIPv6Test, TextWithPortAndOrder) {
  EXPECT_EQ("10.0.0.1:80", qfIPv6(10, 0, 0, 1).toTextWithPort(80));
  EXPECT_EQ("[::1]:8111", qfIPv6("::1").toTextWithPort(8111));
  // The zero address is not IPv4, so it is bracketed.
  EXPECT_EQ("[::0]:0", qfIPv6().toTextWithPort(0));

  // Byte-wise order; duplicates collapse in ordered sets.
  const std::set<qfIPv6> theSet = {qfIPv6("10.0.0.2"), qfIPv6("::1"), qfIPv6("10.0.0.1"),
                                   qfIPv6("2001:db8::1"), qfIPv6("::ffff:10.0.0.1")};
  ASSERT_EQ(4u, theSet.size());
  auto it = theSet.begin();
  EXPECT_EQ("::1", (it++)->toText());
  EXPECT_EQ("10.0.0.1", (it++)->toText());
  EXPECT_EQ("10.0.0.2", (it++)->toText());
  EXPECT_EQ("2001:db8::1", (it++)->toText());
  EXPECT_NE(qfIPv6("::1"), qfIPv6("::2"));
}

} // namespace
