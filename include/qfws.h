/*
 * qfws.h: the web gateway's request path for programs on the same host, without HTTP.
 *
 * Load libqfws.so (link with -lqfws, or dlopen it) and call these functions from any thread.
 * They run requests exactly as the gateway's HTTP front end does: SOAP or JSON-RPC requests,
 * a single sign-on login for a local account, and the WSDL documents. Sessions opened through
 * them belong to the library's own session manager and live until they expire or log out.
 *
 * Configuration: on the first request the library reads the gateway's settings from
 * "preferences.cfg" in the directory named by the environment variable QF_WS_DATA_DIR, or,
 * without it, in the gateway's data directory (<application data>/Quillfen/Web Services).
 * A missing file leaves the defaults (central server "localhost", port 1231).
 *
 * Texts passed in are zero-terminated byte strings (UTF-8). A null text counts as the empty
 * text. A text is read up to its terminating zero but never further than the gateway's
 * content limit (the "MaxContentSize" setting, 30 MiB by default): a longer text is answered
 * with an error reply and is not run.
 *
 * Ownership: every result text (*outResult) belongs to the library. It stays valid, unchanged
 * and zero-terminated until it is handed to releaseResult, which frees it; *outLength holds
 * its length in bytes without the terminating zero. Release every result exactly once; a
 * result must not be freed with free() or used after releaseResult. Releasing a null pointer
 * or a pointer the library did not hand out, or releasing a result a second time, does
 * nothing.
 *
 * Errors: a request that fails is answered with an error reply in the style of the request
 * (a SOAP fault, a JSON-RPC error object, or the fault of the WSDL operation), never with a
 * crash. The request functions return 0, except when outResult or outLength is null: then
 * nothing is run, nothing is handed out, and the return value is 293 (invalid argument).
 */
#ifndef QFWS_H
#define QFWS_H

#include <stdint.h>

#if defined(__GNUC__)
#define QFWS_EXPORT __attribute__((visibility("default")))
#else
#define QFWS_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Runs a SOAP envelope or a JSON-RPC object (the style is recognised from the text) as the
 * gateway's /Soap and /json paths do, and hands out the reply text. The session id of a login
 * reply is what later requests name in their "session" element or member. */
QFWS_EXPORT int xmlRequest(const char* inRequest, const char** outResult, int32_t* outLength);

/* Logs in with single sign-on for a local account: inLoginName ("DOMAIN\user" or "user") is
 * looked up on this host, and a SOAP Login for the central server inServer is run with the
 * account's security identifier as password and inAuthentication as the authentication
 * text. The result is the SOAP reply (a LoginResponse with the session, or a fault). */
QFWS_EXPORT int ssoRequest(const char* inAuthentication, const char* inLoginName,
                           const char* inServer, const char** outResult, int32_t* outLength);

/* The central server's WSDL with the gateway as service address, as GET /WSDL answers it.
 * inQuery is the query text ("?" and "&" both separate parameters); inOriginalUrl the address
 * the client used, which becomes the service location. */
QFWS_EXPORT int wsdlRequest(const char* inQuery, const char* inOriginalUrl, const char** outResult,
                            int32_t* outLength);

/* The WSDL description page, as GET /WSDLDoc answers it; parameters as for wsdlRequest. */
QFWS_EXPORT int wsdlDocRequest(const char* inQuery, const char* inOriginalUrl,
                               const char** outResult, int32_t* outLength);

/* Frees a result handed out by one of the functions above. A null pointer, a pointer not
 * handed out, or one released before, is ignored. */
QFWS_EXPORT void releaseResult(const char* inResult);

/* Sets the idle time after which sessions expire, in seconds (0 counts as 1), and returns the
 * value set. */
QFWS_EXPORT int32_t setSessionTimeout(int32_t inSeconds);

#ifdef __cplusplus
}
#endif

#endif /* QFWS_H */
