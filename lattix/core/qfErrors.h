// Error values shared by the library and both programs, and their standard texts.
//
// Every failure travels as a qfErrorMessage (or a qfException carrying one) whose error
// value is one of these. Network and protocol operations return them as 16-bit values.
#pragma once

#include <cstdint>

// Error values.
inline constexpr int32_t qfErr_noError = 0;
inline constexpr int32_t qfErr_waitInterrupted = 257; // a stop was requested during a wait
inline constexpr int32_t qfErr_timeout = 258;
inline constexpr int32_t qfErr_noMemory = 259;
inline constexpr int32_t qfErr_resFull = 260; // out of resources
inline constexpr int32_t qfErr_internal = 261;
inline constexpr int32_t qfErr_system = 263; // operating-system error
inline constexpr int32_t qfErr_cryptStart = 272;
inline constexpr int32_t qfErr_alreadyExists = 289;
inline constexpr int32_t qfErr_invalidArgument = 293;
inline constexpr int32_t qfErr_nothingToRead = 513;
inline constexpr int32_t qfErr_connectionClosed = 514;
inline constexpr int32_t qfErr_protocol = 515; // protocol or connect failure
inline constexpr int32_t qfErr_socket = 516;   // socket or framing error
inline constexpr int32_t qfErr_notSupported = 517;
inline constexpr int32_t qfErr_resolve = 518;
inline constexpr int32_t qfErr_noAuthority = 770;
inline constexpr int32_t qfErr_typeNotSupported = 771;
inline constexpr int32_t qfErr_unexpectedData = 772;
inline constexpr int32_t qfErr_handlerNotRunning = 773;
inline constexpr int32_t qfErr_notRegistered = 774;
inline constexpr int32_t qfErr_clientNewer = 775;
inline constexpr int32_t qfErr_tooManyConnections = 1030;
inline constexpr int32_t qfErr_incomingDisabled = 1037;
inline constexpr int32_t qfErr_createDirectory = 1546;
inline constexpr int32_t qfErr_lexUnterminatedComment = 1794;
inline constexpr int32_t qfErr_lexExpected = 1795;
inline constexpr int32_t qfErr_lexFormat = 1812;
inline constexpr int32_t qfErr_invalidXML = 2049;
inline constexpr int32_t qfErr_wsInvalidCommand = 5001;
inline constexpr int32_t qfErr_wsMissingSessionID = 5002;
inline constexpr int32_t qfErr_wsInvalidSession = 5003;
inline constexpr int32_t qfErr_wsAuthenticationNeeded = 5005;

// Network errors occupy 512..767: a request whose read fails with one of them is dropped.
inline constexpr bool qfIsNetworkError(int32_t inValue) {
  return inValue >= 512 && inValue <= 767;
}

// Standard texts. Placeholders are dollar-letter pairs (see qfMessage).
#define QF_SUPPORT_ADDRESS "support@quillfen.com"

inline constexpr const char kTextNoMemory[] =
    "Could not perform operation because available memory is exhausted.";
inline constexpr const char kTextInternalError[] =
    "An internal error occurred in \"$f\" line \"$l\".  Please notify Quillfen Technical "
    "Support at " QF_SUPPORT_ADDRESS ".";
inline constexpr const char kTextUnexpectedException[] =
    "An unexpected exception \"$e\" occurred.  Please notify Quillfen Technical Support "
    "at " QF_SUPPORT_ADDRESS ".";
inline constexpr const char kTextHeaderMismatch[] =
    "Message header mismatch. Please contact Quillfen services.";
inline constexpr const char kTextUnspecifiedError[] =
    "An unspecified error \"$e\" occurred.  Please notify Quillfen Technical Support "
    "at " QF_SUPPORT_ADDRESS ".";
inline constexpr const char kTextSystemError[] = "An operating system error \"$e\" has occurred.";
inline constexpr const char kTextCryptStart[] =
    "Unable to initialize crypting library. Random device not readable.";
inline constexpr const char kTextAlreadyExists[] = "Item already exists";
inline constexpr const char kTextCreateEndpoint[] =
    "Unable to create endpoint. Port might be in use.";
inline constexpr const char kTextResolve[] = "Unable to locate the server \"$s\".";
inline constexpr const char kTextTypeNotSupported[] =
    "Request of type \"$t\" is not supported. The server and the client might be incompatible.";
inline constexpr const char kTextHandlerNotRunning[] =
    "Unable to complete operation. Netobject handler not running.";
inline constexpr const char kTextNotRegistered[] = "Object not registered.";
inline constexpr const char kTextClientNewer[] =
    "The client is a newer version than the server \"$s\". Please download a new program from "
    "Quillfen.";
inline constexpr const char kTextTooManyConnections[] =
    "Unable to connect to the server \"$s\". Too many open connections.";
inline constexpr const char kTextTooManyUserConnections[] =
    "Unable to connect to the server \"$s\". Too many open connections for user \"$u\".";
inline constexpr const char kTextCreateDirectory[] = "Error creating directory \"$f\".";
inline constexpr const char kTextInvalidXML[] = "Invalid XML in element <$x>";
inline constexpr const char kTextAuthenticationNeeded[] = "Authentication needed.";
inline constexpr const char kTextInvalidCommand[] = "Invalid command.";
inline constexpr const char kTextInvalidSession[] = "Invalid or expired session.";
inline constexpr const char kTextMissingSessionID[] = "Missing Session ID.";

// The standard text of an error value, or nullptr when the value has no single fixed text.
const char* qfStandardErrorText(int32_t inValue);
