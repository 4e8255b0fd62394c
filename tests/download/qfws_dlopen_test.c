/*
 * A C program that uses the gateway the way an embedding program would: it loads libqfws.so
 * with dlopen, logs in to the central server and runs commands through xmlRequest, downloads
 * the central server's log file, asks for the WSDL, and checks the ownership rules of the
 * results and the answers to bad input.
 *
 * Usage: qfws_dlopen_test <path of libqfws.so> <central server's log file> <content limit>
 * The gateway's settings (central server address and port) come from QF_WS_DATA_DIR.
 * Prints "PASS" and exits with 0 when every check held.
 */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "include/qfws.h"

typedef int (*RequestFunction)(const char*, const char**, int32_t*);
typedef int (*SsoFunction)(const char*, const char*, const char*, const char**, int32_t*);
typedef int (*DescriptionFunction)(const char*, const char*, const char**, int32_t*);
typedef void (*ReleaseFunction)(const char*);
typedef int32_t (*TimeoutFunction)(int32_t);

static int failures = 0;

static void check(int inCondition, const char* inWhat, const char* inDetail) {
  if (!inCondition) {
    fprintf(stderr, "FAIL: %s%s%.400s\n", inWhat, inDetail ? ": " : "", inDetail ? inDetail : "");
    ++failures;
  }
}

static void* symbol(void* inLibrary, const char* inName) {
  void* found = dlsym(inLibrary, inName);
  check(found != NULL, "exported function missing", inName);
  return found;
}

/* The whole file as a zero-terminated text; *outLength its length. */
static char* readFile(const char* inPath, long* outLength) {
  FILE* file = fopen(inPath, "rb");
  char* text = NULL;
  *outLength = 0;
  if (file == NULL)
    return NULL;
  if (fseek(file, 0, SEEK_END) == 0) {
    const long size = ftell(file);
    rewind(file);
    text = malloc((size_t)size + 1);
    if (text != NULL) {
      *outLength = (long)fread(text, 1, (size_t)size, file);
      text[*outLength] = '\0';
    }
  }
  fclose(file);
  return text;
}

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s LIBRARY CENTRAL-LOG CONTENT-LIMIT\n", argv[0]);
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "FAIL: dlopen: %s\n", dlerror());
    return 1;
  }
  RequestFunction request = (RequestFunction)symbol(library, "xmlRequest");
  SsoFunction sso = (SsoFunction)symbol(library, "ssoRequest");
  DescriptionFunction wsdl = (DescriptionFunction)symbol(library, "wsdlRequest");
  DescriptionFunction wsdlDoc = (DescriptionFunction)symbol(library, "wsdlDocRequest");
  ReleaseFunction release = (ReleaseFunction)symbol(library, "releaseResult");
  TimeoutFunction timeout = (TimeoutFunction)symbol(library, "setSessionTimeout");
  if (failures != 0)
    return 1;
  /* Nothing beyond the exported functions is reachable. */
  check(dlsym(library, "_ZN17xmlSessionManager8instanceEv") == NULL, "internal symbol visible",
        "xmlSessionManager::instance");

  check(timeout(0) == 1, "setSessionTimeout(0) returns 1", NULL);
  check(timeout(1200) == 1200, "setSessionTimeout(1200)", NULL);

  /* Login, then a command in the session. */
  const char* result = NULL;
  int32_t length = -1;
  check(request("<soap:Envelope><soap:Body><Login><loginName>admin</loginName>"
                "<password>admin</password></Login></soap:Body></soap:Envelope>",
                &result, &length) == 0,
        "xmlRequest returns 0", NULL);
  check(result != NULL && (size_t)length == strlen(result), "result length", result);
  char session[64] = "";
  const char* start = result ? strstr(result, "<session>") : NULL;
  const char* end = start ? strstr(start, "</session>") : NULL;
  if (start != NULL && end != NULL && end - start - 9 < (long)sizeof(session)) {
    memcpy(session, start + 9, (size_t)(end - start - 9));
    session[end - start - 9] = '\0';
  }
  check(strlen(session) == 42, "login answers a session", result);
  release(result);
  release(result); /* a second release is ignored */
  release(NULL);

  char command[512];
  snprintf(command, sizeof(command),
           "<soap:Envelope><soap:Body><GetDNSZones><session>%s</session></GetDNSZones>"
           "</soap:Body></soap:Envelope>",
           session);
  request(command, &result, &length);
  check(result != NULL && strstr(result, "GetDNSZonesResponse") != NULL &&
            strstr(result, "example.com.") != NULL,
        "a command runs in the session", result);
  release(result);

  /* The central server's log file, byte for byte as far as it was written when it was sent. */
  snprintf(command, sizeof(command),
           "<soap:Envelope><soap:Body><DownloadLogFile><session>%s</session></DownloadLogFile>"
           "</soap:Body></soap:Envelope>",
           session);
  request(command, &result, &length);
  long fileLength = 0;
  char* file = readFile(argv[2], &fileLength);
  check(file != NULL, "central log file readable", argv[2]);
  check(result != NULL && length > 0 && file != NULL && length <= fileLength &&
            memcmp(result, file, (size_t)length) == 0,
        "the downloaded log file is the central server's", result);
  free(file);
  release(result);

  /* The WSDL, with the central server's operations and the caller's address as the service's,
   * and its description page: results that are released like any other. */
  check(wsdl("?type=x?more=y", "http://127.0.0.1:8111/WSDL", &result, &length) == 0,
        "wsdlRequest returns 0", NULL);
  check(result != NULL && (size_t)length == strlen(result), "WSDL result length", NULL);
  check(result != NULL && strstr(result, "definitions") != NULL &&
            strstr(result, "GetDNSZones") != NULL && strstr(result, "127.0.0.1:8111") != NULL,
        "the WSDL names the operations and the caller's address", result);
  release(result);
  check(wsdlDoc(NULL, NULL, &result, &length) == 0 && result != NULL, "wsdlDocRequest", NULL);
  check(result != NULL && strstr(result, "GetDNSZones") != NULL,
        "the description names the operations", result);
  release(result);

  /* Bad input. */
  check(request("<x/>", NULL, &length) == 293, "null result pointer refused", NULL);
  check(sso("a", "b", "c", &result, NULL) == 293, "null length pointer refused", NULL);
  result = NULL;
  request(NULL, &result, &length);
  check(result != NULL && strstr(result, "error") != NULL, "null request answered", result);
  release(result);
  sso(NULL, NULL, NULL, &result, &length);
  check(result != NULL && strstr(result, "Fault") != NULL, "null sso texts answered", result);
  release(result);
  const size_t limit = (size_t)strtoul(argv[3], NULL, 10);
  char* huge = malloc(limit + 1); /* no terminating zero within the limit */
  memset(huge, '<', limit + 1);
  request(huge, &result, &length);
  check(result != NULL && strstr(result, "Request is too large to accept.") != NULL,
        "a text over the limit is refused", result);
  release(result);
  free(huge);

  if (dlclose(library) != 0)
    check(0, "dlclose", dlerror());
  if (failures != 0)
    return 1;
  printf("PASS\n");
  return 0;
}
