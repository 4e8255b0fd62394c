// qfRSACryptor: the RSA key pair of a net-object endpoint and the one operation each half
// of it serves: the client encrypts its session key block under the server's public key,
// the server decrypts it with its private key.
//
// Keys travel and are stored as text: the private key is the upper-case hexadecimal of its
// PKCS #8 (PrivateKeyInfo) DER encoding, the public key the upper-case hexadecimal of its
// X.509 SubjectPublicKeyInfo DER encoding. Generated keys have the public exponent 17.
// Encryption is RSAES-OAEP with SHA-1 and MGF1-SHA-1 (PKCS #1 v2), as every peer expects.
//
// Keys live in memory only; the private key text and its parsed form are wiped when they
// are replaced or the cryptor is destroyed. Nothing here logs key material.
//
// Not thread-safe: a cryptor belongs to one endpoint. Accepted connections get their own
// cryptor with copies of the listener's key texts (copyKeysFrom).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct evp_pkey_st;

class qfRSACryptor {
public:
  static constexpr uint32_t kPublicExponent = 17;

  qfRSACryptor();
  qfRSACryptor(const qfRSACryptor&) = delete;
  qfRSACryptor& operator=(const qfRSACryptor&) = delete;
  ~qfRSACryptor();

  // Generates a fresh key pair with a modulus of inModulusBits bits and replaces both keys.
  // Returns false (and leaves the keys as they were) when the library fails.
  bool generateKeyPair(uint32_t inModulusBits);

  // Replace one key from its text. Upper- or lower-case hexadecimal is accepted (the text
  // is kept in upper case); the DER must be an RSA key in the format named above. An invalid text
  // leaves that key unset and returns false.
  bool setPrivateKeyText(const std::string& inText);
  bool setPublicKeyText(const std::string& inText);
  // Takes copies of both key texts of another cryptor (an accepted connection gets the
  // listener's keys this way). Returns false when a text does not parse.
  bool copyKeysFrom(const qfRSACryptor& inOther);
  // Forgets both keys.
  void clear();

  const std::string& privateKeyText() const { return itsPrivateKeyText; }
  const std::string& publicKeyText() const { return itsPublicKeyText; }
  bool hasPrivateKey() const { return itsPrivateKey != nullptr; }
  bool hasPublicKey() const { return itsPublicKey != nullptr; }
  // The modulus size in bits of the current key pair (0 when there is none).
  uint32_t modulusSize() const { return itsModulusBits; }

  // Encrypts inCount bytes with the public key into outCipher. Returns the ciphertext
  // length, 0 on failure (no public key, block too long for the modulus).
  size_t encrypt(const uint8_t* inData, size_t inCount, std::vector<uint8_t>& outCipher) const;
  // Decrypts a ciphertext with the private key into outPlain. Returns the plaintext length,
  // 0 on failure (no private key, not a ciphertext of this key). Callers wipe outPlain.
  size_t decrypt(const uint8_t* inCipher, size_t inCount, std::vector<uint8_t>& outPlain) const;

private:
  struct KeyDeleter {
    void operator()(evp_pkey_st* inKey) const;
  };
  using KeyPtr = std::unique_ptr<evp_pkey_st, KeyDeleter>;

  void forgetPrivateKey();
  void updateModulusBits();

  KeyPtr itsPrivateKey;
  KeyPtr itsPublicKey;
  std::string itsPrivateKeyText;
  std::string itsPublicKeyText;
  uint32_t itsModulusBits = 0;
};
