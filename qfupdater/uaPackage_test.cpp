/*
 * Tests the package helpers. The built-in key must parse as exactly one RSA-2048 public key.
 * baseName and packageFileName are checked against tables of names a central server might send. An
 * upload header counts as complete only once all five fields are present.
 */
#include "qfupdater/uaPackage.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <vector>

#include "lattix/core/qfText.h"

namespace {

TEST(PackageTest, BuiltInKeyIsAnRsa2048PublicKey) {
  const std::string hex = uaPackage::kBuiltInPublicKey;
  ASSERT_EQ(hex.size() % 2, 0u);
  std::vector<unsigned char> der(hex.size() / 2);
  for (size_t i = 0; i < der.size(); ++i)
    der[i] = static_cast<unsigned char>(qfHexValue(hex[2 * i]) * 16 + qfHexValue(hex[2 * i + 1]));
  const unsigned char* cursor = der.data();
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(
      d2i_PUBKEY(nullptr, &cursor, static_cast<long>(der.size())), EVP_PKEY_free);
  ASSERT_NE(key, nullptr);
  // d2i_PUBKEY advances the cursor past what it parsed, so reaching the end proves the text holds
  // one key and no trailing bytes.
  EXPECT_EQ(cursor, der.data() + der.size());
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
}

TEST(PackageTest, BaseNameOfNamesFromTheCentralServer) {
  struct Case {
    const char* name;
    const char* base;
  };
  const Case cases[] = {
      {"pkg.zip", "pkg.zip"},
      {"C:\\updates\\pkg.zip", "pkg.zip"},
      {"/etc/cron.d/evil", "evil"},
      {"../../x.sh", "x.sh"},
      {"dir/", ""},
      {"..", ""},
      {"a/..", ""},
      {".", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(uaPackage::baseName(c.name), c.base) << c.name;
}

TEST(PackageTest, NamesThatCouldMeetTheAgentsOwnFilesAreRefused) {
  struct Case {
    const char* name;
    const char* stored; // empty: refused
  };
  // The ".zip" stem is refused only when empty, "." or "..", matched regardless of case, so
  // "....zip" (stem "...") passes. The agent's file names are refused with any dotted suffix,
  // while "qfUpdateJournalist.sh" passes because no dot follows the name.
  const Case cases[] = {
      {"pkg.zip", "pkg.zip"},
      {"C:\\updates\\pkg.ZIP", "pkg.ZIP"},
      {"work.zip", "work.zip"},
      {"a.zip.zip", "a.zip.zip"},
      {".hidden.zip", ".hidden.zip"},
      {"....zip", "....zip"},
      {".zip", ""},
      {"..zip", ""},
      {"...zip", ""},
      {"dir/.ZIP", ""},
      {"qfUpdateInfo.xml", ""},
      {"qfupdateinfo.xml.new", ""},
      {"qfUpdateJournal", ""},
      {"qfUpdateJournal.watch", ""},
      {"qfUpdateAudit.log", ""},
      {".upload-abcdef", ""},
      {"qfUpdateJournalist.sh", "qfUpdateJournalist.sh"},
      {"..", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(uaPackage::packageFileName(c.name), c.stored) << c.name;
}

TEST(PackageTest, HeaderIsCompleteOnlyWithAllFiveFields) {
  // Layout: one type byte, three NUL-terminated strings, then four size bytes. 00 00 01 00 reads
  // as 256, so the size is big-endian. The four bytes after the header must not be counted.
  const std::string full = std::string("\x03", 1) + "pkg.zip" + '\0' + "args" + '\0' + "AB" + '\0' +
                           std::string("\x00\x00\x01\x00", 4) + "data";
  const auto* bytes = reinterpret_cast<const uint8_t*>(full.data());
  const size_t headerLength = full.size() - 4;
  // Every shorter prefix, from zero bytes to one missing only the last size byte, must give 0.
  for (size_t length = 0; length < headerLength; ++length)
    EXPECT_EQ(uaUploadHeader::completeLength(bytes, length), 0u) << length;
  EXPECT_EQ(uaUploadHeader::completeLength(bytes, headerLength), headerLength);
  EXPECT_EQ(uaUploadHeader::completeLength(bytes, full.size()), headerLength);
  qfNetReader reader(bytes, static_cast<uint32_t>(headerLength));
  uaUploadHeader header;
  header.read(reader);
  EXPECT_EQ(header.updateType, 3);
  EXPECT_EQ(header.originalFileName, "pkg.zip");
  EXPECT_EQ(header.additionalArgs, "args");
  EXPECT_EQ(header.signature, "AB");
  EXPECT_EQ(header.fileSize, 256u);
  EXPECT_TRUE(reader.isFullyConsumed());
}

} // namespace
