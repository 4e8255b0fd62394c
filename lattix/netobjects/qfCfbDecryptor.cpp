/*
 * Decrypts AES-128-CFB with the block cipher run forward in ECB mode. start loads the key and IV.
 * decrypt then splits each call into three parts: the rest of a block an earlier call began, whole
 * blocks in runs of up to kRunBlocks, and a last partial block. The byte path keeps itsRegister,
 * itsBlockStream and itsUsed so the next call can resume mid-block. The run path starts only with
 * itsUsed at zero and leaves it at zero. cipher is the only call into the library, and it fails
 * whenever no start has succeeded.
 */
#include "lattix/netobjects/qfCfbDecryptor.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

void qfCfbDecryptor::ContextDeleter::operator()(evp_cipher_ctx_st* inContext) const {
  EVP_CIPHER_CTX_free(inContext); // also wipes the key schedule
}

qfCfbDecryptor::qfCfbDecryptor() = default;

qfCfbDecryptor::~qfCfbDecryptor() {
  // The cipher context itself is freed by ContextDeleter after this body runs, when the members
  // are destroyed.
  OPENSSL_cleanse(itsRegister.data(), itsRegister.size());
  OPENSSL_cleanse(itsBlockStream.data(), itsBlockStream.size());
  OPENSSL_cleanse(itsKeystream.data(), itsKeystream.size());
}

bool qfCfbDecryptor::start(const uint8_t* inKey, const uint8_t* inIV) {
  itsContext.reset(EVP_CIPHER_CTX_new());
  // CFB decryption uses the cipher's encrypt direction (1), and ECB takes no IV. Padding is off,
  // so each update returns exactly the bytes it was given, which cipher checks.
  if (!itsContext ||
      EVP_CipherInit_ex2(itsContext.get(), EVP_aes_128_ecb(), inKey, nullptr, 1, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(itsContext.get(), 0) != 1) {
    // A failed start leaves no context, so every later decrypt returns false.
    itsContext.reset();
    return false;
  }
  std::memcpy(itsRegister.data(), inIV, kBlockSize);
  itsUsed = 0;
  return true;
}

bool qfCfbDecryptor::cipher(const uint8_t* inIn, size_t inCount, uint8_t* outOut) {
  int theLength = 0;
  return itsContext &&
         EVP_EncryptUpdate(itsContext.get(), outOut, &theLength, inIn, static_cast<int>(inCount)) ==
             1 &&
         theLength == static_cast<int>(inCount);
}

// Example at itsUsed 0: a new keystream block is made from the register, and the ciphertext byte
// goes into register[0]. After 16 bytes the register holds the whole ciphertext block, ready to
// make the next keystream block.
bool qfCfbDecryptor::decryptByte(uint8_t& ioByte) {
  if (itsUsed == 0 && !cipher(itsRegister.data(), kBlockSize, itsBlockStream.data()))
    return false;
  const uint8_t theCipherByte = ioByte;
  ioByte = static_cast<uint8_t>(theCipherByte ^ itsBlockStream[itsUsed]);
  itsRegister[itsUsed] = theCipherByte;
  itsUsed = (itsUsed + 1) % kBlockSize;
  return true;
}

bool qfCfbDecryptor::decrypt(uint8_t* ioData, size_t inCount) {
  // The rest of a block an earlier call began.
  for (; inCount > 0 && itsUsed != 0; ++ioData, --inCount)
    if (!decryptByte(*ioData))
      return false;

  // Whole blocks, a run at a time: the keystream of the run's first block comes from the
  // register, that of every later block from the ciphertext block before it.
  while (inCount >= kBlockSize) {
    // Example: 5000 bytes starting on a block edge give a 256-block run (4096 bytes), then a
    // 56-block run (896 bytes), then 8 bytes byte by byte.
    const size_t theBlocks = std::min(inCount / kBlockSize, kRunBlocks);
    const size_t theBytes = theBlocks * kBlockSize;
    // Both cipher calls read the ciphertext before the XOR below overwrites it in place.
    if (!cipher(itsRegister.data(), kBlockSize, itsKeystream.data()) ||
        (theBlocks > 1 && !cipher(ioData, theBytes - kBlockSize, itsKeystream.data() + kBlockSize)))
      return false;
    // Must come before the XOR: the register takes the run's last ciphertext block while it is
    // still ciphertext.
    std::memcpy(itsRegister.data(), ioData + theBytes - kBlockSize, kBlockSize);
    // theBytes is a multiple of 16, so the 8-byte words cover the run exactly.
    for (size_t i = 0; i < theBytes; i += sizeof(uint64_t)) {
      uint64_t theWord;
      uint64_t theStream;
      std::memcpy(&theWord, ioData + i, sizeof(theWord));
      std::memcpy(&theStream, itsKeystream.data() + i, sizeof(theStream));
      theWord ^= theStream;
      std::memcpy(ioData + i, &theWord, sizeof(theWord));
    }
    ioData += theBytes;
    inCount -= theBytes;
  }

  // A last, partial block.
  for (; inCount > 0; ++ioData, --inCount)
    if (!decryptByte(*ioData))
      return false;
  return true;
}
