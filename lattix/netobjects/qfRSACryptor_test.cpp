// The RSA key pair and random tokens, checked against the crypto library itself: key texts
// must parse as the DER structures peers expect, and OAEP must be the SHA-1 variant.
#include "lattix/netobjects/qfRSACryptor.h"

#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lattix/netobjects/qfCryptor.h"

namespace {

// Lets KeyPtr free the library keys returned by the parse helpers below.
struct KeyFree {
  void operator()(EVP_PKEY* inKey) const { EVP_PKEY_free(inKey); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// Converts two characters per byte with std::stoi in base 16, so "0A1F" gives {0x0A, 0x1F}. The
// loop bound drops an odd last character.
std::vector<uint8_t> fromHex(const std::string& inText) {
  std::vector<uint8_t> theBytes;
  for (size_t i = 0; i + 1 < inText.size(); i += 2)
    theBytes.push_back(static_cast<uint8_t>(std::stoi(inText.substr(i, 2), nullptr, 16)));
  return theBytes;
}

// True only for non-empty, even-length text made of the digits and A to F, so lower-case text
// fails.
bool isUpperHex(const std::string& inText) {
  return !inText.empty() && inText.size() % 2 == 0 &&
         inText.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

// Parses the bytes as DER PrivateKeyInfo and requires the cursor to have consumed all of them, so
// a valid structure followed by extra bytes is rejected too.
KeyPtr parsePkcs8(const std::string& inText) {
  const std::vector<uint8_t> theDer = fromHex(inText);
  const unsigned char* theCursor = theDer.data();
  PKCS8_PRIV_KEY_INFO* theInfo =
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &theCursor, static_cast<long>(theDer.size()));
  if (theInfo == nullptr || theCursor != theDer.data() + theDer.size()) {
    PKCS8_PRIV_KEY_INFO_free(theInfo);
    return nullptr;
  }
  KeyPtr theKey(EVP_PKCS82PKEY(theInfo));
  PKCS8_PRIV_KEY_INFO_free(theInfo);
  return theKey;
}

// Applies the same strictness to a SubjectPublicKeyInfo: d2i_PUBKEY advances theCursor, and any
// bytes left over make the result null.
KeyPtr parseSpki(const std::string& inText) {
  const std::vector<uint8_t> theDer = fromHex(inText);
  const unsigned char* theCursor = theDer.data();
  KeyPtr theKey(d2i_PUBKEY(nullptr, &theCursor, static_cast<long>(theDer.size())));
  if (theCursor != theDer.data() + theDer.size())
    return nullptr;
  return theKey;
}

// Reads the RSA parameter "e" through the provider parameter interface. A result of 0 means the
// parameter could not be read.
unsigned long publicExponent(EVP_PKEY* inKey) {
  BIGNUM* theExponent = nullptr;
  if (EVP_PKEY_get_bn_param(inKey, "e", &theExponent) != 1)
    return 0;
  const unsigned long theValue = BN_get_word(theExponent);
  BN_free(theExponent);
  return theValue;
}

// OAEP with an explicitly chosen digest, done by the library directly.
std::vector<uint8_t> libraryOaep(EVP_PKEY* inKey, bool inEncrypt, const EVP_MD* inDigest,
                                 const std::vector<uint8_t>& inData) {
  // The unique_ptr frees the context on every return path.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> theContext(
      EVP_PKEY_CTX_new_from_pkey(nullptr, inKey, nullptr), &EVP_PKEY_CTX_free);
  std::vector<uint8_t> theOut;
  // Any failing setup step gives an empty vector. The same digest is set for both OAEP and MGF1,
  // so a test can choose SHA-1 or SHA-256 for both at once.
  if ((inEncrypt ? EVP_PKEY_encrypt_init(theContext.get())
                 : EVP_PKEY_decrypt_init(theContext.get())) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(theContext.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(theContext.get(), inDigest) != 1 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(theContext.get(), inDigest) != 1)
    return theOut;
  size_t theLength = 0;
  auto theRun = inEncrypt ? &EVP_PKEY_encrypt : &EVP_PKEY_decrypt;
  // The first call, with a null output, only reports the maximum length. The second call does the
  // work and sets the real length, which is shorter when decrypting.
  if (theRun(theContext.get(), nullptr, &theLength, inData.data(), inData.size()) != 1)
    return theOut;
  theOut.resize(theLength);
  if (theRun(theContext.get(), theOut.data(), &theLength, inData.data(), inData.size()) != 1)
    return {};
  theOut.resize(theLength);
  return theOut;
}

// Deterministic bytes i*7+3, truncated to 8 bits: index 0 gives 3, index 36 gives 255, and index
// 37 gives 6.
std::vector<uint8_t> pattern(size_t inCount) {
  std::vector<uint8_t> theBytes(inCount);
  for (size_t i = 0; i < inCount; ++i)
    theBytes[i] = static_cast<uint8_t>(i * 7 + 3);
  return theBytes;
}

// One 2048-bit pair for the whole suite: generating one takes a while.
class RSACryptorTest : public ::testing::Test {
protected:
  // One pair is shared by every fixture test. No test changes it; CopiedKeysWorkAndAreIndependent
  // alters only its own copy.
  static void SetUpTestSuite() {
    theKeys = new qfRSACryptor;
    ASSERT_TRUE(theKeys->generateKeyPair(2048));
  }
  static void TearDownTestSuite() {
    delete theKeys;
    theKeys = nullptr;
  }
  static qfRSACryptor* theKeys;
};
qfRSACryptor* RSACryptorTest::theKeys = nullptr;

// The texts are parsed with the library itself to check their format, size, exponent and that they
// form one pair.
TEST_F(RSACryptorTest, KeyTextsAreUpperCaseHexOfPkcs8AndSpkiWithExponent17) {
  ASSERT_TRUE(theKeys->hasPrivateKey());
  ASSERT_TRUE(theKeys->hasPublicKey());
  EXPECT_EQ(2048u, theKeys->modulusSize());
  ASSERT_TRUE(isUpperHex(theKeys->privateKeyText()));
  ASSERT_TRUE(isUpperHex(theKeys->publicKeyText()));

  KeyPtr thePrivate = parsePkcs8(theKeys->privateKeyText());
  KeyPtr thePublic = parseSpki(theKeys->publicKeyText());
  ASSERT_NE(nullptr, thePrivate);
  ASSERT_NE(nullptr, thePublic);
  EXPECT_TRUE(EVP_PKEY_is_a(thePrivate.get(), "RSA"));
  EXPECT_TRUE(EVP_PKEY_is_a(thePublic.get(), "RSA"));
  EXPECT_EQ(2048, EVP_PKEY_get_bits(thePrivate.get()));
  EXPECT_EQ(2048, EVP_PKEY_get_bits(thePublic.get()));
  EXPECT_EQ(17ul, publicExponent(thePrivate.get()));
  EXPECT_EQ(17ul, publicExponent(thePublic.get()));
  // The two texts are halves of one pair.
  EXPECT_EQ(1, EVP_PKEY_eq(thePrivate.get(), thePublic.get()));
}

TEST_F(RSACryptorTest, EncryptThenDecryptRoundTripsAndIsRandomised) {
  const std::vector<uint8_t> thePlain = pattern(64);
  std::vector<uint8_t> theFirst;
  std::vector<uint8_t> theSecond;
  // A 2048-bit modulus gives a 256-byte ciphertext whatever the plaintext length.
  ASSERT_EQ(256u, theKeys->encrypt(thePlain.data(), thePlain.size(), theFirst));
  ASSERT_EQ(256u, theKeys->encrypt(thePlain.data(), thePlain.size(), theSecond));
  EXPECT_NE(theFirst, theSecond); // OAEP pads with fresh randomness

  std::vector<uint8_t> theDecrypted;
  ASSERT_EQ(64u, theKeys->decrypt(theFirst.data(), theFirst.size(), theDecrypted));
  EXPECT_EQ(thePlain, theDecrypted);
  ASSERT_EQ(64u, theKeys->decrypt(theSecond.data(), theSecond.size(), theDecrypted));
  EXPECT_EQ(thePlain, theDecrypted);
}

TEST_F(RSACryptorTest, PaddingIsOaepWithSha1) {
  KeyPtr thePrivate = parsePkcs8(theKeys->privateKeyText());
  KeyPtr thePublic = parseSpki(theKeys->publicKeyText());
  const std::vector<uint8_t> thePlain = pattern(64);

  // Ours to the library's SHA-1 OAEP.
  std::vector<uint8_t> theCipher;
  ASSERT_EQ(256u, theKeys->encrypt(thePlain.data(), thePlain.size(), theCipher));
  // The library, set to SHA-1, can open our ciphertext, which shows the digest our side uses.
  EXPECT_EQ(thePlain, libraryOaep(thePrivate.get(), false, EVP_sha1(), theCipher));

  // The library's SHA-1 OAEP to ours; a SHA-256 OAEP ciphertext is refused.
  std::vector<uint8_t> theDecrypted;
  const std::vector<uint8_t> theSha1 = libraryOaep(thePublic.get(), true, EVP_sha1(), thePlain);
  ASSERT_EQ(64u, theKeys->decrypt(theSha1.data(), theSha1.size(), theDecrypted));
  EXPECT_EQ(thePlain, theDecrypted);
  // Same key and plaintext but with SHA-256. Its size is asserted first, so the refusal below can
  // only come from the digest.
  const std::vector<uint8_t> theSha256 = libraryOaep(thePublic.get(), true, EVP_sha256(), thePlain);
  ASSERT_EQ(256u, theSha256.size());
  EXPECT_EQ(0u, theKeys->decrypt(theSha256.data(), theSha256.size(), theDecrypted));
}

TEST_F(RSACryptorTest, FailuresReturnZero) {
  const std::vector<uint8_t> thePlain = pattern(64);
  std::vector<uint8_t> theOut;
  qfRSACryptor theEmpty;
  EXPECT_EQ(0u, theEmpty.encrypt(thePlain.data(), thePlain.size(), theOut));
  EXPECT_EQ(0u, theEmpty.decrypt(thePlain.data(), thePlain.size(), theOut));
  EXPECT_EQ(0u, theEmpty.modulusSize());

  // OAEP-SHA-1 under a 2048-bit key carries at most 256 - 42 bytes.
  const std::vector<uint8_t> theLong = pattern(215);
  EXPECT_EQ(0u, theKeys->encrypt(theLong.data(), theLong.size(), theOut));
  EXPECT_TRUE(theOut.empty());

  std::vector<uint8_t> theCipher;
  ASSERT_EQ(256u, theKeys->encrypt(thePlain.data(), thePlain.size(), theCipher));
  // One flipped bit makes the OAEP check fail, and the output must then stay empty.
  theCipher[100] ^= 1;
  EXPECT_EQ(0u, theKeys->decrypt(theCipher.data(), theCipher.size(), theOut));
  EXPECT_TRUE(theOut.empty());
  EXPECT_EQ(0u, theKeys->decrypt(theCipher.data(), 0, theOut));

  // A public key alone cannot decrypt.
  qfRSACryptor thePublicOnly;
  ASSERT_TRUE(thePublicOnly.setPublicKeyText(theKeys->publicKeyText()));
  // Flips the bit back, so this decrypt can fail only for want of a private key.
  theCipher[100] ^= 1;
  EXPECT_EQ(0u, thePublicOnly.decrypt(theCipher.data(), theCipher.size(), theOut));
}

TEST_F(RSACryptorTest, KeyTextsAreParsedStrictly) {
  const std::string& thePrivateText = theKeys->privateKeyText();
  const std::string& thePublicText = theKeys->publicKeyText();
  struct Case {
    const char* what;
    std::string text;
    bool privateOk;
    bool publicOk;
  };
  std::string theLower = thePublicText;
  for (char& c : theLower)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Each case runs on a fresh cryptor, tried first as a private text and then as a public one.
  // Only the real halves parse. The lower-case text must come back in upper case, as the
  // comparison with thePublicText checks.
  const std::vector<Case> theCases = {
      {"private text", thePrivateText, true, false},
      {"public text", thePublicText, false, true},
      {"lower-case public text", theLower, false, true},
      {"empty", "", false, false},
      {"odd length", thePublicText.substr(1), false, false},
      {"not hex", "ZZ" + thePublicText.substr(2), false, false},
      {"trailing byte", thePublicText + "00", false, false},
      {"truncated", thePublicText.substr(0, thePublicText.size() - 2), false, false},
      {"not DER", "0102030405", false, false},
  };
  for (const Case& c : theCases) {
    qfRSACryptor theCryptor;
    EXPECT_EQ(c.privateOk, theCryptor.setPrivateKeyText(c.text)) << c.what;
    EXPECT_EQ(c.privateOk, theCryptor.hasPrivateKey()) << c.what;
    EXPECT_EQ(c.publicOk, theCryptor.setPublicKeyText(c.text)) << c.what;
    EXPECT_EQ(c.publicOk, theCryptor.hasPublicKey()) << c.what;
    if (c.publicOk) {
      EXPECT_EQ(thePublicText, theCryptor.publicKeyText()) << c.what;
    }
  }
}

TEST_F(RSACryptorTest, CopiedKeysWorkAndAreIndependent) {
  qfRSACryptor theCopy;
  // The copy takes the texts, so the modulus size and the ability to decrypt must follow from
  // parsing them again.
  ASSERT_TRUE(theCopy.copyKeysFrom(*theKeys));
  EXPECT_EQ(theKeys->privateKeyText(), theCopy.privateKeyText());
  EXPECT_EQ(theKeys->publicKeyText(), theCopy.publicKeyText());
  EXPECT_EQ(2048u, theCopy.modulusSize());

  const std::vector<uint8_t> thePlain = pattern(64);
  std::vector<uint8_t> theCipher;
  std::vector<uint8_t> theDecrypted;
  ASSERT_EQ(256u, theKeys->encrypt(thePlain.data(), thePlain.size(), theCipher));
  ASSERT_EQ(64u, theCopy.decrypt(theCipher.data(), theCipher.size(), theDecrypted));
  EXPECT_EQ(thePlain, theDecrypted);

  // A new (small, quick) pair replaces both halves; the original is untouched and the new
  // private key cannot open a ciphertext of the old pair.
  ASSERT_TRUE(theCopy.generateKeyPair(1024));
  EXPECT_EQ(1024u, theCopy.modulusSize());
  EXPECT_NE(theKeys->publicKeyText(), theCopy.publicKeyText());
  EXPECT_EQ(0u, theCopy.decrypt(theCipher.data(), theCipher.size(), theDecrypted));
  ASSERT_EQ(64u, theKeys->decrypt(theCipher.data(), theCipher.size(), theDecrypted));

  // After clear, both parsed keys and the texts are gone.
  theCopy.clear();
  EXPECT_FALSE(theCopy.hasPrivateKey());
  EXPECT_FALSE(theCopy.hasPublicKey());
  EXPECT_TRUE(theCopy.privateKeyText().empty());
}

TEST(CryptorRandString, LengthAndAlphabet) {
  EXPECT_EQ("", qfCryptor::rand_string(0));
  const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::set<char> theSeen;
  std::set<std::string> theTokens;
  // 50 tokens for each length give 50 × 152 = 7600 characters in all for theSeen.
  for (size_t theLength : {1, 2, 3, 4, 42, 100}) {
    for (int i = 0; i < 50; ++i) {
      const std::string theToken = qfCryptor::rand_string(theLength);
      ASSERT_EQ(theLength, theToken.size());
      ASSERT_EQ(std::string::npos, theToken.find_first_not_of(kAlphabet)) << theToken;
      theSeen.insert(theToken.begin(), theToken.end());
      if (theLength == 42)
        theTokens.insert(theToken);
    }
  }
  // Only the 42-character tokens are collected, so 50 distinct entries means no two of those 50
  // tokens matched.
  EXPECT_EQ(50u, theTokens.size()); // no repeats among 42-character tokens
  // Both URL-safe characters turn up in this many random characters (failure odds ~1e-40).
  EXPECT_TRUE(theSeen.count('-'));
  EXPECT_TRUE(theSeen.count('_'));
}

} // namespace
