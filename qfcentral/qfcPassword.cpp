/*
 * Salted password hashing with OpenSSL. hash draws a 16-byte salt, derives 32 bytes with
 * PBKDF2-HMAC-SHA256, and joins scheme, iteration count, salt hex and hash hex with '$'. verify
 * splits such a text, derives again with the stored salt and count, and compares in constant time.
 */
#include "qfcentral/qfcPassword.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace {

constexpr char kScheme[] = "pbkdf2-sha256";
constexpr size_t kHashBytes = 32;

std::string toHex(const unsigned char* inBytes, size_t inCount) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(inCount * 2);
  for (size_t i = 0; i < inCount; ++i) {
    // The high nibble is written first, so byte 0xa7 becomes "a7".
    text += kDigits[inBytes[i] >> 4];
    text += kDigits[inBytes[i] & 15];
  }
  return text;
}

// Accepts only an even number of lower-case hex digits, so "A7" and "a" both return false.
bool fromHex(std::string_view inText, std::vector<unsigned char>& outBytes) {
  if (inText.size() % 2 != 0)
    return false;
  outBytes.clear();
  for (size_t i = 0; i < inText.size(); i += 2) {
    int value = 0;
    for (size_t j = 0; j < 2; ++j) {
      const char c = inText[i + j];
      int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (digit < 0)
        return false;
      value = value * 16 + digit;
    }
    outBytes.push_back(static_cast<unsigned char>(value));
  }
  return true;
}

std::vector<unsigned char> derive(std::string_view inPassword,
                                  const std::vector<unsigned char>& inSalt, unsigned inIterations) {
  std::vector<unsigned char> out(kHashBytes);
  if (PKCS5_PBKDF2_HMAC(inPassword.data(), static_cast<int>(inPassword.size()), inSalt.data(),
                        static_cast<int>(inSalt.size()), static_cast<int>(inIterations),
                        EVP_sha256(), static_cast<int>(out.size()), out.data()) != 1)
    throw std::runtime_error("PBKDF2 failed");
  return out;
}

} // namespace

namespace qfcPassword {

std::string randomHex(size_t inBytes) {
  std::vector<unsigned char> bytes(inBytes);
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
    throw std::runtime_error("no random bytes");
  return toHex(bytes.data(), bytes.size());
}

std::string hash(std::string_view inPassword) {
  std::vector<unsigned char> salt;
  // The salt goes through hex and back, so it is exactly the 16 bytes randomHex drew.
  fromHex(randomHex(16), salt);
  const std::vector<unsigned char> derived = derive(inPassword, salt, kIterations);
  return std::string(kScheme) + "$" + std::to_string(kIterations) + "$" +
         toHex(salt.data(), salt.size()) + "$" + toHex(derived.data(), derived.size());
}

bool verify(std::string_view inPassword, std::string_view inStored) {
  const size_t first = inStored.find('$');
  // Each search starts after the previous '$'. Fewer than three separators, or another scheme, is
  // refused before any derivation.
  const size_t second = first == std::string_view::npos ? first : inStored.find('$', first + 1);
  const size_t third = second == std::string_view::npos ? second : inStored.find('$', second + 1);
  if (third == std::string_view::npos || inStored.substr(0, first) != kScheme)
    return false;
  const std::string iterationText(inStored.substr(first + 1, second - first - 1));
  char* end = nullptr;
  const unsigned long iterations = std::strtoul(iterationText.c_str(), &end, 10);
  // The count must be plain decimal from 1 to 10,000,000, which caps the work a stored text can
  // ask for.
  if (iterationText.empty() || *end != 0 || iterations == 0 || iterations > 10000000)
    return false;
  std::vector<unsigned char> salt, expected;
  // The stored hash must decode to exactly 32 bytes before the comparison reads 32 bytes from each
  // side.
  if (!fromHex(inStored.substr(second + 1, third - second - 1), salt) ||
      !fromHex(inStored.substr(third + 1), expected) || expected.size() != kHashBytes)
    return false;
  const std::vector<unsigned char> derived =
      derive(inPassword, salt, static_cast<unsigned>(iterations));
  return CRYPTO_memcmp(derived.data(), expected.data(), kHashBytes) == 0;
}

bool equalTexts(std::string_view inLeft, std::string_view inRight) {
  if (inLeft.size() != inRight.size())
    return false;
  // Two empty texts are equal without a call to CRYPTO_memcmp.
  return inLeft.empty() || CRYPTO_memcmp(inLeft.data(), inRight.data(), inLeft.size()) == 0;
}

} // namespace qfcPassword
