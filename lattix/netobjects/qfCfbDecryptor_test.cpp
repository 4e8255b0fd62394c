#include "lattix/netobjects/qfCfbDecryptor.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

namespace {

// The library's own AES-128-CFB encryption of inPlain, in one piece.
std::vector<uint8_t> libraryEncrypt(const uint8_t* inKey, const uint8_t* inIV,
                                    const std::vector<uint8_t>& inPlain) {
  EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
  std::vector<uint8_t> cipher(inPlain.size());
  int length = 0;
  EXPECT_EQ(1, EVP_CipherInit_ex2(context, EVP_aes_128_cfb128(), inKey, inIV, 1, nullptr));
  EXPECT_EQ(1, EVP_CipherUpdate(context, cipher.data(), &length, inPlain.data(),
                                static_cast<int>(inPlain.size())));
  EVP_CIPHER_CTX_free(context);
  return cipher;
}

// However the stream is cut into calls, the decryptor gives back exactly the plain text the
// library's CFB encryption started from: partial blocks, single bytes, runs longer than the
// decryptor's own run length, and cuts that leave a block half used.
TEST(qfCfbDecryptor, MatchesTheLibraryForEveryWayOfCuttingTheStream) {
  uint8_t key[16];
  uint8_t iv[16];
  ASSERT_EQ(1, RAND_bytes(key, sizeof(key)));
  ASSERT_EQ(1, RAND_bytes(iv, sizeof(iv)));
  std::vector<uint8_t> plain(70001);
  ASSERT_EQ(1, RAND_bytes(plain.data(), static_cast<int>(plain.size())));
  const std::vector<uint8_t> cipher = libraryEncrypt(key, iv, plain);

  const std::vector<std::vector<size_t>> cuttings = {
      {70001},                       // all at once
      {1},                           // byte by byte
      {16},                          // whole blocks
      {15, 17, 1, 31, 33},           // never on a block edge for long
      {4096, 4097, 3, 5000, 12},     // runs longer than the decryptor's run
      {30012, 5, 10240, 0, 7, 9999}, // packet-like reads, with an empty one
  };
  for (const std::vector<size_t>& cutting : cuttings) {
    qfCfbDecryptor decryptor;
    ASSERT_TRUE(decryptor.start(key, iv));
    std::vector<uint8_t> data = cipher;
    size_t done = 0;
    for (size_t turn = 0; done < data.size(); ++turn) {
      const size_t piece = std::min(cutting[turn % cutting.size()], data.size() - done);
      ASSERT_TRUE(decryptor.decrypt(data.data() + done, piece));
      done += piece;
    }
    EXPECT_EQ(plain, data) << "cut into pieces starting with " << cutting.front();
  }
}

TEST(qfCfbDecryptor, DecryptsNothingBeforeItIsStarted) {
  qfCfbDecryptor decryptor;
  uint8_t bytes[32] = {};
  EXPECT_FALSE(decryptor.decrypt(bytes, sizeof(bytes)));
}

} // namespace
