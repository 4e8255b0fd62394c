// qfCfbDecryptor: AES-128-CFB (128-bit feedback) decryption of one continuous stream, with
// the block cipher run over many blocks at once.
//
// Encrypting in CFB mode is serial: each block's keystream is the cipher of the ciphertext
// block before it, which does not exist until that block is encrypted. Decrypting is not:
// the ciphertext has arrived, so the keystream of a whole run of blocks is the block cipher
// (ECB) of the run shifted by one block, which the crypto library computes several blocks
// at a time. The decryptor does that and XORs the keystream in; the library's own CFB
// decryption takes one block at a time. The output is the same, byte for byte, however the
// stream is cut into calls.
//
// One thread uses a decryptor at a time. Key material is wiped when it is destroyed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

struct evp_cipher_ctx_st;

class qfCfbDecryptor {
public:
  static constexpr size_t kBlockSize = 16;

  qfCfbDecryptor();
  qfCfbDecryptor(const qfCfbDecryptor&) = delete;
  qfCfbDecryptor& operator=(const qfCfbDecryptor&) = delete;
  ~qfCfbDecryptor();

  // Starts the stream with a 16-byte key and a 16-byte IV. False when the crypto library
  // fails.
  bool start(const uint8_t* inKey, const uint8_t* inIV);
  // Decrypts the next inCount bytes of the stream in place. False when the crypto library
  // fails (the stream is then unusable).
  bool decrypt(uint8_t* ioData, size_t inCount);

private:
  // Blocks of keystream made per run: 4 KiB, which stays in the first-level cache.
  static constexpr size_t kRunBlocks = 256;

  struct ContextDeleter {
    void operator()(evp_cipher_ctx_st* inContext) const;
  };

  // ECB-encrypts inCount bytes (a whole number of blocks) into outOut.
  bool cipher(const uint8_t* inIn, size_t inCount, uint8_t* outOut);
  // Decrypts one byte the way the stream defines it, a new keystream block every 16 bytes.
  bool decryptByte(uint8_t& ioByte);

  std::unique_ptr<evp_cipher_ctx_st, ContextDeleter> itsContext;
  // The ciphertext block the next keystream block is made from; while a block is partly
  // used (itsUsed > 0), its first itsUsed bytes are the current block's ciphertext so far.
  std::array<uint8_t, kBlockSize> itsRegister{};
  // The keystream of the current, partly used block.
  std::array<uint8_t, kBlockSize> itsBlockStream{};
  size_t itsUsed = 0;
  std::array<uint8_t, kRunBlocks * kBlockSize> itsKeystream{};
};
