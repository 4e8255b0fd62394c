/*
 * Handles the Login request on the handler thread. It reads the whole payload and rejects extra
 * bytes, then requires an encrypted connection unless plaintext login is allowed, then asks the
 * server to claim the given fingerprint. Only after an accepted claim does it apply the keep-alive
 * and receive time-out, mark the connection logged in and relabel the peer. Every refusal goes
 * through fail, which first marks the connection logged out, so a refused login never leaves an
 * earlier one in place.
 */
#include "qfupdater/uaNResLogin.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <fmt/format.h>

#include "lattix/core/qfErrors.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/core/qfText.h"
#include "lattix/netobjects/qfNetObjectHandler.h"
#include "lattix/netobjects/qfSecureTCPEndpoint.h"
#include "qfupdater/uaServer.h"

namespace {

constexpr const char kTextOtherCentral[] =
    "Unable to log onto the server \"$s\" because it is being used by another Zelmora Central.";
constexpr const char kTextSetFingerprint[] = "Unable to set fingerprint on server.";
constexpr const char kTextUnexpectedData[] =
    "Got unexpected data while handling the request. The server and the client might be "
    "incompatible.";
constexpr const char kTextPlaintext[] = "Login refused: the connection to \"$s\" is not encrypted.";

std::string hostName() {
  char name[256] = {};
  // One byte is held back so the zero-filled buffer stays terminated even when gethostname fills
  // it without a terminator.
  if (::gethostname(name, sizeof(name) - 1) != 0)
    return "localhost";
  return name;
}

bool connectionEncrypted(qfNetObjectHandler& inHandler) {
  // Only a secure endpoint can report encryption; any other endpoint type counts as not encrypted.
  auto* endpoint = dynamic_cast<qfSecureTCPEndpoint*>(inHandler.packetLayer().endpoint());
  return endpoint != nullptr && endpoint->isEncrypted();
}

// "true", "yes" or a number other than 0.
bool plaintextAllowed(qfPreferences& inPreferences) {
  // The text check accepts "true" and "yes" in any case, and getBool covers the numeric values.
  const std::string value = inPreferences.getText(uaNResLogin::kPlaintextPreference, "");
  return qfEqualsNoCase(value, "true") || qfEqualsNoCase(value, "yes") ||
         inPreferences.getBool(uaNResLogin::kPlaintextPreference, false);
}

} // namespace

bool uaNResLogin::sameFingerprint(std::string_view inStored, std::string_view inGiven) {
  // A length mismatch is answered at once. Equal lengths are compared by CRYPTO_memcmp over every
  // byte, with no early exit.
  return inStored.size() == inGiven.size() &&
         CRYPTO_memcmp(inStored.data(), inGiven.data(), inStored.size()) == 0;
}

int32_t uaNResLogin::fail(int32_t inValue, qfErrorMessage inMessage) {
  // A refused login also ends an earlier one on this connection.
  qfNetObjectHandler& handler = *getNetObjectHandler();
  handler.setLoggedIn(false);
  qfInfoLog::get().logFormat(2, "%s from [%s] refused: %d %s", getName(), handler.peerLabel(),
                             static_cast<int>(inValue), inMessage.getText());
  inMessage.setErrorValue(inValue);
  setErrorMessage(inMessage);
  return inValue;
}

int32_t uaNResLogin::readPayload(qfNetReader& ioReader) {
  qfNetObjectHandler& handler = *getNetObjectHandler();
  qfInfoLog& log = qfInfoLog::get();
  log.log(4, qfMessage("Login request from [$d].", 'd', handler.peerLabel()));

  const std::string userName = ioReader.getConstString();
  ioReader.getConstString(); // read and ignored
  const std::string fingerprint = ioReader.getConstString();
  const uint32_t keepAlive = ioReader.getUInt32();
  const uint32_t receiveTimeout = ioReader.getUInt32();
  // The whole payload is read before anything is claimed: a Login with bytes after its
  // fields is refused and changes nothing.
  if (!ioReader.isFullyConsumed())
    return fail(qfErr_unexpectedData, qfErrorMessage(qfErr_unexpectedData, kTextUnexpectedData));

  if (!connectionEncrypted(handler) && !plaintextAllowed(itsServer.preferences()))
    return fail(qfErr_noAuthority,
                qfErrorMessage(qfErr_noAuthority, kTextPlaintext, 's', hostName()));

  // The claim result picks the reply; only claim_accepted goes on to change the connection's
  // settings.
  switch (itsServer.claimFingerprint(fingerprint, &sameFingerprint)) {
  case uaServer::claim_accepted:
    break;
  case uaServer::claim_refused:
    return fail(kErrOtherCentral,
                qfErrorMessage(kErrOtherCentral, kTextOtherCentral, 's', hostName()));
  case uaServer::claim_storeFailed:
    log.logFormat(0, "%s: %s", getName(), kTextSetFingerprint);
    return fail(kErrSetFingerprint, qfErrorMessage(kErrSetFingerprint, kTextSetFingerprint));
  }

  // Zero means no change is asked for, so the handler keeps its current interval and limit.
  if (keepAlive != 0)
    handler.setKeepAliveInterval(keepAlive);
  if (receiveTimeout != 0)
    handler.setDeadPeerLimit(receiveTimeout);
  handler.setLoggedIn(true);
  // The new label joins the user name with peerText() and is what later log lines for this
  // connection show.
  handler.setPeerLabel(fmt::format("{} {}", userName, handler.peerText()));
  log.log(4, qfMessage("Logged in from [$d].", 'd', handler.peerLabel()));
  return 0;
}
