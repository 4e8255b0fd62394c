// The secure endpoint over loopback: real pairs of secure endpoints, and hand-written peers on
// plain endpoints that check the handshake and the cipher stream byte for byte (with the
// crypto library used directly) or misbehave on purpose.
#include "lattix/netobjects/qfSecureTCPEndpoint.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lattix/core/qfErrors.h"
#include "lattix/net/qfTCPEndpoint.h"
#include "lattix/threads/qfEvent.h"
#include "lattix/threads/qfTimer.h"

namespace {

// Each listener is started on port 0 at this address and its actual port is read back with
// localPort(), so clients always connect to the port a listener really holds.
const qfIPv6 kLoopback(127, 0, 0, 1);
// Milliseconds for every endpoint's own time-out and for the waits in peer threads; the
// silent-peer test checks that a handshake ends well before it, showing the shorter handshake
// limit applied.
constexpr int32_t kTestTimeout = 5000;

using Bytes = std::vector<uint8_t>;

// Copies the characters without any terminator, which is how key text and clear-text messages go
// on the wire.
Bytes bytesOf(const std::string& inText) {
  return Bytes(inText.begin(), inText.end());
}

// Lays out the 10-byte handshake message: the first four characters of inMagic, versions 1 and 0,
// the two flags, then the length high byte first; for example a length of 256 gives bytes 8 and 9
// as 0x01 and 0x00.
Bytes hello(const char* inMagic, uint8_t inEncryption, uint8_t inCompression, uint16_t inLength) {
  Bytes theHello(inMagic, inMagic + 4);
  theHello.insert(theHello.end(),
                  {1, 0, inEncryption, inCompression, static_cast<uint8_t>(inLength >> 8),
                   static_cast<uint8_t>(inLength & 0xFF)});
  return theHello;
}

// Byte i is (i * 31 + inSeed) modulo 256, e.g. seed 5 gives 5, 36, 67; callers pass different
// seeds per direction so a stream swapped or replayed from the other side would not compare equal.
Bytes pattern(size_t inCount, uint8_t inSeed) {
  Bytes theBytes(inCount);
  for (size_t i = 0; i < inCount; ++i)
    theBytes[i] = static_cast<uint8_t>(i * 31 + inSeed);
  return theBytes;
}

// The flush pushes out bytes still held in the endpoint's buffer, so the peer can read them before
// this side waits; the first nonzero result is returned.
uint16_t writeAll(qfNetEndpoint& ioEndpoint, const Bytes& inBytes) {
  const uint16_t theResult = ioEndpoint.write(inBytes.data(), inBytes.size());
  return theResult != 0 ? theResult : ioEndpoint.flush();
}

// The tests compare the whole vector against the expected bytes, so a zero result is taken to mean
// all inCount bytes arrived; the result is handed back for the caller to check separately.
Bytes readExactly(qfNetEndpoint& ioEndpoint, size_t inCount, uint16_t& outResult) {
  Bytes theBytes(inCount);
  outResult = ioEndpoint.read(theBytes.data(), inCount);
  return theBytes;
}

// Reads until the other side closes, so that a peer thread outlives the exchange it serves.
void drainUntilClosed(qfNetEndpoint& ioEndpoint) {
  // The loop stops at the first nonzero result, normally the close of the other side, but also its
  // own time-out.
  uint8_t theByte = 0;
  while (ioEndpoint.read(&theByte, 1) == 0) {
  }
}

// Writes inData on one endpoint and checks the other reads it back unchanged.
void expectTransfer(qfNetEndpoint& ioFrom, qfNetEndpoint& ioTo, const Bytes& inData) {
  // An ASSERT here returns only from this helper, not from the calling test.
  ASSERT_EQ(0, writeAll(ioFrom, inData));
  uint16_t theResult = 0;
  const Bytes theReceived = readExactly(ioTo, inData.size(), theResult);
  ASSERT_EQ(0, theResult);
  EXPECT_EQ(inData, theReceived);
}

// One direction of AES-128-CFB128 done with the crypto library directly: the reference the
// endpoint's stream is checked against.
class ReferenceCipher {
public:
  // With AES-128 only the first 16 bytes of inKey and inIV are used, matching the endpoint, which
  // takes 16 bytes out of each 32-byte block; failures are reported as test failures rather than
  // thrown.
  ReferenceCipher(const uint8_t* inKey, const uint8_t* inIV, bool inEncrypt)
      : itsContext(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free) {
    EXPECT_EQ(1, EVP_CipherInit_ex2(itsContext.get(), EVP_aes_128_cfb128(), inKey, inIV,
                                    inEncrypt ? 1 : 0, nullptr));
  }
  // CFB is a stream mode, so the output is exactly as long as the input, and the context keeps its
  // position between calls: two run calls continue one stream just as the endpoint's cipher does
  // across writes.
  Bytes run(const Bytes& inData) {
    Bytes theOut(inData.size());
    int theLength = 0;
    EXPECT_EQ(1, EVP_CipherUpdate(itsContext.get(), theOut.data(), &theLength, inData.data(),
                                  static_cast<int>(inData.size())));
    EXPECT_EQ(static_cast<int>(inData.size()), theLength);
    return theOut;
  }

private:
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> itsContext;
};

// The session key material of one connection as a hand-written peer sees it.
struct SessionKeys {
  // Fixed, distinct blocks (seeds 1 and 2) let the hand-written client know the session key
  // material without reading it from the endpoint.
  Bytes initBlock = pattern(32, 1);
  Bytes keyBlock = pattern(32, 2);
  // Initialisation block first, key block second: the 64-byte order the RSA plaintext of the key
  // message must have.
  Bytes plain() const {
    Bytes thePlain = initBlock;
    thePlain.insert(thePlain.end(), keyBlock.begin(), keyBlock.end());
    return thePlain;
  }
  ReferenceCipher cipher(bool inEncrypt) const {
    // Key block as key and initialisation block as IV; each call starts a fresh stream from the
    // IV, so one reference cipher is made per direction.
    return ReferenceCipher(keyBlock.data(), initBlock.data(), inEncrypt);
  }
};

// A plain listener whose one connection is served by inBody on its own thread.
class FakeServer {
public:
  // The listener starts in the constructor so port() is valid before any client connects; the
  // thread accepts exactly one connection.
  explicit FakeServer(std::function<void(qfNetEndpoint&)> inBody)
      : itsListener(nullptr, kTestTimeout) {
    EXPECT_EQ(0, itsListener.startListen(0, kLoopback));
    itsThread = std::thread([this, theBody = std::move(inBody)] {
      std::unique_ptr<qfNetEndpoint> theConnection = itsListener.accept();
      // ASSERT inside the lambda ends only the thread body; the test is marked failed and the
      // destructor still joins.
      ASSERT_NE(nullptr, theConnection);
      theBody(*theConnection);
    });
  }
  // Joining here means the body must be able to finish; bodies that drain until closed need the
  // client side closed first, which is why tests declare their client after the FakeServer so the
  // client is destroyed first.
  ~FakeServer() { itsThread.join(); }
  uint16_t port() const { return itsListener.localPort(); }

private:
  qfTCPEndpoint itsListener;
  std::thread itsThread;
};

// A plain client that connects to inPort and runs inBody on its own thread.
class FakeClient {
public:
  FakeClient(uint16_t inPort, std::function<void(qfNetEndpoint&)> inBody)
      : itsThread([inPort, theBody = std::move(inBody)] {
          qfTCPEndpoint theClient(nullptr, kTestTimeout);
          ASSERT_EQ(0, theClient.connect(kLoopback, inPort));
          theBody(theClient);
        }) {}
  ~FakeClient() { itsThread.join(); }

private:
  std::thread itsThread;
};

class SecureTCPEndpointTest : public ::testing::Test {
protected:
  // One 2048-bit pair for the suite; listeners get copies so they do not generate their own.
  static void SetUpTestSuite() {
    // Static storage because gtest's suite hooks are static; the pair is generated once rather
    // than per listener.
    theKeys = new qfRSACryptor;
    ASSERT_TRUE(theKeys->generateKeyPair(2048));
  }
  static void TearDownTestSuite() {
    delete theKeys;
    theKeys = nullptr;
  }

  // The pair is copied in before startListen, which generates a pair only when none is present, so
  // every listener shares the public key text the fake peers compare against.
  std::unique_ptr<qfSecureTCPEndpoint> makeListener(int32_t inTimeout = kTestTimeout) {
    auto theListener = std::make_unique<qfSecureTCPEndpoint>(nullptr, inTimeout, true);
    EXPECT_TRUE(theListener->cryptor().copyKeysFrom(*theKeys));
    EXPECT_EQ(0, theListener->startListen(0, kLoopback));
    return theListener;
  }

  // Connects a secure client to the listener while this thread accepts.
  struct Connection {
    std::unique_ptr<qfSecureTCPEndpoint> client;
    std::unique_ptr<qfNetEndpoint> server;
    // 0xFFFF marks a connect that never ran, distinct from success (0) and from the error values
    // the tests expect.
    uint16_t clientResult = 0xFFFF;
    // A reference dynamic_cast throws std::bad_cast if accept returned another endpoint type;
    // callers check server for null before calling this.
    qfSecureTCPEndpoint& secureServer() { return dynamic_cast<qfSecureTCPEndpoint&>(*server); }
  };
  Connection connectTo(qfSecureTCPEndpoint& ioListener, bool inCompression) {
    Connection theConnection;
    theConnection.client =
        std::make_unique<qfSecureTCPEndpoint>(nullptr, kTestTimeout, inCompression);
    // Connect and accept each block until the other side's handshake messages arrive, so the
    // client runs on a second thread while this thread accepts.
    std::thread theClient([&] {
      theConnection.clientResult = theConnection.client->connect(kLoopback, ioListener.localPort());
    });
    theConnection.server = ioListener.accept();
    // Joining after accept makes clientResult safe to read once connectTo returns.
    theClient.join();
    return theConnection;
  }

  static qfRSACryptor* theKeys;
};
qfRSACryptor* SecureTCPEndpointTest::theKeys = nullptr;

TEST_F(SecureTCPEndpointTest, EncryptedConnectionCarriesDataBothWays) {
  auto theListener = makeListener();
  Connection theConnection = connectTo(*theListener, true);
  ASSERT_EQ(0, theConnection.clientResult);
  ASSERT_NE(nullptr, theConnection.server);
  qfSecureTCPEndpoint& theClient = *theConnection.client;
  qfSecureTCPEndpoint& theServer = theConnection.secureServer();

  // Both sides should agree on {1, 0, 1, 1}: version bytes unchanged, encryption and compression
  // both granted.
  for (qfSecureTCPEndpoint* endpoint : {&theClient, &theServer}) {
    EXPECT_TRUE(endpoint->isEncrypted());
    EXPECT_EQ((qfSecureTCPEndpoint::Negotiation{1, 0, 1, 1}), endpoint->negotiation());
    // Buffering is switched on only after the handshake, to the session size of 10240 bytes.
    EXPECT_EQ(qfSecureTCPEndpoint::kSessionBufferSize, endpoint->bufferSize());
    EXPECT_EQ(kTestTimeout, endpoint->timeout()); // the handshake's time-out was put back
  }
  EXPECT_EQ(qfErr_protocol, theServer.serverHandshake()); // once per connection
  // Small writes go through the buffers, large ones around them; the cipher streams must
  // stay in step across all of them, in both directions.
  for (size_t size : {1, 17, 5000, 40000, 3}) {
    // Seeds size and size + 1 make the two directions carry different data, so a mixed-up stream
    // would not pass.
    expectTransfer(theClient, theServer, pattern(size, static_cast<uint8_t>(size)));
    expectTransfer(theServer, theClient, pattern(size, static_cast<uint8_t>(size + 1)));
  }

  // Closing ends the session; the same client can connect and shake hands again.
  theClient.close();
  // close() forgets the session: encryption off and buffer size back to 0, as at construction.
  EXPECT_FALSE(theClient.isEncrypted());
  EXPECT_EQ(0u, theClient.bufferSize());
  uint8_t theByte = 0;
  // The server reads through its cipher and sees the peer's close as an error value, not as data.
  EXPECT_EQ(qfErr_connectionClosed, theServer.read(&theByte, 1));

  std::unique_ptr<qfNetEndpoint> theSecond;
  // The accept runs on its own thread because the second connect blocks in the client handshake
  // until the server answers.
  std::thread theAccept([&] { theSecond = theListener->accept(); });
  ASSERT_EQ(0, theClient.connect(kLoopback, theListener->localPort()));
  theAccept.join();
  ASSERT_NE(nullptr, theSecond);
  expectTransfer(theClient, *theSecond, pattern(100, 9));
  expectTransfer(*theSecond, theClient, pattern(100, 10));
}

TEST_F(SecureTCPEndpointTest, CompressionIsNegotiated) {
  auto theListener = makeListener();
  for (bool compression : {false, true}) {
    // Accepted endpoints themselves request compression, so the agreed byte follows what each
    // client asked for: 0 for false, 1 for true.
    Connection theConnection = connectTo(*theListener, compression);
    ASSERT_EQ(0, theConnection.clientResult);
    ASSERT_NE(nullptr, theConnection.server);
    EXPECT_EQ(compression ? 1 : 0, theConnection.client->compression());
    EXPECT_EQ(compression, theConnection.client->compressionNegotiated());
    EXPECT_EQ(compression ? 1 : 0, theConnection.secureServer().compression());
    EXPECT_TRUE(theConnection.secureServer().isEncrypted());
  }
}

// The client's side of the wire, checked by a hand-written server that knows the private key.
TEST_F(SecureTCPEndpointTest, ClientHandshakeAndCipherStreamOnTheWire) {
  // Sixteen characters, one AES block; writing it twice lets the test see whether the second block
  // is encrypted as a continuation of the stream.
  const Bytes thePlaintext = bytesOf("the same sixteen");
  Bytes theFirstCipher;
  Bytes theSecondCipher;
  const Bytes theReply = pattern(3000, 5);
  {
    FakeServer theServer([&](qfNetEndpoint& ioPeer) {
      uint16_t theResult = 0;
      // The client's hello asks for encryption and, since it was constructed with true,
      // compression, and carries no data block.
      EXPECT_EQ(hello("QFSL", 1, 1, 0), readExactly(ioPeer, 10, theResult));
      ASSERT_EQ(0, theResult);
      const std::string& theKeyText = theKeys->publicKeyText();
      // The answer grants both and announces the key text, whose raw bytes follow right after the
      // 10 bytes.
      Bytes theAnswer = hello("QFSL", 1, 1, static_cast<uint16_t>(theKeyText.size()));
      theAnswer.insert(theAnswer.end(), theKeyText.begin(), theKeyText.end());
      ASSERT_EQ(0, writeAll(ioPeer, theAnswer));

      // The key message echoes the answer and carries the RSA ciphertext of both blocks.
      EXPECT_EQ(hello("QFSL", 1, 1, 256), readExactly(ioPeer, 10, theResult));
      // 256 bytes is the RSA-OAEP ciphertext size for a 2048-bit modulus (2048 / 8).
      const Bytes theRSA = readExactly(ioPeer, 256, theResult);
      ASSERT_EQ(0, theResult);
      std::vector<uint8_t> theBlocks;
      // Decryption must give exactly 64 bytes: the 32-byte initialisation block followed by the
      // 32-byte key block.
      ASSERT_EQ(64u, theKeys->decrypt(theRSA.data(), theRSA.size(), theBlocks));
      SessionKeys theKeysSeen;
      theKeysSeen.initBlock.assign(theBlocks.begin(), theBlocks.begin() + 32);
      theKeysSeen.keyBlock.assign(theBlocks.begin() + 32, theBlocks.end());
      // The same key and IV serve both directions, so this side's decryptor mirrors the client's
      // encryptor and its encryptor mirrors the client's decryptor.
      ReferenceCipher theIncoming = theKeysSeen.cipher(false);
      ReferenceCipher theOutgoing = theKeysSeen.cipher(true);

      theFirstCipher = readExactly(ioPeer, thePlaintext.size(), theResult);
      // Two separate 16-byte reads; only the second result is asserted, the first read's bytes are
      // checked by the comparisons below.
      theSecondCipher = readExactly(ioPeer, thePlaintext.size(), theResult);
      ASSERT_EQ(0, theResult);
      EXPECT_EQ(thePlaintext, theIncoming.run(theFirstCipher));
      EXPECT_EQ(thePlaintext, theIncoming.run(theSecondCipher));
      ASSERT_EQ(0, writeAll(ioPeer, theOutgoing.run(theReply)));
      // Keeps the thread alive until the client leaves its scope and closes, so the join in
      // FakeServer's destructor returns.
      drainUntilClosed(ioPeer);
    });

    // Declared after theServer, so it is destroyed and closed first, which lets the server body
    // finish before the join.
    qfSecureTCPEndpoint theClient(nullptr, kTestTimeout, true);
    ASSERT_EQ(0, theClient.connect(kLoopback, theServer.port()));
    EXPECT_TRUE(theClient.isEncrypted());
    ASSERT_EQ(0, writeAll(theClient, thePlaintext));
    ASSERT_EQ(0, writeAll(theClient, thePlaintext));
    uint16_t theResult = 0;
    // The 3000-byte reply was encrypted by the reference cipher; matching it proves the client's
    // rawRead decrypts the same stream.
    EXPECT_EQ(theReply, readExactly(theClient, theReply.size(), theResult));
    EXPECT_EQ(0, theResult);
  } // the client closes, then the server thread is joined
  // The cipher stream ran on: the same plaintext gave different ciphertext the second time.
  EXPECT_EQ(thePlaintext.size(), theFirstCipher.size());
  // In CFB the second block is XORed with the encryption of the first ciphertext block rather than
  // of the IV, so equal plaintext gives different ciphertext.
  EXPECT_NE(theFirstCipher, theSecondCipher);
  EXPECT_NE(thePlaintext, theFirstCipher);
}

// The server's side of the wire, with a hand-written client doing the key exchange.
TEST_F(SecureTCPEndpointTest, ServerHandshakeAndCipherStreamOnTheWire) {
  auto theListener = makeListener();
  const Bytes theRequest = pattern(700, 7);
  const Bytes theReply = pattern(900, 8);
  FakeClient theClient(theListener->localPort(), [&](qfNetEndpoint& ioPeer) {
    // The hand-written client asks for encryption without compression.
    ASSERT_EQ(0, writeAll(ioPeer, hello("QFSL", 1, 0, 0)));
    uint16_t theResult = 0;
    const std::string& theKeyText = theKeys->publicKeyText();
    // The answer grants compression only because both sides asked, so here it echoes 0, and the
    // length is the key text size.
    EXPECT_EQ(hello("QFSL", 1, 0, static_cast<uint16_t>(theKeyText.size())),
              readExactly(ioPeer, 10, theResult));
    EXPECT_EQ(bytesOf(theKeyText), readExactly(ioPeer, theKeyText.size(), theResult));
    ASSERT_EQ(0, theResult);

    qfRSACryptor theServerKey;
    ASSERT_TRUE(theServerKey.setPublicKeyText(theKeyText));
    const SessionKeys theSession;
    std::vector<uint8_t> theRSA;
    // 64 bytes of session material encrypted under the server's public key give 256 bytes of
    // ciphertext.
    ASSERT_EQ(256u, theServerKey.encrypt(theSession.plain().data(), 64, theRSA));
    // The key message repeats the answer's magic and flags, with 256 as the data length.
    Bytes theMessage = hello("QFSL", 1, 0, 256);
    theMessage.insert(theMessage.end(), theRSA.begin(), theRSA.end());
    ASSERT_EQ(0, writeAll(ioPeer, theMessage));

    ReferenceCipher theOutgoing = theSession.cipher(true);
    ReferenceCipher theIncoming = theSession.cipher(false);
    ASSERT_EQ(0, writeAll(ioPeer, theOutgoing.run(theRequest)));
    EXPECT_EQ(theReply, theIncoming.run(readExactly(ioPeer, theReply.size(), theResult)));
    EXPECT_EQ(0, theResult);
  });

  // accept() runs the server handshake before returning, so the endpoint is already encrypted
  // here.
  std::unique_ptr<qfNetEndpoint> theServer = theListener->accept();
  ASSERT_NE(nullptr, theServer);
  auto& theSecure = dynamic_cast<qfSecureTCPEndpoint&>(*theServer);
  EXPECT_TRUE(theSecure.isEncrypted());
  // The peer asked for no compression, so the agreed byte is 0 although accepted endpoints request
  // it.
  EXPECT_EQ(0, theSecure.compression());
  uint16_t theResult = 0;
  EXPECT_EQ(theRequest, readExactly(theSecure, theRequest.size(), theResult));
  EXPECT_EQ(0, theResult);
  ASSERT_EQ(0, writeAll(theSecure, theReply));
}

TEST_F(SecureTCPEndpointTest, ClientWithoutEncryptionGetsPlainConnection) {
  auto theListener = makeListener();
  FakeClient theClient(theListener->localPort(), [](qfNetEndpoint& ioPeer) {
    // Encryption 0 from the client: the server must not send its key or expect a key message.
    ASSERT_EQ(0, writeAll(ioPeer, hello("QFSL", 0, 1, 0)));
    uint16_t theResult = 0;
    // Encryption 0, length 0: no key follows and no key exchange is expected.
    EXPECT_EQ(hello("QFSL", 0, 1, 0), readExactly(ioPeer, 10, theResult));
    ASSERT_EQ(0, writeAll(ioPeer, bytesOf("in clear")));
    // 15 bytes is the length of "answer in clear", read unencrypted.
    EXPECT_EQ(bytesOf("answer in clear"), readExactly(ioPeer, 15, theResult));
    EXPECT_EQ(0, theResult);
  });

  std::unique_ptr<qfNetEndpoint> theServer = theListener->accept();
  ASSERT_NE(nullptr, theServer);
  auto& theSecure = dynamic_cast<qfSecureTCPEndpoint&>(*theServer);
  EXPECT_FALSE(theSecure.isEncrypted());
  EXPECT_EQ((qfSecureTCPEndpoint::Negotiation{1, 0, 0, 1}), theSecure.negotiation());
  // Even without encryption the handshake ends by switching to the session buffers.
  EXPECT_EQ(qfSecureTCPEndpoint::kSessionBufferSize, theSecure.bufferSize());
  uint16_t theResult = 0;
  EXPECT_EQ(bytesOf("in clear"), readExactly(theSecure, 8, theResult));
  ASSERT_EQ(0, writeAll(theSecure, bytesOf("answer in clear")));
}

TEST_F(SecureTCPEndpointTest, BadServerAnswersFailTheClientHandshake) {
  const std::string& theKeyText = theKeys->publicKeyText();
  Bytes theGoodAnswer = hello("QFSL", 1, 1, static_cast<uint16_t>(theKeyText.size()));
  theGoodAnswer.insert(theGoodAnswer.end(), theKeyText.begin(), theKeyText.end());
  Bytes theWrongMagic = theGoodAnswer;
  // Index 3 is the last magic byte, turning "QFSL" into "QFSX" while everything else stays valid.
  theWrongMagic[3] = 'X';
  // A length in range followed by 10 bytes that do not parse as a public key.
  Bytes theNotAKey = hello("QFSL", 1, 1, 10);
  const Bytes theGarbage = bytesOf("0123456789");
  theNotAKey.insert(theNotAKey.end(), theGarbage.begin(), theGarbage.end());
  // A data block announced while encryption is not granted is refused as well.
  Bytes theDataWithoutEncryption = hello("QFSL", 0, 1, 4);
  theDataWithoutEncryption.insert(theDataWithoutEncryption.end(), {1, 2, 3, 4});

  struct Case {
    const char* what;
    Bytes answer;
    uint16_t expected;
  };
  const std::vector<Case> theCases = {
      {"key text length 0", hello("QFSL", 1, 1, 0), qfErr_protocol},
      {"key text length 2049", hello("QFSL", 1, 1, 2049), qfErr_protocol},
      {"wrong magic", theWrongMagic, qfErr_protocol},
      {"key text that is no key", theNotAKey, qfErr_protocol},
      {"data block without encryption", theDataWithoutEncryption, qfErr_protocol},
      {"connection closed after the hello", {}, qfErr_connectionClosed},
  };
  for (const Case& c : theCases) {
    SCOPED_TRACE(c.what);
    FakeServer theServer([&](qfNetEndpoint& ioPeer) {
      uint16_t theResult = 0;
      // The hello is consumed without being checked; these cases test only the client's reaction.
      readExactly(ioPeer, 10, theResult);
      if (c.answer.empty()) {
        ioPeer.close();
        return;
      }
      ASSERT_EQ(0, writeAll(ioPeer, c.answer));
      drainUntilClosed(ioPeer);
    });
    qfSecureTCPEndpoint theClient(nullptr, kTestTimeout, true);
    EXPECT_EQ(c.expected, theClient.connect(kLoopback, theServer.port()));
    // A failed handshake closes the endpoint, so isOpen is false for every case.
    EXPECT_FALSE(theClient.isOpen()); // a failed handshake closes the endpoint
    EXPECT_FALSE(theClient.isEncrypted());
  }
}

TEST_F(SecureTCPEndpointTest, ServerThatAnswersWithoutEncryptionIsRefusedUnlessAllowed) {
  struct Case {
    bool allowed;
    uint16_t expected;
  };
  for (const Case& c : {Case{false, qfErr_protocol}, Case{true, 0}}) {
    SCOPED_TRACE(c.allowed ? "plaintext allowed" : "plaintext refused");
    // The server answers encryption 0 with no key; a client that asked for encryption must refuse
    // this unless plaintext is allowed.
    FakeServer theServer([](qfNetEndpoint& ioPeer) {
      uint16_t theResult = 0;
      readExactly(ioPeer, 10, theResult);
      ASSERT_EQ(0, writeAll(ioPeer, hello("QFSL", 0, 1, 0)));
      drainUntilClosed(ioPeer);
    });
    qfSecureTCPEndpoint theClient(nullptr, kTestTimeout, true);
    theClient.setPlaintextAllowed(c.allowed);
    EXPECT_EQ(c.expected, theClient.connect(kLoopback, theServer.port()));
    EXPECT_EQ(c.allowed, theClient.isOpen());
    EXPECT_FALSE(theClient.isEncrypted());
    // Closing matters in the allowed case: the server body drains until closed, and FakeServer's
    // destructor joins it.
    theClient.close();
  }
}

TEST_F(SecureTCPEndpointTest, BadClientMessagesFailTheServerHandshake) {
  enum Kind {
    bad_helloMagic,
    bad_keyMagic,
    bad_length0,
    bad_length2049,
    bad_plain63,
    bad_plain65,
    bad_garbage
  };
  struct Case {
    const char* what;
    Kind kind;
  };
  const std::vector<Case> theCases = {
      {"wrong magic in the hello", bad_helloMagic},
      {"wrong magic in the key message", bad_keyMagic},
      {"ciphertext length 0", bad_length0},
      {"ciphertext length 2049", bad_length2049},
      {"63 bytes of key material", bad_plain63},
      {"65 bytes of key material", bad_plain65},
      {"ciphertext that does not decrypt", bad_garbage},
  };
  // One listener serves all cases; acceptConnection is used so the handshake result can be read
  // directly, where accept would drop a failed connection.
  auto theListener = makeListener();
  for (const Case& c : theCases) {
    SCOPED_TRACE(c.what);
    FakeClient theClient(theListener->localPort(), [&](qfNetEndpoint& ioPeer) {
      if (c.kind == bad_helloMagic) {
        ASSERT_EQ(0, writeAll(ioPeer, hello("QFSX", 1, 1, 0)));
        drainUntilClosed(ioPeer);
        return;
      }
      ASSERT_EQ(0, writeAll(ioPeer, hello("QFSL", 1, 1, 0)));
      uint16_t theResult = 0;
      const Bytes theAnswer = readExactly(ioPeer, 10, theResult);
      // The key text length comes from bytes 8 and 9, high byte first.
      const Bytes theKeyText = readExactly(ioPeer, (theAnswer[8] << 8) | theAnswer[9], theResult);
      ASSERT_EQ(0, theResult);
      qfRSACryptor theServerKey;
      ASSERT_TRUE(theServerKey.setPublicKeyText(std::string(theKeyText.begin(), theKeyText.end())));
      std::vector<uint8_t> theCipher;
      // 63 or 65 bytes encrypt fine under RSA-OAEP but decrypt to a length other than 64.
      const size_t thePlainSize = c.kind == bad_plain63 ? 63 : c.kind == bad_plain65 ? 65 : 64;
      // encrypt returns the ciphertext size, 0 meaning failure.
      ASSERT_NE(0u, theServerKey.encrypt(pattern(thePlainSize, 3).data(), thePlainSize, theCipher));
      if (c.kind == bad_garbage)
        theCipher = pattern(256, 4);
      uint16_t theLength = static_cast<uint16_t>(theCipher.size());
      // Lengths 0 and 2049 are sent with no ciphertext after them.
      if (c.kind == bad_length0 || c.kind == bad_length2049) {
        theLength = c.kind == bad_length0 ? 0 : 2049;
        theCipher.clear();
      }
      // Lower-case "qfsl" differs from the magic only in case.
      Bytes theMessage = hello(c.kind == bad_keyMagic ? "qfsl" : "QFSL", 1, 1, theLength);
      theMessage.insert(theMessage.end(), theCipher.begin(), theCipher.end());
      ASSERT_EQ(0, writeAll(ioPeer, theMessage));
      drainUntilClosed(ioPeer);
    });
    std::unique_ptr<qfSecureTCPEndpoint> theServer = theListener->acceptConnection();
    ASSERT_NE(nullptr, theServer);
    EXPECT_EQ(qfErr_protocol, theServer->serverHandshake());
    EXPECT_FALSE(theServer->isEncrypted());
    // serverHandshake leaves a failed connection open; closing it ends the fake client's drain so
    // the FakeClient joins.
    theServer->close();
  }
}

TEST_F(SecureTCPEndpointTest, AcceptDropsAFailedHandshakeAndServesTheNextConnection) {
  auto theListener = makeListener();
  qfSecureTCPEndpoint theGoodClient(nullptr, kTestTimeout, true);
  uint16_t theGoodResult = 0xFFFF;
  bool theBadClientDropped = false;
  std::thread theClients([&] {
    {
      qfTCPEndpoint theBadClient(nullptr, kTestTimeout);
      ASSERT_EQ(0, theBadClient.connect(kLoopback, theListener->localPort()));
      ASSERT_EQ(0, writeAll(theBadClient, hello("XXXX", 1, 1, 0)));
      uint8_t theByte = 0;
      // The bad client sees its connection closed by accept after the failed handshake.
      theBadClientDropped = theBadClient.read(&theByte, 1) == qfErr_connectionClosed;
    }
    // The good client connects only after the bad one has been dropped, so accept must keep
    // waiting within its time-out.
    theGoodResult = theGoodClient.connect(kLoopback, theListener->localPort());
  });
  std::unique_ptr<qfNetEndpoint> theServer = theListener->accept();
  theClients.join();
  EXPECT_TRUE(theBadClientDropped);
  ASSERT_EQ(0, theGoodResult);
  ASSERT_NE(nullptr, theServer);
  expectTransfer(theGoodClient, *theServer, pattern(64, 1));

  // With only a failing connection within the time-out, accept gives up with null.
  auto theShortListener = makeListener(300);
  FakeClient theBad(theShortListener->localPort(), [](qfNetEndpoint& ioPeer) {
    ASSERT_EQ(0, writeAll(ioPeer, hello("XXXX", 1, 1, 0)));
    drainUntilClosed(ioPeer);
  });
  EXPECT_EQ(nullptr, theShortListener->accept());
}

TEST_F(SecureTCPEndpointTest, SilentPeerEndsTheHandshakeWithTimeout) {
  constexpr int32_t kHandshake = 300;
  {
    // A server that accepts and never answers.
    qfSingleEvent theDone;
    // The server accepts and waits on the event instead of answering the hello.
    FakeServer theServer([&](qfNetEndpoint&) { theDone.wait(kTestTimeout); });
    qfSecureTCPEndpoint theClient(nullptr, kTestTimeout, true);
    // The 300 ms handshake limit is far below the endpoint's 5000 ms time-out, so a timeout error
    // near 300 ms shows the handshake limit was used.
    theClient.setHandshakeTimeout(kHandshake);
    const qfTimer theTimer;
    EXPECT_EQ(qfErr_timeout, theClient.connect(kLoopback, theServer.port()));
    // 5 ms of slack allows for timer granularity.
    EXPECT_GE(theTimer.elapsed(), static_cast<uint32_t>(kHandshake) - 5);
    EXPECT_LT(theTimer.elapsed(), static_cast<uint32_t>(kTestTimeout));
    EXPECT_FALSE(theClient.isOpen());
    // The endpoint's own time-out is put back after the handshake, even a failed one.
    EXPECT_EQ(kTestTimeout, theClient.timeout());
    // Releasing the event lets the server thread finish instead of waiting the full 5000 ms at the
    // join.
    theDone.set();
  }
  {
    // A client that connects and stays silent after half a hello.
    auto theListener = makeListener();
    theListener->setHandshakeTimeout(kHandshake);
    qfSingleEvent theDone;
    FakeClient theClient(theListener->localPort(), [&](qfNetEndpoint& ioPeer) {
      // Four of the ten hello bytes, so the server's read waits for the rest until the handshake
      // limit.
      ASSERT_EQ(0, writeAll(ioPeer, bytesOf("QFSL")));
      theDone.wait(kTestTimeout);
    });
    std::unique_ptr<qfSecureTCPEndpoint> theServer = theListener->acceptConnection();
    ASSERT_NE(nullptr, theServer);
    // Connections made by acceptConnection take over the listener's handshake limit.
    EXPECT_EQ(kHandshake, theServer->handshakeTimeout());
    const qfTimer theTimer;
    EXPECT_EQ(qfErr_timeout, theServer->serverHandshake());
    EXPECT_GE(theTimer.elapsed(), static_cast<uint32_t>(kHandshake) - 5);
    EXPECT_LT(theTimer.elapsed(), static_cast<uint32_t>(kTestTimeout));
    EXPECT_EQ(kTestTimeout, theServer->timeout());
    theDone.set();
  }
}

TEST_F(SecureTCPEndpointTest, ListeningMakesAKeyPairThatAcceptedConnectionsCopy) {
  // No key pair is copied in, so startListen must generate a 2048-bit pair itself.
  qfSecureTCPEndpoint theListener(nullptr, kTestTimeout, true);
  ASSERT_EQ(0, theListener.startListen(0, kLoopback));
  ASSERT_TRUE(theListener.cryptor().hasPrivateKey());
  EXPECT_EQ(qfSecureTCPEndpoint::kServerKeyBits, theListener.cryptor().modulusSize());

  qfTCPEndpoint theClient(nullptr, kTestTimeout);
  ASSERT_EQ(0, theClient.connect(kLoopback, theListener.localPort()));
  std::unique_ptr<qfSecureTCPEndpoint> theServer = theListener.acceptConnection();
  ASSERT_NE(nullptr, theServer);
  EXPECT_EQ(theListener.cryptor().publicKeyText(), theServer->cryptor().publicKeyText());
  EXPECT_EQ(theListener.cryptor().privateKeyText(), theServer->cryptor().privateKeyText());
  // The accepted endpoint holds copies of the key texts in its own cryptor, not a shared object.
  EXPECT_NE(&theListener.cryptor(), &theServer->cryptor());
  // An accepted endpoint starts unbuffered, asking for encryption and compression.
  EXPECT_EQ(0u, theServer->bufferSize());
  EXPECT_EQ((qfSecureTCPEndpoint::Negotiation{1, 0, 1, 1}), theServer->negotiation());
}

} // namespace
