/*
 * Produces random bytes and URL-safe random tokens from OpenSSL's RAND_bytes. fillRandom is the
 * single path to the generator: on failure it logs the library's reason and throws. rand_string
 * encodes its bytes with EVP_EncodeBlock and holds both the bytes and their text in WipedBuffer
 * objects, so both are cleansed when released, also when fillRandom throws.
 */
#include "lattix/netobjects/qfCryptor.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "lattix/core/qfErrors.h"
#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"

namespace {

// Memory that held random secrets: wiped before it is released.
class WipedBuffer {
public:
  explicit WipedBuffer(size_t inSize) : itsBytes(inSize) {}
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;
  // Runs on every exit path of rand_string, including a throw from fillRandom.
  ~WipedBuffer() {
    if (!itsBytes.empty())
      OPENSSL_cleanse(itsBytes.data(), itsBytes.size());
  }
  uint8_t* data() { return itsBytes.data(); }
  size_t size() const { return itsBytes.size(); }

private:
  std::vector<uint8_t> itsBytes;
};

// Takes the earliest queued error code and then empties the queue, so a later failure does not
// report this one's reason.
std::string libraryReason() {
  const unsigned long theCode = ERR_get_error();
  ERR_clear_error();
  if (theCode == 0)
    return "unknown reason";
  char theText[256] = {};
  ERR_error_string_n(theCode, theText, sizeof(theText));
  return theText;
}

// Fills the buffer from the library's generator; inWho names the caller in the log line.
void fillRandom(uint8_t* outBuffer, size_t inCount, const char* inWho) {
  while (inCount > 0) {
    // RAND_bytes takes an int count, so a request above INT_MAX is filled in INT_MAX pieces.
    const int theChunk = static_cast<int>(std::min<size_t>(inCount, INT_MAX));
    if (RAND_bytes(outBuffer, theChunk) != 1) {
      qfInfoLog::get().logText(
          0, fmt::format("qfCryptor::{}: Failed to create RNG: {}", inWho, libraryReason()));
      throw qfException(qfErr_cryptStart, kTextCryptStart);
    }
    outBuffer += theChunk;
    inCount -= static_cast<size_t>(theChunk);
  }
}

} // namespace

void qfCryptor::randomBytes(uint8_t* outBuffer, size_t inCount) {
  fillRandom(outBuffer, inCount, "randomBytes");
}

std::string qfCryptor::rand_string(size_t inCount) {
  if (inCount == 0)
    return {};
  WipedBuffer theBytes(inCount);
  fillRandom(theBytes.data(), theBytes.size(), "rand_string");

  // Standard Base64 of the bytes (no line breaks), then the URL-safe alphabet. Encoding in
  // groups of three bytes keeps each call within the encoder's int arguments.
  constexpr size_t kGroupBytes = 3 * 1024 * 1024;
  std::string theToken;
  theToken.reserve(inCount);
  // EVP_EncodeBlock writes 4 characters per 3 bytes plus a terminating NUL: for 10 bytes, 4*4+1 =
  // 17. kGroupBytes is a multiple of 3, so only the last group can end in '=' padding.
  WipedBuffer theText(4 * ((std::min(inCount, kGroupBytes) + 2) / 3) + 1);
  // The loop also stops as soon as the token is long enough, so later groups of random bytes are
  // then never encoded.
  for (size_t theOffset = 0; theOffset < inCount && theToken.size() < inCount;
       theOffset += kGroupBytes) {
    const size_t theChunk = std::min(kGroupBytes, inCount - theOffset);
    const int theLength = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(theText.data()),
                                          theBytes.data() + theOffset, static_cast<int>(theChunk));
    // n bytes encode to at least ceil(4n/3) characters before any padding, which is at least n, so
    // the cut to inCount never reaches '='. For example, 1 byte encodes to four characters ending
    // in "==", and only the first is kept.
    for (int i = 0; i < theLength && theToken.size() < inCount; ++i) {
      const char theChar = static_cast<char>(theText.data()[i]);
      theToken.push_back(theChar == '+' ? '-' : theChar == '/' ? '_' : theChar);
    }
  }
  return theToken;
}
