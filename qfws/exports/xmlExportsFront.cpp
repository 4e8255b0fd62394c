#include "qfws/exports/xmlExportsFront.h"

#include <cstdlib>
#include <filesystem>

#include "lattix/platform/qfServiceManager.h"
#include "lattix/process/qfProcess.h"
#include "lattix/process/qfServer.h"
#include "lattix/util/qfPreferences.h"

namespace {

// The gateway's folder below the maker's folder in the application-data folder.
constexpr char kGatewayFolder[] = "Web Services";
constexpr char kPreferencesFile[] = "preferences.cfg";

} // namespace

xmlSessionSettings xmlExportsFront::librarySettings() {
  // Inside a program other than the gateway, nothing has configured the sessions: they take
  // the gateway's settings from its preferences file, when there is one.
  if (qfProcess::current() != nullptr)
    return xmlSessionSettings();
  std::filesystem::path theDir;
  if (const char* theEnv = std::getenv("QF_WS_DATA_DIR"); theEnv != nullptr && *theEnv != '\0') {
    theDir = theEnv;
  } else {
    const std::string theAppData = qfCommonAppDataFolder();
    if (theAppData.empty())
      return xmlSessionSettings();
    theDir = std::filesystem::path(theAppData) / qfServer::kMakerFolder / kGatewayFolder;
  }
  const std::filesystem::path theFile = theDir / kPreferencesFile;
  std::error_code theError;
  if (!std::filesystem::is_regular_file(theFile, theError))
    return xmlSessionSettings();
  qfPreferences thePreferences(theFile.string());
  return xmlSessionSettings::read(thePreferences, false);
}

std::string xmlExportsFront::request(std::string_view inBody, xmlConnectionInfo& ioConnection) {
  std::string theText;
  uint16_t theStatus = 200;
  qfHTTP::Headers theHeaders;
  itsCore.runner().doRequest(inBody, qfHTTP::method_post, std::string(), qfHTTP::Headers(),
                             xmlRoutedRequest::format_none, ioConnection, theText, theStatus,
                             theHeaders);
  return theText;
}

std::string xmlExportsFront::describe(xmlDescriptions::Description inWhich,
                                      const std::string& inOriginalUrl,
                                      const qfHTTP::Headers& inArguments) {
  std::string theText;
  uint16_t theStatus = 200;
  itsCore.descriptions().describe(inWhich, inOriginalUrl, inArguments, theText, theStatus);
  return theText;
}
