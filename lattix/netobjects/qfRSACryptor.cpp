/*
 * Holds an RSA key pair and encrypts and decrypts with OAEP over SHA-1 through the OpenSSL EVP
 * interface. Keys cross the class boundary as uppercase hexadecimal text: the private key as PKCS
 * #8 DER and the public key as SubjectPublicKeyInfo DER, each held beside its parsed key object.
 * Every public key and cipher method clears the library's error queue on exit through a guard and
 * reports failure only by its result. The private key text, its DER bytes and the decrypted output
 * are wiped with OPENSSL_cleanse before their memory is given up. updateModulusBits recomputes the
 * cached size after each key change, from the private key when one is held.
 */
#include "lattix/netobjects/qfRSACryptor.h"
#include "lattix/core/qfText.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <limits>

namespace {

struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* inContext) const { EVP_PKEY_CTX_free(inContext); }
};
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

struct BignumDeleter {
  void operator()(BIGNUM* inNumber) const { BN_free(inNumber); }
};

struct Pkcs8Deleter {
  void operator()(PKCS8_PRIV_KEY_INFO* inInfo) const { PKCS8_PRIV_KEY_INFO_free(inInfo); }
};
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Deleter>;

// Bytes that may hold secret material: wiped before the memory is released.
struct SecretBytes {
  std::vector<uint8_t> itsBytes;
  SecretBytes() = default;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() {
    if (!itsBytes.empty())
      OPENSSL_cleanse(itsBytes.data(), itsBytes.size());
  }
};

// Cleansing overwrites the characters in place; clear alone would only set the length to zero and
// leave them in the string's buffer.
void wipe(std::string& ioText) {
  if (!ioText.empty())
    OPENSSL_cleanse(ioText.data(), ioText.size());
  ioText.clear();
}

// Two digits per byte, high nibble first, so 0x3C becomes "3C".
std::string toHex(const std::vector<uint8_t>& inBytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string theText;
  theText.reserve(inBytes.size() * 2);
  for (uint8_t byte : inBytes) {
    theText.push_back(kDigits[byte >> 4]);
    theText.push_back(kDigits[byte & 0x0F]);
  }
  return theText;
}

// False for an odd length or a character that is not a hexadecimal digit.
bool fromHex(const std::string& inText, std::vector<uint8_t>& outBytes) {
  outBytes.clear();
  if (inText.size() % 2 != 0)
    return false;
  outBytes.reserve(inText.size() / 2);
  for (size_t i = 0; i < inText.size(); i += 2) {
    // A negative result from qfHexValue marks a character that is not a digit and fails the whole
    // decode.
    const int theHigh = qfHexValue(inText[i]);
    const int theLow = qfHexValue(inText[i + 1]);
    if (theHigh < 0 || theLow < 0)
      return false;
    outBytes.push_back(static_cast<uint8_t>((theHigh << 4) | theLow));
  }
  return true;
}

// Library calls that fail (and decoders that try several formats) leave entries in the
// thread's error queue; a failure here is reported by the result alone, so the queue is
// left empty for whoever asks the library for a reason next.
struct ClearErrorsOnExit {
  ClearErrorsOnExit() = default;
  ClearErrorsOnExit(const ClearErrorsOnExit&) = delete;
  ClearErrorsOnExit& operator=(const ClearErrorsOnExit&) = delete;
  ~ClearErrorsOnExit() { ERR_clear_error(); }
};

bool isRSA(const EVP_PKEY* inKey) {
  return inKey != nullptr && EVP_PKEY_is_a(inKey, "RSA");
}

// PKCS #8 PrivateKeyInfo DER of a key pair, as hexadecimal text; empty on failure.
std::string privateKeyToText(EVP_PKEY* inKey) {
  // The key is first converted to a PrivateKeyInfo structure, and that structure is then encoded
  // to DER.
  Pkcs8Ptr theInfo(EVP_PKEY2PKCS8(inKey));
  if (!theInfo)
    return {};
  unsigned char* theDer = nullptr;
  const int theLength = i2d_PKCS8_PRIV_KEY_INFO(theInfo.get(), &theDer);
  if (theLength <= 0)
    return {};
  SecretBytes theBytes;
  theBytes.itsBytes.assign(theDer, theDer + theLength);
  // The library's buffer held private key material, so it is cleared as it is freed; the copy in
  // SecretBytes is wiped when the function returns.
  OPENSSL_clear_free(theDer, static_cast<size_t>(theLength));
  return toHex(theBytes.itsBytes);
}

// X.509 SubjectPublicKeyInfo DER of a key, as hexadecimal text; empty on failure.
std::string publicKeyToText(EVP_PKEY* inKey) {
  unsigned char* theDer = nullptr;
  const int theLength = i2d_PUBKEY(inKey, &theDer);
  if (theLength <= 0)
    return {};
  std::vector<uint8_t> theBytes(theDer, theDer + theLength);
  // The public encoding holds nothing secret and is freed without wiping.
  OPENSSL_free(theDer);
  return toHex(theBytes);
}

// Sets up an OAEP (SHA-1, MGF1-SHA-1) context for one encryption or decryption.
PkeyCtxPtr oaepContext(EVP_PKEY* inKey, bool inEncrypt) {
  // The context is bound to the given key; padding and both digests can be set only after the
  // encrypt or decrypt init, which is why the init comes first.
  PkeyCtxPtr theContext(EVP_PKEY_CTX_new_from_pkey(nullptr, inKey, nullptr));
  if (!theContext)
    return nullptr;
  const int theInit =
      inEncrypt ? EVP_PKEY_encrypt_init(theContext.get()) : EVP_PKEY_decrypt_init(theContext.get());
  if (theInit <= 0 || EVP_PKEY_CTX_set_rsa_padding(theContext.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(theContext.get(), EVP_sha1()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(theContext.get(), EVP_sha1()) <= 0)
    return nullptr;
  return theContext;
}

} // namespace

void qfRSACryptor::KeyDeleter::operator()(evp_pkey_st* inKey) const {
  EVP_PKEY_free(inKey);
}

qfRSACryptor::qfRSACryptor() = default;

qfRSACryptor::~qfRSACryptor() {
  forgetPrivateKey();
}

void qfRSACryptor::forgetPrivateKey() {
  itsPrivateKey.reset(); // the library wipes the key's numbers when it frees them
  wipe(itsPrivateKeyText);
}

void qfRSACryptor::clear() {
  forgetPrivateKey();
  itsPublicKey.reset();
  itsPublicKeyText.clear();
  itsModulusBits = 0;
}

void qfRSACryptor::updateModulusBits() {
  const EVP_PKEY* theKey = itsPrivateKey ? itsPrivateKey.get() : itsPublicKey.get();
  itsModulusBits = theKey != nullptr ? static_cast<uint32_t>(EVP_PKEY_get_bits(theKey)) : 0;
}

bool qfRSACryptor::generateKeyPair(uint32_t inModulusBits) {
  const ClearErrorsOnExit theErrorGuard;
  // The library takes the size as an int, so a larger value is refused instead of turning
  // negative.
  if (inModulusBits > static_cast<uint32_t>(std::numeric_limits<int>::max()))
    return false;
  PkeyCtxPtr theContext(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!theContext || EVP_PKEY_keygen_init(theContext.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(theContext.get(), static_cast<int>(inModulusBits)) <= 0)
    return false;
  // The public exponent is set explicitly from kPublicExponent rather than left to the library.
  std::unique_ptr<BIGNUM, BignumDeleter> theExponent(BN_new());
  if (!theExponent || BN_set_word(theExponent.get(), kPublicExponent) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(theContext.get(), theExponent.get()) <= 0)
    return false;
  EVP_PKEY* theGenerated = nullptr;
  if (EVP_PKEY_generate(theContext.get(), &theGenerated) <= 0)
    return false;
  KeyPtr theKey(theGenerated);

  std::string thePrivateText = privateKeyToText(theKey.get());
  std::string thePublicText = publicKeyToText(theKey.get());
  if (thePrivateText.empty() || thePublicText.empty()) {
    wipe(thePrivateText);
    return false;
  }
  // The public half is held as its own key object, exactly as a peer would parse it.
  std::vector<uint8_t> theBytes;
  // Parsing the encoding just produced gives a public key object separate from the pair.
  fromHex(thePublicText, theBytes);
  const unsigned char* theCursor = theBytes.data();
  KeyPtr thePublicKey(d2i_PUBKEY(nullptr, &theCursor, static_cast<long>(theBytes.size())));
  if (!thePublicKey) {
    wipe(thePrivateText);
    return false;
  }

  // The old keys are replaced only after every step above has succeeded, so a failed generation
  // leaves the previous pair in place.
  forgetPrivateKey();
  itsPrivateKey = std::move(theKey);
  itsPrivateKeyText = std::move(thePrivateText);
  itsPublicKey = std::move(thePublicKey);
  itsPublicKeyText = std::move(thePublicText);
  updateModulusBits();
  return true;
}

bool qfRSACryptor::setPrivateKeyText(const std::string& inText) {
  const ClearErrorsOnExit theErrorGuard;
  // The old private key is dropped first, so text that fails to parse leaves the cryptor with no
  // private key rather than the previous one.
  forgetPrivateKey();
  SecretBytes theDer;
  bool theResult = false;
  if (fromHex(inText, theDer.itsBytes) && !theDer.itsBytes.empty()) {
    const unsigned char* theCursor = theDer.itsBytes.data();
    const long theLength = static_cast<long>(theDer.itsBytes.size());
    Pkcs8Ptr theInfo(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &theCursor, theLength));
    // The whole text must be the one structure.
    if (theInfo && theCursor == theDer.itsBytes.data() + theLength) {
      KeyPtr theKey(EVP_PKCS82PKEY(theInfo.get()));
      // A valid PKCS #8 structure that holds a key of another type is refused.
      if (isRSA(theKey.get())) {
        itsPrivateKey = std::move(theKey);
        // The stored text is re-encoded from the decoded bytes with toHex's uppercase digits.
        itsPrivateKeyText = toHex(theDer.itsBytes);
        theResult = true;
      }
    }
  }
  updateModulusBits();
  return theResult;
}

bool qfRSACryptor::setPublicKeyText(const std::string& inText) {
  const ClearErrorsOnExit theErrorGuard;
  itsPublicKey.reset();
  itsPublicKeyText.clear();
  std::vector<uint8_t> theDer;
  bool theResult = false;
  if (fromHex(inText, theDer) && !theDer.empty()) {
    const unsigned char* theCursor = theDer.data();
    const long theLength = static_cast<long>(theDer.size());
    KeyPtr theKey(d2i_PUBKEY(nullptr, &theCursor, theLength));
    // A non-RSA key or trailing bytes after the structure both leave the public key empty.
    if (isRSA(theKey.get()) && theCursor == theDer.data() + theLength) {
      itsPublicKey = std::move(theKey);
      itsPublicKeyText = toHex(theDer);
      theResult = true;
    }
  }
  updateModulusBits();
  return theResult;
}

bool qfRSACryptor::copyKeysFrom(const qfRSACryptor& inOther) {
  // Copying onto itself would first forget the private key it is about to read, so it returns
  // early.
  if (&inOther == this)
    return true;
  bool theResult = true;
  // Both halves are attempted even when the first fails; the result is false if either failed.
  if (inOther.hasPrivateKey())
    theResult = setPrivateKeyText(inOther.privateKeyText()) && theResult;
  else
    forgetPrivateKey();
  if (inOther.hasPublicKey()) {
    theResult = setPublicKeyText(inOther.publicKeyText()) && theResult;
  } else {
    itsPublicKey.reset();
    itsPublicKeyText.clear();
  }
  updateModulusBits();
  return theResult;
}

size_t qfRSACryptor::encrypt(const uint8_t* inData, size_t inCount,
                             std::vector<uint8_t>& outCipher) const {
  const ClearErrorsOnExit theErrorGuard;
  outCipher.clear();
  if (!itsPublicKey)
    return 0;
  PkeyCtxPtr theContext = oaepContext(itsPublicKey.get(), true);
  size_t theLength = 0;
  // The first call, with no output buffer, only reports the cipher length, which for RSA is the
  // modulus size, such as 256 bytes for a 2048-bit key.
  if (!theContext || EVP_PKEY_encrypt(theContext.get(), nullptr, &theLength, inData, inCount) <= 0)
    return 0;
  outCipher.resize(theLength);
  if (EVP_PKEY_encrypt(theContext.get(), outCipher.data(), &theLength, inData, inCount) <= 0) {
    outCipher.clear();
    return 0;
  }
  // Shrinks the vector to the length the second call actually wrote.
  outCipher.resize(theLength);
  return theLength;
}

size_t qfRSACryptor::decrypt(const uint8_t* inCipher, size_t inCount,
                             std::vector<uint8_t>& outPlain) const {
  const ClearErrorsOnExit theErrorGuard;
  // outPlain may still hold earlier plaintext, so it is wiped before being cleared.
  if (!outPlain.empty())
    OPENSSL_cleanse(outPlain.data(), outPlain.size());
  outPlain.clear();
  if (!itsPrivateKey || inCount == 0)
    return 0;
  PkeyCtxPtr theContext = oaepContext(itsPrivateKey.get(), false);
  size_t theLength = 0;
  // The size query gives an upper bound; the real plaintext is shorter by the padding, which is
  // why the vector is resized again below.
  if (!theContext ||
      EVP_PKEY_decrypt(theContext.get(), nullptr, &theLength, inCipher, inCount) <= 0)
    return 0;
  outPlain.resize(theLength);
  if (EVP_PKEY_decrypt(theContext.get(), outPlain.data(), &theLength, inCipher, inCount) <= 0) {
    OPENSSL_cleanse(outPlain.data(), outPlain.size());
    outPlain.clear();
    return 0;
  }
  // Wipe what the decryption did not use before the vector forgets it.
  OPENSSL_cleanse(outPlain.data() + theLength, outPlain.size() - theLength);
  outPlain.resize(theLength);
  return theLength;
}
