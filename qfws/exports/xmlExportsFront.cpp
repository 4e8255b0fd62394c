/*
 * Builds the settings for the library's own front and passes the front's two operations on to its
 * gateway core. librarySettings uses the defaults unless a preferences file can be found. request
 * and describe each start from an empty reply text and a status of 200, fill them through the
 * core's runner or descriptions, and return only the text.
 */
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
  // A set, non-empty QF_WS_DATA_DIR takes the place of the application-data folder; an empty value
  // falls through to that folder.
  std::filesystem::path dir;
  if (const char* env = std::getenv("QF_WS_DATA_DIR"); env != nullptr && *env != '\0') {
    dir = env;
  } else {
    const std::string appData = qfCommonAppDataFolder();
    if (appData.empty())
      return xmlSessionSettings();
    dir = std::filesystem::path(appData) / qfServer::kMakerFolder / kGatewayFolder;
  }
  const std::filesystem::path file = dir / kPreferencesFile;
  // The error_code form keeps a missing or unreadable folder from throwing: any such failure
  // counts as no file and gives the defaults.
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error))
    return xmlSessionSettings();
  qfPreferences preferences(file.string());
  return xmlSessionSettings::read(preferences, false);
}

std::string xmlExportsFront::request(std::string_view inBody, xmlConnectionInfo& ioConnection) {
  std::string text;
  uint16_t status = 200;
  qfHTTP::Headers headers;
  // The body goes as a POST with no path, no headers and no format. The status and reply headers
  // are filled but dropped, so a caller sees an error only in the returned text.
  itsCore.runner().doRequest(inBody, qfHTTP::method_post, std::string(), qfHTTP::Headers(),
                             xmlRoutedRequest::format_none, ioConnection, text, status, headers);
  return text;
}

std::string xmlExportsFront::describe(xmlDescriptions::Description inWhich,
                                      const std::string& inOriginalUrl,
                                      const qfHTTP::Headers& inArguments) {
  std::string text;
  uint16_t status = 200;
  itsCore.descriptions().describe(inWhich, inOriginalUrl, inArguments, text, status);
  return text;
}
