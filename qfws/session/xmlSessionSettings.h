// xmlSessionSettings: what the session layer reads from the gateway's preferences: the
// central server to reach, the session limits and the content limit. The gateway's server
// (or the C library) reads them once and hands them to the parts it builds; they are not
// changed while requests run.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "lattix/core/qfText.h"
#include "lattix/netobjects/qfNetConnect.h"
#include "lattix/util/qfPreferences.h"
#include "qfws/signin/xmlExternalSignIn.h"

struct xmlSessionSettings {
  static constexpr uint16_t kCentralServerPort = 1231;

  int sessionTimeout = 1200; // seconds a session may stay idle ("SessionTimeout")
  int maxUserSessions = 25;  // sessions per user and authentication type
  std::string defaultServer = "localhost";
  bool fixedCentralServer = false; // clients may not name another server
  uint16_t centralServerPort = kCentralServerPort;
  // The content limit in bytes: the largest download, and the largest request text of the
  // exported functions.
  uint64_t maxContentSize = 30720u * 1024;
  // The longest wait for a central server's reply ("CentralReplyTimeout", seconds); a request
  // that passes it fails as if the connection had broken, and that connection is closed.
  uint32_t replyTimeoutMs = 300000;
  bool ssoEnabled = false;                                      // Negotiate is configured
  std::map<std::string, std::string, qfNoCaseLess> preferences; // all of them, for pre-login
  qfConnectLimits connectLimits;

  // Reads "SessionTimeout", "MaxUserSessions", "DefaultCentralServer", "FixedCentralServer",
  // "CentralServerPort", "MaxContentSize" (which bounds downloads as it bounds request
  // bodies) and "CentralReplyTimeout", keeps a copy of all preferences and logs the settings.
  static xmlSessionSettings read(qfPreferences& ioPreferences, bool inSsoEnabled);

  // The central server a client that asked for inAsked signs in to: the default server when it
  // asked for none or when the server is fixed, else the one it asked for.
  const std::string& serverFor(const std::string& inAsked) const {
    return inAsked.empty() || fixedCentralServer ? defaultServer : inAsked;
  }

  // What the gateway adds to the pre-login information, from these settings.
  xmlExternalSignIn::PreLoginSettings preLoginSettings() const;
};
