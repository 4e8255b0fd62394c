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
constexpr char kKeyContext[] = "xmlSessionManager password";

using Key = std::array<uint8_t, kKeySize>;

// Made on first use, never changed afterwards.
const std::array<uint8_t, kProcessKeySize>& processKey() {
  static const std::array<uint8_t, kProcessKeySize> theKey = [] {
    std::array<uint8_t, kProcessKeySize> theBytes{};
    qfCryptor::randomBytes(theBytes.data(), theBytes.size());
    return theBytes;
  }();
  return theKey;
}

Key deriveKey(std::string_view inKeyText) {
  std::vector<uint8_t> theInput(processKey().begin(), processKey().end());
  theInput.insert(theInput.end(), kKeyContext, kKeyContext + sizeof(kKeyContext));
  theInput.insert(theInput.end(), inKeyText.begin(), inKeyText.end());
  std::array<uint8_t, SHA256_DIGEST_LENGTH> theDigest{};
  SHA256(theInput.data(), theInput.size(), theDigest.data());
  OPENSSL_cleanse(theInput.data(), theInput.size());
  Key theKey{};
  std::copy_n(theDigest.begin(), kKeySize, theKey.begin());
  OPENSSL_cleanse(theDigest.data(), theDigest.size());
  return theKey;
}

struct ContextFree {
  void operator()(EVP_CIPHER_CTX* inContext) const { EVP_CIPHER_CTX_free(inContext); }
};

// AES-128-CFB128 over inData; CFB keeps the length.
bool runCipher(bool inEncrypt, const Key& inKey, const uint8_t* inIv, const uint8_t* inData,
               size_t inLength, uint8_t* outData) {
  std::unique_ptr<EVP_CIPHER_CTX, ContextFree> theContext(EVP_CIPHER_CTX_new());
  if (!theContext)
    return false;
  int theCount = 0;
  int theFinal = 0;
  return EVP_CipherInit_ex(theContext.get(), EVP_aes_128_cfb128(), nullptr, inKey.data(), inIv,
                           inEncrypt ? 1 : 0) == 1 &&
         EVP_CipherUpdate(theContext.get(), outData, &theCount, inData,
                          static_cast<int>(inLength)) == 1 &&
         EVP_CipherFinal_ex(theContext.get(), outData + theCount, &theFinal) == 1 &&
         static_cast<size_t>(theCount + theFinal) == inLength;
}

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
  Key theKey = deriveKey(inKeyText);
  std::vector<uint8_t> theBytes(kIvSize + inPlain.size());
  qfCryptor::randomBytes(theBytes.data(), kIvSize);
  const bool theOk =
      runCipher(true, theKey, theBytes.data(), reinterpret_cast<const uint8_t*>(inPlain.data()),
                inPlain.size(), theBytes.data() + kIvSize);
  OPENSSL_cleanse(theKey.data(), theKey.size());
  if (!theOk)
    throw qfException(qfErr_cryptStart, kTextCryptStart);
  std::string theText;
  theText.reserve(theBytes.size() * 2);
  for (uint8_t theByte : theBytes) {
    theText += kHexDigits[theByte >> 4];
    theText += kHexDigits[theByte & 0x0F];
  }
  return theText;
}

std::string decrypt(std::string_view inKeyText, std::string_view inCipherText) {
  if (inCipherText.size() % 2 != 0 || inCipherText.size() < kIvSize * 2)
    return std::string();
  std::vector<uint8_t> theBytes(inCipherText.size() / 2);
  for (size_t i = 0; i < theBytes.size(); ++i) {
    const int theHigh = hexValue(inCipherText[2 * i]);
    const int theLow = hexValue(inCipherText[2 * i + 1]);
    if (theHigh < 0 || theLow < 0)
      return std::string();
    theBytes[i] = static_cast<uint8_t>(theHigh << 4 | theLow);
  }
  Key theKey = deriveKey(inKeyText);
  std::string thePlain(theBytes.size() - kIvSize, '\0');
  const bool theOk =
      runCipher(false, theKey, theBytes.data(), theBytes.data() + kIvSize,
                theBytes.size() - kIvSize, reinterpret_cast<uint8_t*>(thePlain.data()));
  OPENSSL_cleanse(theKey.data(), theKey.size());
  if (!theOk) {
    OPENSSL_cleanse(thePlain.data(), thePlain.size());
    return std::string();
  }
  return thePlain;
}

} // namespace xmlPasswordCipher
