// qfSecureTCPEndpoint: the TCP endpoint of every net-object connection. Right after the
// TCP connect (client) or accept (server) the two sides exchange a short handshake in clear;
// when both want encryption, the client sends a fresh AES-128 session key under the
// server's RSA public key and from then on every byte in both directions is AES-128-CFB
// (128-bit feedback) encrypted.
//
// Handshake message (10 bytes, never encrypted):
//   0  4  magic "QFSL"
//   4  1  version byte 1 (sent as 1, not checked)
//   5  1  version byte 2 (sent as 0, not checked)
//   6  1  encryption: 1 requested / granted, 0 not
//   7  1  compression: 1 requested / granted, 0 not
//   8  2  length of the data block that follows, big-endian (0 = none)
//
//   client -> server  hello, length 0
//   server -> client  hello answer: the granted bytes; with encryption the length and
//                     bytes of the server's public key text follow
//   client -> server  (encryption only) the answer's magic and bytes, the length of the
//                     RSA-OAEP ciphertext of initialisation block (32) || key block (32),
//                     and the ciphertext
//
// The cipher uses the first 16 bytes of the key block as the AES key and the first 16 bytes
// of the initialisation block as the IV of both directions. Each direction is one
// continuous stream for the life of the connection (the same plaintext written twice gives
// different ciphertext). The negotiated compression byte decides whether the packet layer
// above compresses (compressionNegotiated()).
//
// Buffering stays off (buffer size 0) until the handshake is done, so that no byte is read
// ahead in clear that should have been decrypted; afterwards the buffers are 10240 bytes.
// A handshake has 15000 ms in total by default (setHandshakeTimeout); the endpoint's own
// time-out is restored afterwards. Handshake failures are returned as error values: 515 for
// a wrong magic, a bad length, an RSA failure or a key block that is not 64 bytes; 272 when
// no random bytes or key pair can be made; the endpoint's own 257, 258, 514 and so on.
//
// Server side: startListen first makes sure the listener has a 2048-bit key pair (the pair
// is made anew for every listener that has none). accept() hands each accepted connection
// copies of the listener's key texts and runs the server handshake on it; a connection
// whose handshake fails is logged, closed and destroyed, and accept goes on waiting for the
// next connection within what is left of the listener's time-out (null once that has run
// out, or when the wait event is set). A server that would rather run handshakes on each
// connection's own thread calls acceptConnection() and then serverHandshake() there.
//
// Client side: connect runs the client handshake after the TCP connect; a failed handshake
// closes the endpoint (connect by name then tries the next address). The client always asks
// for encryption; a server that answers without it fails the handshake with 515 unless
// plaintext was allowed (setPlaintextAllowed), so that a peer in the path cannot quietly
// strip the encryption.
//
// What the protocol cannot give: both directions start from the same key and IV, and
// nothing authenticates the bytes (CFB without a message check) or the server's key (a new
// pair at every start, taken on trust). Peers must speak it as it is; see
// docs/netobjects.md.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "lattix/net/qfTCPEndpoint.h"
#include "lattix/netobjects/qfCfbDecryptor.h"
#include "lattix/netobjects/qfRSACryptor.h"

struct evp_cipher_ctx_st;

class qfSecureTCPEndpoint : public qfTCPEndpoint {
public:
  static constexpr size_t kHelloSize = 10;
  static constexpr uint32_t kServerKeyBits = 2048;
  static constexpr uint16_t kMaxHandshakeData = 2048;
  static constexpr size_t kBlockSize = 32; // initialisation block and key block
  static constexpr int32_t kDefaultHandshakeTimeout = 15000;
  static constexpr uint32_t kSessionBufferSize = 10240;

  // Positions of the four negotiation bytes.
  enum NegotiationByte : int {
    neg_version1 = 0,
    neg_version2 = 1,
    neg_encryption = 2,
    neg_compression = 3,
  };
  using Negotiation = std::array<uint8_t, 4>;

  // Wait event and time-out as for qfTCPEndpoint. The negotiation bytes start as 1, 0, 1
  // and inCompression (1 or 0): whether this side asks for compressed packets.
  qfSecureTCPEndpoint(qfEvent* inWaitEvent, int32_t inTimeout, bool inCompression);
  ~qfSecureTCPEndpoint() override;

  // TCP connect, then the client handshake. A failed handshake closes the endpoint.
  uint16_t connect(const qfIPv6& inAddress, uint16_t inPort) override;
  using qfIPEndpoint::connect;
  // Makes sure of a key pair (generating a 2048-bit one when there is no public key; 272
  // when that fails), then listens.
  uint16_t startListen(uint16_t inPort, const qfIPv6& inLocalAddress) override;
  using qfIPEndpoint::startListen;
  // One connection whose server handshake succeeded, or null (see the header comment).
  std::unique_ptr<qfNetEndpoint> accept() override;
  // Flushes (through the cipher), closes, and forgets the session: encryption off, buffer
  // size 0 and the negotiation bytes as at construction, ready for the next connect.
  void close() override;
  // An unopened qfSecureTCPEndpoint configured like this listener; its negotiation bytes
  // start as 1, 0, 1, 1.
  std::unique_ptr<qfNetEndpoint> createEndpointForAccept() const override;
  // Encrypts (into a scratch buffer) once encryption is active, then sends.
  uint16_t rawWrite(const void* inBuffer, size_t inCount) override;
  // Receives, then decrypts in place once encryption is active.
  uint16_t rawRead(void* outBuffer, size_t& ioCount) override;

  // Accepts one connection like the plain TCP accept and gives it copies of this listener's
  // key texts, without a handshake: the caller runs serverHandshake() on it.
  std::unique_ptr<qfSecureTCPEndpoint> acceptConnection();
  // The server handshake on an open, accepted connection that has not shaken hands yet
  // (515 otherwise). Generates a key pair first if encryption is wanted and there is none.
  // On failure the connection is left open; the caller closes it.
  uint16_t serverHandshake();

  bool isEncrypted() const { return itsEncrypted; }
  // The four negotiation bytes: as requested before the handshake, as agreed after it.
  const Negotiation& negotiation() const { return itsNegotiation; }
  // The negotiated compression byte, and whether the packet layer should compress (the
  // flag its object handler is constructed with).
  uint8_t compression() const { return itsNegotiation[neg_compression]; }
  bool compressionNegotiated() const { return itsNegotiation[neg_compression] != 0; }

  // Client side: whether a server that answers without encryption is accepted (default:
  // no, the handshake fails with 515).
  void setPlaintextAllowed(bool inAllowed) { itsPlaintextAllowed = inAllowed; }
  bool isPlaintextAllowed() const { return itsPlaintextAllowed; }

  // The total time one handshake may take, in milliseconds (-1: no limit).
  void setHandshakeTimeout(int32_t inTimeout) { itsHandshakeTimeout = inTimeout; }
  int32_t handshakeTimeout() const { return itsHandshakeTimeout; }

  // The key pair (a listener may be given one before startListen).
  qfRSACryptor& cryptor() { return itsCryptor; }
  const qfRSACryptor& cryptor() const { return itsCryptor; }

private:
  struct CipherDeleter {
    void operator()(evp_cipher_ctx_st* inContext) const;
  };
  using CipherPtr = std::unique_ptr<evp_cipher_ctx_st, CipherDeleter>;
  class HandshakeClock;

  uint16_t clientHandshake();
  uint16_t runClientHandshake(HandshakeClock& ioClock);
  uint16_t runServerHandshake(HandshakeClock& ioClock);
  // Runs one handshake with the handshake time-out, turning exceptions into error values.
  template <typename Steps> uint16_t guardedHandshake(const char* inWho, Steps inSteps);
  // Creates both cipher directions from the blocks; 272 when the library fails.
  uint16_t startCipher();
  void endSession();

  qfRSACryptor itsCryptor;
  Negotiation itsInitialNegotiation;
  Negotiation itsNegotiation;
  bool itsHandshakeDone = false;
  bool itsEncrypted = false;
  bool itsPlaintextAllowed = false;
  int32_t itsHandshakeTimeout = kDefaultHandshakeTimeout;
  std::array<uint8_t, kBlockSize> itsInitBlock{};
  std::array<uint8_t, kBlockSize> itsKeyBlock{};
  CipherPtr itsEncryptor;
  std::unique_ptr<qfCfbDecryptor> itsDecryptor;
  std::vector<uint8_t> itsScratch;
};
