/*
 * Unit tests that drive the writers and the reader against literal byte vectors and write then
 * read back where both sides exist. They check that each bounds failure throws its named text and
 * clears good(). bytesOf copies a writer's written bytes so that whole payloads compare with one
 * equality. The header and type-registry tests at the end cover the net object framing declared in
 * the included headers.
 */
#include "lattix/netobjects/qfNetWriter.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "lattix/netobjects/qfNetObjectHeader.h"
#include "lattix/netobjects/qfNetObjectTypes.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes bytesOf(const qfNetWriter& inWriter) {
  return Bytes(inWriter.data(), inWriter.data() + inWriter.count());
}

// Null and empty strings each become a single 0, and putData with a count of zero adds nothing, so
// the payload is 14 bytes and the reader ends exactly at its end.
TEST(qfNetWriterTest, PrimitivesAreBigEndian) {
  qfDynamicNetWriter writer;
  writer.putUInt8(0xAB);
  writer.putBool(true);
  writer.putBool(false);
  writer.putUInt16(0x1234);
  writer.putUInt32(0x89ABCDEF);
  writer.putString("");
  writer.putString(static_cast<const char*>(nullptr));
  writer.putString("hi");
  writer.putData(nullptr, 0);
  EXPECT_EQ(bytesOf(writer),
            (Bytes{0xAB, 1, 0, 0x12, 0x34, 0x89, 0xAB, 0xCD, 0xEF, 0, 0, 'h', 'i', 0}));

  qfNetReader reader(writer.data(), writer.count());
  EXPECT_EQ(reader.getUInt8(), 0xAB);
  EXPECT_TRUE(reader.getBool());
  EXPECT_FALSE(reader.getBool());
  EXPECT_EQ(reader.getUInt16(), 0x1234);
  EXPECT_EQ(reader.getUInt32(), 0x89ABCDEFu);
  EXPECT_STREQ(reader.getConstString(), "");
  EXPECT_STREQ(reader.getConstString(), "");
  EXPECT_STREQ(reader.getConstString(), "hi");
  EXPECT_TRUE(reader.isFullyConsumed());
}

// Growth unit 16 and limit 100: 60 bytes grow the buffer from 16 to 32 to 64, the next 40 need
// 100, the doubling to 128 is capped at 100, and byte 101 is refused.
TEST(qfNetWriterTest, ALimitedWriterRefusesBeforeItGrowsPastItsLimit) {
  qfDynamicNetWriter writer(16);
  writer.setLimit(100);
  writer.putData(std::string(60, 'a').data(), 60);
  writer.putData(std::string(40, 'b').data(), 40); // exactly the limit
  EXPECT_EQ(writer.count(), 100u);
  EXPECT_LE(writer.capacity(), 100u) << "the doubling stops at the limit";
  try {
    writer.putUInt8(1);
    FAIL() << "one byte past the limit";
  } catch (const qfPayloadTooLarge& error) {
    // The exception carries its error value and the template text with $n replaced by the limit
    // given to setLimit.
    EXPECT_EQ(error.errorValue(), 772);
    EXPECT_EQ(error.errorMessage().getText(),
              "The request is larger than the 100 bytes the peer accepts.");
  }
  EXPECT_FALSE(writer.good());
  EXPECT_EQ(writer.count(), 100u) << "nothing of the refused write is kept";

  // A single write far past the limit allocates nothing for it.
  qfDynamicNetWriter large;
  large.setLimit(1000);
  const std::string block(1u << 20, 'x');
  EXPECT_THROW(large.putString(block), qfPayloadTooLarge);
  EXPECT_EQ(large.capacity(), 0u);
}

// 30000 goes out as 00 00 75 30 and 240000 as 00 03 A9 80, and the false flag as a single 0 byte.
TEST(qfNetWriterTest, LoginPayloadExample) {
  // Login name, password, client kind, keep-alive interval, receive time-out, Windows
  // account flag, client address.
  qfDynamicNetWriter writer;
  writer.putString("admin");
  writer.putString("pw");
  writer.putUInt32(2);
  writer.putUInt32(30000);
  writer.putUInt32(240000);
  writer.putBool(false);
  writer.putString("10.0.0.5");
  const Bytes expected = {'a', 'd', 'm', 'i', 'n',  0,    'p', 'w',  0,    0,    0,
                          0,   2,   0,   0,   0x75, 0x30, 0,   0x03, 0xA9, 0x80, 0,
                          '1', '0', '.', '0', '.',  '0',  '.', '5',  0};
  EXPECT_EQ(bytesOf(writer), expected);
}

TEST(qfNetWriterTest, MessageAndErrorBlocks) {
  qfErrorMessage message(515, "Unable to locate the server \"$s\".", 's', "central");
  qfDynamicNetWriter writer;
  writer.putErrorMessage(message);
  // The 0x0000FFFF word appears twice, once from putErrorMessage and once from putMessage, and is
  // followed by the template with its NUL, a count of 1 and the pair s, central.
  const std::string expected =
      std::string("\0\0\xFF\xFF\0\0\xFF\xFF", 8) + "Unable to locate the server \"$s\"." +
      std::string("\0\0\0\0\1", 5) + "s" + "central" + std::string(1, '\0');
  EXPECT_EQ(bytesOf(writer), Bytes(expected.begin(), expected.end()));

  qfNetReader reader(writer.data(), writer.count());
  qfErrorMessage read;
  reader.getErrorMessage(read);
  EXPECT_TRUE(reader.isFullyConsumed());
  // The first word read becomes the error value, so the 515 of the written message does not come
  // back from the block.
  EXPECT_EQ(read.errorValue(), 0xFFFF); // the header, not the block, carries the value
  EXPECT_EQ(read.getText(), "Unable to locate the server \"central\".");

  // A marker other than 0xFFFF: no text field, the count follows directly.
  const Bytes noText = {0, 0, 0, 1, 0, 0, 0, 1, 'u', 'b', 'o', 'b', 0};
  qfNetReader second(noText.data(), static_cast<uint32_t>(noText.size()));
  qfMessage withoutText;
  second.getMessage(withoutText);
  EXPECT_TRUE(second.isFullyConsumed());
  EXPECT_EQ(withoutText.templateText(), "");
  EXPECT_EQ(withoutText.arguments().at('u'), "bob");
}

// Each case reads a payload that is too short and must throw std::out_of_range with the text of
// the method that found the gap, leaving good() false.
TEST(qfNetReaderTest, BoundsFailuresThrowTheirTexts) {
  const Bytes unterminated = {'a', 'b'};
  const Bytes shortNumber = {0, 1, 2};
  const Bytes longCount = {0, 0, 0, 9, 0, 0, 0, 3, 'x'};
  const Bytes hugeCount = {0, 0, 0, 9, 0, 0, 0, 65, 'x', 0};
  struct Case {
    const Bytes* data;
    std::function<void(qfNetReader&)> read;
    const char* what;
  };
  const Case cases[] = {
      {&unterminated, [](qfNetReader& r) { r.getConstString(); }, "qfNetReader::getConstString"},
      {&shortNumber, [](qfNetReader& r) { r.getUInt32(); }, "qfNetReader::getData"},
      {&shortNumber,
       [](qfNetReader& r) {
         // The first call takes two of the three bytes; the second finds one left and throws from
         // getData.
         r.getUInt16();
         r.getUInt16();
       },
       "qfNetReader::getData"},
      // A count beyond the payload ends at the first entry that is not there; one beyond
      // what any message carries is refused before the first entry is read.
      {&longCount,
       [](qfNetReader& r) {
         // The word 9 skips the text and the count 3 passes the 64 check, so key x is read and the
         // value's getConstString finds no bytes left.
         qfMessage m;
         r.getMessage(m);
       },
       "qfNetReader::getConstString"},
      {&hugeCount,
       [](qfNetReader& r) {
         // A count of 65 is one more than kMaxMessageArguments, so no entry is read.
         qfMessage m;
         r.getMessage(m);
         ADD_FAILURE() << "read " << m.arguments().size() << " arguments";
       },
       "qfNetReader::getMessage"},
  };
  for (const Case& c : cases) {
    qfNetReader reader(c.data->data(), static_cast<uint32_t>(c.data->size()));
    try {
      c.read(reader);
      ADD_FAILURE() << "no exception for " << c.what;
    } catch (const std::out_of_range& e) {
      EXPECT_STREQ(e.what(), c.what);
    }
    EXPECT_FALSE(reader.good());
  }
  const Bytes two = {0x02};
  // Any nonzero byte reads as true, not only 1.
  qfNetReader boolReader(two.data(), 1);
  EXPECT_TRUE(boolReader.getBool());
}

// Default growth unit 10240: the 10241 bytes double it to 20480, and the second write needs 20482,
// so 20480 doubles to 40960.
TEST(qfNetWriterTest, GrowthAndFixedBuffers) {
  qfDynamicNetWriter writer;
  EXPECT_EQ(writer.capacity(), 0u);
  const Bytes big(10241, 7);
  writer.putData(big.data(), static_cast<uint32_t>(big.size()));
  EXPECT_EQ(writer.capacity(), 20480u);
  writer.putData(big.data(), static_cast<uint32_t>(big.size()));
  EXPECT_EQ(writer.capacity(), 40960u);
  EXPECT_EQ(writer.count(), 20482u);

  uint8_t storage[4];
  // putUInt16 uses two of the four bytes, so putUInt32 would need six in all; the fixed writer
  // throws and keeps the first two.
  qfNetWriter fixed(storage, sizeof(storage));
  fixed.putUInt16(1);
  try {
    fixed.putUInt32(2);
    ADD_FAILURE() << "the fixed writer grew";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "qfNetWriter::resizeIfNeeded");
  }
  EXPECT_FALSE(fixed.good());
  EXPECT_EQ(fixed.count(), 2u);

  qfDynamicNetWriter copy;
  // copyFrom grows the empty dynamic writer to the other's count before copying; rewind then only
  // moves the cursor back.
  copy.copyFrom(writer);
  EXPECT_EQ(bytesOf(copy), bytesOf(writer));
  copy.rewind();
  EXPECT_EQ(copy.count(), 0u);
}

TEST(qfNetObjectHeaderTest, ShortAndLongForms) {
  struct Case {
    qfNetObjectHeader header;
    Bytes wire;
  };
  const Case cases[] = {
      {{0x0102, 254, 0x0B, 0, 0}, {0x01, 0x02, 254, 0x0B, 0, 0}},
      {{7, qfNOT_XMLCommand, 0x08, 771, 0}, {0, 7, 10, 0x08, 0x03, 0x03}},
      {{1, 255, 0x01, 0, 0}, {0, 1, 0xFF, 0x01, 0, 0, 0x00, 0xFF, 0, 0}},
      {{2, uaNOT_GetServiceVersion, 0x0B, 0, 0}, {0, 2, 0xFF, 0x0B, 0, 0, 0x80, 0x43, 0, 0}},
  };
  // Each header is written, compared with its wire bytes and parsed back; parse must report the
  // same size and return every field.
  for (const Case& c : cases) {
    uint8_t buffer[qfNetObjectHeader::kMaxSize];
    const uint32_t size = c.header.write(buffer);
    EXPECT_EQ(Bytes(buffer, buffer + size), c.wire) << c.header.type;
    qfNetObjectHeader parsed;
    EXPECT_EQ(qfNetObjectHeader::parse(c.wire.data(), static_cast<uint32_t>(c.wire.size()), parsed),
              size);
    EXPECT_EQ(parsed.refId, c.header.refId);
    EXPECT_EQ(parsed.type, c.header.type);
    EXPECT_EQ(parsed.flags, c.header.flags);
    EXPECT_EQ(parsed.errorValue, c.header.errorValue);
  }
  const Bytes truncatedLong = {0, 1, 0xFF, 0, 0, 0, 0x80};
  qfNetObjectHeader parsed;
  // parse returns 0 when the given length is shorter than the header needs, both at 7 bytes and at
  // 5.
  EXPECT_EQ(qfNetObjectHeader::parse(truncatedLong.data(), 7, parsed), 0u);
  EXPECT_EQ(qfNetObjectHeader::parse(truncatedLong.data(), 5, parsed), 0u);
}

TEST(qfNetObjectTypesTest, RegistryNamesTypes) {
  ASSERT_NE(qfFindNetObjectType(qfNOT_Login), nullptr);
  EXPECT_STREQ(qfFindNetObjectType(qfNOT_Login)->typeName, "qfNOT_Login");
  EXPECT_STREQ(qfFindNetObjectType(uaNOT_GetServiceVersion)->displayName, "GetServiceVersion");
  EXPECT_STREQ(qfFindNetObjectType(ahaNOT_Message)->typeName, "ahaNOT_Message");
  EXPECT_EQ(qfFindNetObjectType(qfNOT_KeepAlive), nullptr);
  EXPECT_EQ(qfFindNetObjectType(4), nullptr);
}

} // namespace
