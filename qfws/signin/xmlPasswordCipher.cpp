/*
 * Encrypts a password under a key text and decrypts it again within the same process. Each call
 * derives a 16-byte AES key from a random 32-byte process key, a fixed context and the caller's
 * key text, then runs AES-128-CFB128 with a fresh random IV. The output is upper-case hex of the
 * IV followed by the cipher text. decrypt reverses this and gives an empty string for malformed
 * input or a cipher failure. Derived keys are wiped with OPENSSL_cleanse before either function
 * returns or throws.
 */
#include "qfws/signin/xmlPasswordCipher.h"

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "lattix/core/qfException.h"
#include "lattix/core/qfText.h"
#include "lattix/netobjects/qfCryptor.h"

namespace {

constexpr size_t kKeySize = 16;
constexpr size_t kIvSize = 16;
constexpr size_t kProcessKeySize = 32;
// sizeof counts the terminating zero, which deriveKey hashes too, so that byte separates the
// context from the key text.
constexpr char kKeyContext[] = "xmlSessionManager password";

using Key = std::array<uint8_t, kKeySize>;

// Made on first use, never changed afterwards.
const std::array<uint8_t, kProcessKeySize>& processKey() {
  // This is a function-local static: by the language's rules the lambda runs once, on the first
  // call, even when calls race.
  static const std::array<uint8_t, kProcessKeySize> key = [] {
    std::array<uint8_t, kProcessKeySize> bytes{};
    qfCryptor::randomBytes(bytes.data(), bytes.size());
    return bytes;
  }();
  return key;
}

Key deriveKey(std::string_view inKeyText) {
  // The hashed input is the 32 process-key bytes, then the context with its zero byte, then the
  // key text.
  std::vector<uint8_t> input(processKey().begin(), processKey().end());
  input.insert(input.end(), kKeyContext, kKeyContext + sizeof(kKeyContext));
  input.insert(input.end(), inKeyText.begin(), inKeyText.end());
  std::array<uint8_t, SHA256_DIGEST_LENGTH> digest{};
  SHA256(input.data(), input.size(), digest.data());
  OPENSSL_cleanse(input.data(), input.size());
  Key key{};
  // The key is the first 16 of the 32 digest bytes.
  std::copy_n(digest.begin(), kKeySize, key.begin());
  OPENSSL_cleanse(digest.data(), digest.size());
  return key;
}

// Lets unique_ptr free the cipher context on every return path of runCipher.
struct ContextFree {
  void operator()(EVP_CIPHER_CTX* inContext) const { EVP_CIPHER_CTX_free(inContext); }
};

// AES-128-CFB128 over inData; CFB keeps the length.
bool runCipher(bool inEncrypt, const Key& inKey, const uint8_t* inIv, const uint8_t* inData,
               size_t inLength, uint8_t* outData) {
  std::unique_ptr<EVP_CIPHER_CTX, ContextFree> context(EVP_CIPHER_CTX_new());
  if (!context)
    return false;
  int count = 0;
  int finalCount = 0;
  // Every OpenSSL call must return 1. CFB is a stream mode, so Final adds no bytes, and the total
  // written must equal inLength.
  return EVP_CipherInit_ex(context.get(), EVP_aes_128_cfb128(), nullptr, inKey.data(), inIv,
                           inEncrypt ? 1 : 0) == 1 &&
         EVP_CipherUpdate(context.get(), outData, &count, inData, static_cast<int>(inLength)) ==
             1 &&
         EVP_CipherFinal_ex(context.get(), outData + count, &finalCount) == 1 &&
         static_cast<size_t>(count + finalCount) == inLength;
}

// Digits are upper case on output; hexValue also accepts lower case on input.
constexpr char kHexDigits[] = "0123456789ABCDEF";

int hexValue(char inChar) {
  if (inChar >= '0' && inChar <= '9')
    return inChar - '0';
  if (inChar >= 'A' && inChar <= 'F')
    return inChar - 'A' + 10;
  if (inChar >= 'a' && inChar <= 'f')
    return inChar - 'a' + 10;
  return -1;
}

} // namespace

namespace xmlPasswordCipher {

std::string encrypt(std::string_view inKeyText, std::string_view inPlain) {
  Key key = deriveKey(inKeyText);
  // The buffer holds the IV followed by cipher text of the plain text's length: a 5-byte password
  // gives 21 bytes, which is 42 hex characters.
  std::vector<uint8_t> bytes(kIvSize + inPlain.size());
  qfCryptor::randomBytes(bytes.data(), kIvSize);
  const bool ok =
      runCipher(true, key, bytes.data(), reinterpret_cast<const uint8_t*>(inPlain.data()),
                inPlain.size(), bytes.data() + kIvSize);
  // The key is wiped before the failure check, so the throwing path leaves no copy either.
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok)
    throw qfException(qfErr_cryptStart, kTextCryptStart);
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t byte : bytes) {
    text += kHexDigits[byte >> 4];
    text += kHexDigits[byte & 0x0F];
  }
  return text;
}

std::string decrypt(std::string_view inKeyText, std::string_view inCipherText) {
  // Rejects an odd length, or fewer than 32 characters, which is the hex length of the IV alone.
  if (inCipherText.size() % 2 != 0 || inCipherText.size() < kIvSize * 2)
    return std::string();
  std::vector<uint8_t> bytes(inCipherText.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int high = hexValue(inCipherText[2 * i]);
    const int low = hexValue(inCipherText[2 * i + 1]);
    if (high < 0 || low < 0)
      return std::string();
    // Two characters make one byte, high nibble first: "4F" gives 0x4F.
    bytes[i] = static_cast<uint8_t>(high << 4 | low);
  }
  Key key = deriveKey(inKeyText);
  // The plain text is the byte count less the IV: 42 characters give 21 bytes and 5 plain bytes.
  std::string plain(bytes.size() - kIvSize, '\0');
  const bool ok = runCipher(false, key, bytes.data(), bytes.data() + kIvSize,
                            bytes.size() - kIvSize, reinterpret_cast<uint8_t*>(plain.data()));
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) {
    // A failed run wipes whatever was written before the empty result is returned.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::string();
  }
  return plain;
}

} // namespace xmlPasswordCipher
