/*
 * Builds the session settings from the gateway's preferences, giving each value a default and
 * bounds, keeps a copy of every entry for pre-login use, and logs the main values;
 * preLoginSettings later turns the stored values into the sign-in layer's pre-login settings.
 */
#include "qfws/session/xmlSessionSettings.h"

#include "lattix/core/qfInfoLog.h"
#include "lattix/process/qfProcess.h"
#include "lattix/qfBuildInfo.h"

xmlSessionSettings xmlSessionSettings::read(qfPreferences& ioPreferences, bool inSsoEnabled) {
  xmlSessionSettings settings;
  // The arguments are name, default, lower bound and optional upper bound; a stored 0 comes back
  // as the lower bound 1.
  settings.sessionTimeout = static_cast<int>(ioPreferences.getInteger("SessionTimeout", 1200, 1));
  settings.maxUserSessions = static_cast<int>(ioPreferences.getInteger("MaxUserSessions", 25, 0));
  settings.defaultServer = ioPreferences.getText("DefaultCentralServer", "localhost");
  settings.fixedCentralServer = ioPreferences.getBool("FixedCentralServer", false);
  settings.centralServerPort = static_cast<uint16_t>(
      ioPreferences.getInteger("CentralServerPort", kCentralServerPort, 1, 65535));
  // The preference is in KiB and is multiplied in 64 bits: the default of 30720 gives 31,457,280
  // bytes.
  settings.maxContentSize =
      uint64_t{ioPreferences.getInteger("MaxContentSize", 30720, 1, 512000)} * 1024;
  // Seconds become milliseconds: the default of 300 gives 300000, and even the upper bound of
  // 86400 gives 86,400,000, which fits in 32 bits.
  settings.replyTimeoutMs =
      static_cast<uint32_t>(ioPreferences.getInteger("CentralReplyTimeout", 300, 1, 86400)) * 1000;
  settings.ssoEnabled = inSsoEnabled;
  qfPreferenceStore entries;
  // The copy is filled only when all entries can be read; otherwise the map stays empty.
  if (ioPreferences.allEntries(entries))
    for (const auto& [key, value] : entries.entries())
      settings.preferences[key] = value;

  qfLog().logFormat(5, "Default server: \"%s\"", settings.defaultServer);
  qfLog().log(4, qfMessage("Maximum open sessions per user (MaxUserSessions): $i.", 'i',
                           settings.maxUserSessions));
  qfLog().log(4, qfMessage("Setting session timeout to $i seconds.", 'i', settings.sessionTimeout));
  qfLog().log(4, qfMessage("Longest wait for a central server's reply (CentralReplyTimeout): $i "
                           "seconds.",
                           'i', settings.replyTimeoutMs / 1000));
  return settings;
}

xmlExternalSignIn::PreLoginSettings xmlSessionSettings::preLoginSettings() const {
  xmlExternalSignIn::PreLoginSettings settings;
  settings.readPreferences(preferences);
  settings.centralServer = defaultServer;
  settings.centralServerFixed = fixedCentralServer;
  settings.ssoEnabled = ssoEnabled;
  const qfProcess* process = qfProcess::current();
  // The running process's version is used when there is one, else the version built into the
  // program.
  settings.version =
      process != nullptr ? process->versionNumber() : std::string(qf::build::kVersionNumber);
  return settings;
}
