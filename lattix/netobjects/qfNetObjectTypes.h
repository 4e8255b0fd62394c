// The registry of net-object type ids of both programs and their peer, with the type name
// and the short display name of each.
#pragma once

#include <cstdint>

enum qfNetObjectType : uint16_t {
  qfNOT_KeepAlive = 0,
  qfNOT_Login = 1,
  qfNOT_Connect = 2,
  qfNOT_Update = 3,
  qfNOT_ConnectionError = 5,
  qfNOT_XMLCommandWithoutSession = 9,
  qfNOT_XMLCommand = 10,
  qfNOT_GetWSDL = 11,
  qfNOT_GetWSDLDoc = 12,
  qfNOT_GetWSDLInstance = 13,
  qfNOT_CrashDump = 14,
  qfNOT_MFAUserLookup = 16,
  ahaNOT_Message = 8372,
  halNOT_GetReportFile = 8435,
  halNOT_GetLogFile = 8436,
  uaNOT_UploadToServer = 32786,
  uaNOT_UploadedPackageInfo = 32787,
  uaNOT_UpdateServer = 32788,
  uaNOT_GetServiceVersion = 32835,
};

struct qfNetObjectTypeInfo {
  uint16_t id;
  const char* typeName;    // "qfNOT_Login"
  const char* displayName; // "Login"
};

// The registry entry of a type id, or null for ids without a registered object class
// (including the keep-alive and connection-error packet types).
const qfNetObjectTypeInfo* qfFindNetObjectType(uint16_t inType);
