#include "qfws/session/xmlSessionSettings.h"

#include "lattix/core/qfInfoLog.h"
#include "lattix/process/qfProcess.h"
#include "lattix/qfBuildInfo.h"

xmlSessionSettings xmlSessionSettings::read(qfPreferences& ioPreferences, bool inSsoEnabled) {
  xmlSessionSettings theSettings;
  theSettings.sessionTimeout =
      static_cast<int>(ioPreferences.getInteger("SessionTimeout", 1200, 1));
  theSettings.maxUserSessions =
      static_cast<int>(ioPreferences.getInteger("MaxUserSessions", 25, 0));
  theSettings.defaultServer = ioPreferences.getText("DefaultCentralServer", "localhost");
  theSettings.fixedCentralServer = ioPreferences.getBool("FixedCentralServer", false);
  theSettings.centralServerPort = static_cast<uint16_t>(
      ioPreferences.getInteger("CentralServerPort", kCentralServerPort, 1, 65535));
  theSettings.maxContentSize =
      uint64_t{ioPreferences.getInteger("MaxContentSize", 30720, 1, 512000)} * 1024;
  theSettings.ssoEnabled = inSsoEnabled;
  qfPreferenceStore theEntries;
  if (ioPreferences.allEntries(theEntries))
    for (const auto& [theKey, theValue] : theEntries.entries())
      theSettings.preferences[theKey] = theValue;

  qfLog().logFormat(5, "Default server: \"%s\"", theSettings.defaultServer);
  qfLog().log(4, qfMessage("Maximum open sessions per user (MaxUserSessions): $i.", 'i',
                           theSettings.maxUserSessions));
  qfLog().log(4,
              qfMessage("Setting session timeout to $i seconds.", 'i', theSettings.sessionTimeout));
  return theSettings;
}

xmlExternalSignIn::PreLoginSettings xmlSessionSettings::preLoginSettings() const {
  xmlExternalSignIn::PreLoginSettings theSettings;
  theSettings.readPreferences(preferences);
  theSettings.centralServer = defaultServer;
  theSettings.centralServerFixed = fixedCentralServer;
  theSettings.ssoEnabled = ssoEnabled;
  const qfProcess* theProcess = qfProcess::current();
  theSettings.version =
      theProcess != nullptr ? theProcess->versionNumber() : std::string(qf::build::kVersionNumber);
  return theSettings;
}
