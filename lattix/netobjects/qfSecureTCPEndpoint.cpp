/*
 * Adds a key exchange and a stream cipher on top of the TCP endpoint. The client sends a
 * fixed-size hello with its negotiation bytes. The server answers with the agreed bytes and, when
 * encryption is on, its RSA public key text. The client then sends a random init block and key
 * block encrypted under that key, and both sides start AES-128-CFB with them. From then on
 * rawWrite encrypts and rawRead decrypts every byte crossing the base class, so the read buffer
 * stays at zero until the handshake ends, and endSession wipes the key state whenever a connection
 * starts or closes.
 */
#include "lattix/netobjects/qfSecureTCPEndpoint.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "lattix/core/qfErrors.h"
#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/core/qfMessage.h"
#include "lattix/netobjects/qfCryptor.h"
#include "lattix/threads/qfTimer.h"

namespace {

constexpr uint8_t kTraceLevel = 6;
// The hello layout shared by makeHello, hasMagic, helloBytes and helloLength: bytes 0 to 3 hold
// these four characters, bytes 4 to 7 the negotiation, and bytes 8 and 9 the length of the data
// that follows, high byte first. Any bytes after 9 stay zero.
constexpr char kMagic[4] = {'Q', 'F', 'S', 'L'};
// The plaintext the client encrypts under the server key is the init block followed by the key
// block, each kBlockSize bytes long.
constexpr size_t kKeyMaterialSize = 2 * qfSecureTCPEndpoint::kBlockSize;
// startCipher uses only the first 16 bytes of each block for AES-128.
constexpr size_t kAesKeySize = 16;
constexpr size_t kAesIVSize = 16;

using Hello = std::array<uint8_t, qfSecureTCPEndpoint::kHelloSize>;

// For example, a length of 294 gives byte 8 = 0x01 and byte 9 = 0x26.
Hello makeHello(const qfSecureTCPEndpoint::Negotiation& inBytes, uint16_t inLength) {
  Hello theHello{};
  std::memcpy(theHello.data(), kMagic, sizeof(kMagic));
  std::copy(inBytes.begin(), inBytes.end(), theHello.begin() + 4);
  theHello[8] = static_cast<uint8_t>(inLength >> 8);
  theHello[9] = static_cast<uint8_t>(inLength);
  return theHello;
}

bool hasMagic(const Hello& inHello) {
  return std::memcmp(inHello.data(), kMagic, sizeof(kMagic)) == 0;
}

uint16_t helloLength(const Hello& inHello) {
  return static_cast<uint16_t>((inHello[8] << 8) | inHello[9]);
}

qfSecureTCPEndpoint::Negotiation helloBytes(const Hello& inHello) {
  return {inHello[4], inHello[5], inHello[6], inHello[7]};
}

// Key material on the stack or heap that is wiped when it goes out of scope.
template <size_t N> struct WipedArray {
  std::array<uint8_t, N> itsBytes{};
  WipedArray() = default;
  // Copying is deleted so the key bytes exist in one place and are wiped once.
  WipedArray(const WipedArray&) = delete;
  WipedArray& operator=(const WipedArray&) = delete;
  ~WipedArray() { OPENSSL_cleanse(itsBytes.data(), itsBytes.size()); }
};

struct WipedVector {
  std::vector<uint8_t> itsBytes;
  WipedVector() = default;
  WipedVector(const WipedVector&) = delete;
  WipedVector& operator=(const WipedVector&) = delete;
  ~WipedVector() {
    // The empty check skips the cleanse when the vector holds no bytes.
    if (!itsBytes.empty())
      OPENSSL_cleanse(itsBytes.data(), itsBytes.size());
  }
};

// Encrypts inCount bytes from inIn into outOut with the sending direction's CFB stream.
bool transform(EVP_CIPHER_CTX* ioContext, const uint8_t* inIn, uint8_t* outOut, size_t inCount) {
  // The input is fed in chunks of at most 2^30 bytes so each chunk fits the int length that
  // EVP_CipherUpdate takes. CFB emits exactly as many bytes as it consumes, so any other output
  // length counts as a failure.
  while (inCount > 0) {
    const int theChunk = static_cast<int>(std::min<size_t>(inCount, size_t{1} << 30));
    int theLength = 0;
    if (EVP_CipherUpdate(ioContext, outOut, &theLength, inIn, theChunk) != 1 ||
        theLength != theChunk)
      return false;
    inIn += theChunk;
    outOut += theChunk;
    inCount -= static_cast<size_t>(theChunk);
  }
  return true;
}

} // namespace

// The handshake's share of time: every step gets what is left of the total, and the
// endpoint's own time-outs are put back when the handshake ends.
class qfSecureTCPEndpoint::HandshakeClock {
public:
  // The endpoint's read and write time-outs are saved here and restored by the destructor. Because
  // guardedHandshake builds the clock inside its try block, they are restored on a return and on
  // an exception alike.
  HandshakeClock(qfSecureTCPEndpoint& ioEndpoint, int32_t inTotal)
      : itsEndpoint(ioEndpoint), itsTotal(inTotal), itsSavedTimeout(ioEndpoint.timeout()),
        itsSavedWriteTimeout(ioEndpoint.writeTimeout()) {}
  HandshakeClock(const HandshakeClock&) = delete;
  HandshakeClock& operator=(const HandshakeClock&) = delete;
  ~HandshakeClock() {
    itsEndpoint.setReadTimeout(itsSavedTimeout);
    itsEndpoint.setWriteTimeout(itsSavedWriteTimeout);
  }

  template <size_t N> uint16_t read(std::array<uint8_t, N>& outBytes) {
    return read(outBytes.data(), N);
  }
  uint16_t read(void* outBuffer, size_t inCount) {
    const uint16_t theResult = arm();
    return theResult != 0 ? theResult : itsEndpoint.read(outBuffer, inCount);
  }
  // Writes and flushes (the endpoint is unbuffered during the handshake anyway).
  uint16_t write(const void* inBuffer, size_t inCount) {
    uint16_t theResult = arm();
    if (theResult == 0)
      theResult = itsEndpoint.write(inBuffer, inCount);
    if (theResult == 0)
      theResult = itsEndpoint.flush();
    return theResult;
  }

private:
  // A negative total means no limit, and every step runs with kNoTimeout. Otherwise each step gets
  // what remains: a total of 5000 with 1200 elapsed sets a time-out of 3800. Once the elapsed time
  // reaches the total, the step is not started and qfErr_timeout is returned.
  uint16_t arm() {
    if (itsTotal < 0) {
      itsEndpoint.setTimeout(kNoTimeout);
      return 0;
    }
    const uint32_t theElapsed = itsTimer.elapsed();
    if (theElapsed >= static_cast<uint32_t>(itsTotal))
      return qfErr_timeout;
    itsEndpoint.setTimeout(itsTotal - static_cast<int32_t>(theElapsed));
    return 0;
  }

  qfSecureTCPEndpoint& itsEndpoint;
  const qfTimer itsTimer;
  const int32_t itsTotal;
  const int32_t itsSavedTimeout;
  const int32_t itsSavedWriteTimeout;
};

void qfSecureTCPEndpoint::CipherDeleter::operator()(evp_cipher_ctx_st* inContext) const {
  EVP_CIPHER_CTX_free(inContext); // also wipes the key schedule
}

// The initial negotiation is kept apart because runServerHandshake lowers itsNegotiation to what
// the client accepts, and endSession copies the initial bytes back. A buffer size of zero keeps
// bytes from being read ahead in clear before a handshake.
qfSecureTCPEndpoint::qfSecureTCPEndpoint(qfEvent* inWaitEvent, int32_t inTimeout,
                                         bool inCompression)
    : qfTCPEndpoint(inWaitEvent, inTimeout),
      itsInitialNegotiation{1, 0, 1, static_cast<uint8_t>(inCompression ? 1 : 0)},
      itsNegotiation(itsInitialNegotiation) {
  setBufferSize(0);
}

qfSecureTCPEndpoint::~qfSecureTCPEndpoint() {
  // Whatever is still buffered must leave through this class's rawWrite.
  close();
}

// Called before connecting and after closing. Resetting the contexts frees them through
// CipherDeleter; the key blocks are cleansed; the offered negotiation returns for the next
// connection.
void qfSecureTCPEndpoint::endSession() {
  itsHandshakeDone = false;
  itsEncrypted = false;
  itsEncryptor.reset();
  itsDecryptor.reset();
  OPENSSL_cleanse(itsInitBlock.data(), itsInitBlock.size());
  OPENSSL_cleanse(itsKeyBlock.data(), itsKeyBlock.size());
  setBufferSize(0);
  itsNegotiation = itsInitialNegotiation;
}

void qfSecureTCPEndpoint::close() {
  qfTCPEndpoint::close();
  endSession();
}

std::unique_ptr<qfNetEndpoint> qfSecureTCPEndpoint::createEndpointForAccept() const {
  // Accepted endpoints are constructed with compression offered, then take the listener's settings
  // and handshake time-out. Their keys are copied later, in acceptConnection.
  auto theEndpoint = std::make_unique<qfSecureTCPEndpoint>(waitEvent(), timeout(), true);
  copySettingsTo(*theEndpoint);
  theEndpoint->setBufferSize(0); // until its handshake is done
  theEndpoint->setHandshakeTimeout(itsHandshakeTimeout);
  return theEndpoint;
}

uint16_t qfSecureTCPEndpoint::connect(const qfIPv6& inAddress, uint16_t inPort) {
  if (isOpen())
    return qfTCPEndpoint::connect(inAddress, inPort); // refuses, and says so
  // Drops whatever a previous connection left behind before the new one starts.
  endSession();
  uint16_t theResult = qfTCPEndpoint::connect(inAddress, inPort);
  if (theResult != 0)
    return theResult;
  theResult = clientHandshake();
  if (theResult != 0) {
    qfInfoLog::get().logFormat(kTraceLevel,
                               "qfSecureTCPEndpoint::connect: handshake with %s port %u failed; "
                               "error %u",
                               inAddress.toText(), inPort, theResult);
    // Closing also ends the session, so a cipher that started during a failed handshake is
    // discarded.
    close();
  }
  return theResult;
}

uint16_t qfSecureTCPEndpoint::startListen(uint16_t inPort, const qfIPv6& inLocalAddress) {
  // A key pair is generated only when no public key exists, so keys that were set beforehand, or
  // made by an earlier listen, are kept.
  if (!itsCryptor.hasPublicKey() && !itsCryptor.generateKeyPair(kServerKeyBits)) {
    qfInfoLog::get().log(0, qfMessage(kTextCryptStart));
    return qfErr_cryptStart;
  }
  return qfTCPEndpoint::startListen(inPort, inLocalAddress);
}

std::unique_ptr<qfSecureTCPEndpoint> qfSecureTCPEndpoint::acceptConnection() {
  std::unique_ptr<qfNetEndpoint> theAccepted = qfTCPEndpoint::accept();
  if (!theAccepted)
    return nullptr;
  std::unique_ptr<qfSecureTCPEndpoint> theEndpoint(
      dynamic_cast<qfSecureTCPEndpoint*>(theAccepted.get()));
  if (!theEndpoint) {
    qfInfoLog::get().logFormat(kTraceLevel, "%s",
                               "qfSecureTCPEndpoint::accept: accepted endpoint is not secure");
    return nullptr; // theAccepted closes and frees it
  }
  theAccepted.release();
  // Each connection gets its own copies, so no crypto state is shared between connections.
  theEndpoint->itsCryptor.copyKeysFrom(itsCryptor);
  return theEndpoint;
}

std::unique_ptr<qfNetEndpoint> qfSecureTCPEndpoint::accept() {
  // Loops until a connection completes its handshake. A failed handshake closes that connection
  // and waits for the next, except qfErr_waitInterrupted, which ends the call. The listener's
  // time-out bounds the whole call, handshakes included: with a time-out of 10000 and a first
  // connection failing after 4000, the next wait gets 6000.
  const int32_t theTimeout = timeout();
  const qfTimer theTimer;
  bool theFirst = true;
  for (;;) {
    // Further waits get only what is left of the listener's time-out.
    if (!theFirst && theTimeout >= 0) {
      const uint32_t theElapsed = theTimer.elapsed();
      if (theElapsed >= static_cast<uint32_t>(theTimeout))
        return nullptr;
      setTimeout(theTimeout - static_cast<int32_t>(theElapsed));
    }
    theFirst = false;
    std::unique_ptr<qfSecureTCPEndpoint> theEndpoint = acceptConnection();
    // The listener's own time-out is restored right after each wait, since the setTimeout above
    // may have shortened it.
    setTimeout(theTimeout);
    if (!theEndpoint)
      return nullptr;
    // The accepted endpoint starts with the full listener time-out; its handshake is bounded
    // separately by its HandshakeClock.
    theEndpoint->setTimeout(theTimeout);

    const uint16_t theResult = theEndpoint->serverHandshake();
    if (theResult == 0)
      return theEndpoint;
    qfInfoLog::get().logFormat(
        3, "qfSecureTCPEndpoint::accept: handshake with %s port %u failed; error %u",
        theEndpoint->peerAddress().toText(), theEndpoint->peerPort(), theResult);
    theEndpoint->close();
    if (theResult == qfErr_waitInterrupted)
      return nullptr;
  }
}

template <typename Steps>
uint16_t qfSecureTCPEndpoint::guardedHandshake(const char* inWho, Steps inSteps) {
  try {
    HandshakeClock theClock(*this, itsHandshakeTimeout);
    return inSteps(theClock);
  } catch (const std::exception& e) {
    const qfErrorMessage theMessage = fromException(e);
    qfInfoLog::get().logFormat(kTraceLevel, "qfSecureTCPEndpoint::%s: %s", inWho,
                               theMessage.getText());
    const int32_t theValue = theMessage.errorValue();
    // A uint16_t result cannot carry error values outside 1 to 65535, and 0 would read as success,
    // so all of those become qfErr_internal.
    return theValue > 0 && theValue <= UINT16_MAX ? static_cast<uint16_t>(theValue)
                                                  : static_cast<uint16_t>(qfErr_internal);
  }
}

uint16_t qfSecureTCPEndpoint::clientHandshake() {
  return guardedHandshake("clientHandshake",
                          [this](HandshakeClock& ioClock) { return runClientHandshake(ioClock); });
}

uint16_t qfSecureTCPEndpoint::serverHandshake() {
  // Once per connection: a second hello would be read through the cipher.
  if (!isConnected() || itsHandshakeDone)
    return qfErr_protocol;
  const uint16_t theFlush = setBufferSize(0); // nothing may be read ahead in clear
  if (theFlush != 0)
    return theFlush;
  return guardedHandshake("serverHandshake",
                          [this](HandshakeClock& ioClock) { return runServerHandshake(ioClock); });
}

uint16_t qfSecureTCPEndpoint::runClientHandshake(HandshakeClock& ioClock) {
  // The client's hello carries its own negotiation and no data, hence the length of 0.
  const Hello theHello = makeHello(itsNegotiation, 0);
  uint16_t theResult = ioClock.write(theHello.data(), theHello.size());
  if (theResult != 0)
    return theResult;

  Hello theAnswer{};
  if ((theResult = ioClock.read(theAnswer)) != 0)
    return theResult;
  if (!hasMagic(theAnswer))
    return qfErr_protocol;
  const Negotiation theAgreed = helloBytes(theAnswer);
  const uint16_t theLength = helloLength(theAnswer);
  // Encryption counts as agreed only when the server's byte is exactly 1.
  const bool theEncryption = theAgreed[neg_encryption] == 1;
  // The connection is refused only when the client asked for encryption and itsPlaintextAllowed is
  // off.
  if (!theEncryption && itsNegotiation[neg_encryption] != 0 && !itsPlaintextAllowed) {
    qfInfoLog::get().logFormat(2,
                               "qfSecureTCPEndpoint::connect: %s port %u answered without "
                               "encryption; the connection is refused",
                               peerAddress().toText(), peerPort());
    return qfErr_protocol;
  }

  if (theEncryption) {
    // The length sizes the key text read next. A length of 0, or one above kMaxHandshakeData, is
    // refused before any buffer is allocated.
    if (theLength == 0 || theLength > kMaxHandshakeData)
      return qfErr_protocol;
    std::string theKeyText(theLength, '\0');
    if ((theResult = ioClock.read(theKeyText.data(), theKeyText.size())) != 0)
      return theResult;
    qfRSACryptor theServerKey;
    if (!theServerKey.setPublicKeyText(theKeyText))
      return qfErr_protocol;

    // The random blocks go into the members because startCipher reads them there. thePlain is a
    // wiped copy made for the RSA step.
    qfCryptor::randomBytes(itsInitBlock.data(), itsInitBlock.size());
    qfCryptor::randomBytes(itsKeyBlock.data(), itsKeyBlock.size());
    WipedArray<kKeyMaterialSize> thePlain;
    std::copy(itsInitBlock.begin(), itsInitBlock.end(), thePlain.itsBytes.begin());
    std::copy(itsKeyBlock.begin(), itsKeyBlock.end(), thePlain.itsBytes.begin() + kBlockSize);
    std::vector<uint8_t> theCipher;
    const size_t theCipherLength =
        theServerKey.encrypt(thePlain.itsBytes.data(), thePlain.itsBytes.size(), theCipher);
    // The ciphertext length must fit the 16-bit header field. A 2048-bit server key, for example,
    // gives 256 bytes.
    if (theCipherLength == 0 || theCipherLength > UINT16_MAX)
      return qfErr_protocol;

    // The header repeats the agreed bytes, but runServerHandshake reads only its magic and length.
    // Header and ciphertext leave in a single write.
    const Hello theHeader = makeHello(theAgreed, static_cast<uint16_t>(theCipherLength));
    std::vector<uint8_t> theMessage(theHeader.begin(), theHeader.end());
    theMessage.insert(theMessage.end(), theCipher.begin(), theCipher.end());
    if ((theResult = ioClock.write(theMessage.data(), theMessage.size())) != 0)
      return theResult;
  } else if (theLength != 0) {
    // Data that no step of the protocol reads would be taken for the first packet.
    return qfErr_protocol;
  }

  // The agreed bytes are adopted only after the exchange has succeeded; every earlier return
  // leaves the client's offer in place.
  itsNegotiation = theAgreed;
  if (theEncryption) {
    if ((theResult = startCipher()) != 0)
      return theResult;
  }
  itsHandshakeDone = true;
  // The session buffer is enabled last, once rawRead decrypts, so no read-ahead ever holds bytes
  // that were taken in clear.
  return setBufferSize(kSessionBufferSize);
}

uint16_t qfSecureTCPEndpoint::runServerHandshake(HandshakeClock& ioClock) {
  Hello theHello{};
  uint16_t theResult = ioClock.read(theHello);
  if (theResult != 0)
    return theResult;
  if (!hasMagic(theHello))
    return qfErr_protocol;
  // The server only lowers its negotiation. A client 0 clears the byte, but a client 1 cannot
  // switch on what the initial negotiation has off.
  if (theHello[4 + neg_encryption] == 0)
    itsNegotiation[neg_encryption] = 0;
  if (theHello[4 + neg_compression] == 0)
    itsNegotiation[neg_compression] = 0;
  const bool theEncryption = itsNegotiation[neg_encryption] != 0;

  std::vector<uint8_t> theAnswer;
  if (theEncryption) {
    if (!itsCryptor.hasPublicKey() && !itsCryptor.generateKeyPair(kServerKeyBits))
      return qfErr_cryptStart;
    const std::string& theKeyText = itsCryptor.publicKeyText();
    // The key text length must fit the same kMaxHandshakeData bound that runClientHandshake
    // checks.
    if (theKeyText.empty() || theKeyText.size() > kMaxHandshakeData)
      return qfErr_protocol; // no client would take it
    const Hello theHeader = makeHello(itsNegotiation, static_cast<uint16_t>(theKeyText.size()));
    theAnswer.assign(theHeader.begin(), theHeader.end());
    theAnswer.insert(theAnswer.end(), theKeyText.begin(), theKeyText.end());
  } else {
    const Hello theHeader = makeHello(itsNegotiation, 0);
    theAnswer.assign(theHeader.begin(), theHeader.end());
  }
  if ((theResult = ioClock.write(theAnswer.data(), theAnswer.size())) != 0)
    return theResult;

  if (theEncryption) {
    Hello theHeader{};
    if ((theResult = ioClock.read(theHeader)) != 0)
      return theResult;
    if (!hasMagic(theHeader))
      return qfErr_protocol;
    const uint16_t theLength = helloLength(theHeader);
    if (theLength == 0 || theLength > kMaxHandshakeData)
      return qfErr_protocol;
    std::vector<uint8_t> theCipher(theLength);
    if ((theResult = ioClock.read(theCipher.data(), theCipher.size())) != 0)
      return theResult;
    WipedVector thePlain;
    // Any plaintext size other than kKeyMaterialSize is refused, including 0 from a failed
    // decryption.
    if (itsCryptor.decrypt(theCipher.data(), theCipher.size(), thePlain.itsBytes) !=
        kKeyMaterialSize)
      return qfErr_protocol;
    std::copy_n(thePlain.itsBytes.begin(), kBlockSize, itsInitBlock.begin());
    std::copy_n(thePlain.itsBytes.begin() + kBlockSize, kBlockSize, itsKeyBlock.begin());
    if ((theResult = startCipher()) != 0)
      return theResult;
  }
  itsHandshakeDone = true;
  return setBufferSize(kSessionBufferSize);
}

uint16_t qfSecureTCPEndpoint::startCipher() {
  static_assert(kAesKeySize <= kBlockSize && kAesIVSize <= kBlockSize);
  // Both contexts are built before either member changes, so a failure leaves the current cipher
  // state as it was. Both directions use the same key block and init block.
  CipherPtr theEncryptor(EVP_CIPHER_CTX_new());
  auto theDecryptor = std::make_unique<qfCfbDecryptor>();
  if (!theEncryptor ||
      EVP_CipherInit_ex2(theEncryptor.get(), EVP_aes_128_cfb128(), itsKeyBlock.data(),
                         itsInitBlock.data(), 1, nullptr) != 1 ||
      !theDecryptor->start(itsKeyBlock.data(), itsInitBlock.data())) {
    qfInfoLog::get().log(0, qfMessage(kTextCryptStart));
    return qfErr_cryptStart;
  }
  itsEncryptor = std::move(theEncryptor);
  itsDecryptor = std::move(theDecryptor);
  itsEncrypted = true;
  return 0;
}

uint16_t qfSecureTCPEndpoint::rawWrite(const void* inBuffer, size_t inCount) {
  // An unencrypted session, or a zero count, goes straight to the base class.
  if (!itsEncrypted || inCount == 0)
    return qfTCPEndpoint::rawWrite(inBuffer, inCount);
  // itsScratch only grows and is reused across writes; after transform it holds the ciphertext
  // that is sent.
  if (itsScratch.size() < inCount)
    itsScratch.resize(inCount);
  if (!transform(itsEncryptor.get(), static_cast<const uint8_t*>(inBuffer), itsScratch.data(),
                 inCount))
    return qfErr_socket;
  return qfTCPEndpoint::rawWrite(itsScratch.data(), inCount);
}

uint16_t qfSecureTCPEndpoint::rawRead(void* outBuffer, size_t& ioCount) {
  // Only the ioCount bytes actually read are decrypted, in place. The CFB state advances with each
  // byte, so every byte must pass here exactly once, in arrival order.
  const uint16_t theResult = qfTCPEndpoint::rawRead(outBuffer, ioCount);
  if (theResult != 0 || !itsEncrypted || ioCount == 0)
    return theResult;
  auto* theBytes = static_cast<uint8_t*>(outBuffer);
  return itsDecryptor->decrypt(theBytes, ioCount) ? 0 : qfErr_socket;
}
