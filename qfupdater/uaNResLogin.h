// Login: the central server claims the agent with its fingerprint. The first fingerprint is
// stored (preference "fingerPrint") and from then on only that one is accepted; the login
// also sets the connection's keep-alive interval and receive time-out and names the peer.
// Runs on the connection's handler thread.
//
// A fingerprint never crosses the network in the clear: a login on a connection that did not
// negotiate encryption is refused unless the preference "AllowPlaintextLogin" is true.
#pragma once

#include <string_view>

#include "lattix/netobjects/qfNetObject.h"
#include "lattix/netobjects/qfNetObjectTypes.h"

class uaServer;

class uaNResLogin : public qfNetResponse {
public:
  static constexpr uint16_t kType = qfNOT_Login;
  static constexpr int32_t kErrSetFingerprint = 1031;
  static constexpr int32_t kErrOtherCentral = 1035;
  static constexpr const char kPlaintextPreference[] = "AllowPlaintextLogin";

  explicit uaNResLogin(uaServer& inServer) : itsServer(inServer) {}

  uint16_t getType() const override { return kType; }
  const char* getTypeName() const override { return "qfNOT_Login"; }
  const char* getName() const override { return "Login"; }
  bool needsAuthority() const override { return false; }
  // Anyone may send a Login before logging in, so it is held to the small limit.
  uint32_t maxReceiveSize() const override { return kSmallRequestSize; }
  int32_t readPayload(qfNetReader& ioReader) override;

  // Equal length and bytes, compared in time independent of where they differ.
  static bool sameFingerprint(std::string_view inStored, std::string_view inGiven);

private:
  int32_t fail(int32_t inValue, qfErrorMessage inMessage);

  uaServer& itsServer;
};
