// Error values and texts of the simulated central server. The login refusals 16394 to 16397
// are the values clients map to "unauthorized"; the others are the server's own.
#pragma once

#include <cstdint>

// Of these four login refusals, three have a text below. The codes stay contiguous from 16394 to
// 16397.
inline constexpr int32_t qfcErr_invalidCredentials = 16394;
inline constexpr int32_t qfcErr_accountDisabled = 16395;
inline constexpr int32_t qfcErr_accountRefused = 16396;
inline constexpr int32_t qfcErr_externalSignIn = 16397;
// The server's own codes run from 16410 to 16420 without gaps. One code can carry several texts:
// qfcErr_invalidArgument is thrown with the missing-argument, wrong-type, ambiguous,
// invalid-reference and invalid-value texts.
inline constexpr int32_t qfcErr_unknownCommand = 16410;
inline constexpr int32_t qfcErr_invalidArgument = 16411;
// qfcExecution::resolve throws this with kTextNotFound when a reference names no stored object. A
// found object of the wrong type is an invalid argument instead.
inline constexpr int32_t qfcErr_notFound = 16412;
inline constexpr int32_t qfcErr_alreadyExists = 16413;
inline constexpr int32_t qfcErr_sessionNeeded = 16414;
inline constexpr int32_t qfcErr_store = 16415;
inline constexpr int32_t qfcErr_notAvailable = 16416;
inline constexpr int32_t qfcErr_invalidXML = 16417;
inline constexpr int32_t qfcErr_unknownNamespace = 16418;
inline constexpr int32_t qfcErr_inUse = 16419;
inline constexpr int32_t qfcErr_noFreeAddress = 16420;

// A text marks its variable parts as $ and one letter. The throwing code passes each letter with
// its value: qfException(code, kTextInvalidValue, 'v', value, 'a', name) fills $v and $a.
inline constexpr char kTextInvalidCredentials[] = "Invalid username or password.";
inline constexpr char kTextAccountDisabled[] = "The user account \"$u\" is disabled.";
inline constexpr char kTextAccountRefused[] =
    "The account \"$u\" cannot sign in with a Windows account.";
inline constexpr char kTextUnknownCommand[] = "Unknown command \"$c\".";
inline constexpr char kTextGatewayCommand[] =
    "The command \"$c\" is a session operation of the web service, not of the central server.";
inline constexpr char kTextSessionNeeded[] = "The command \"$c\" needs a logged-in session.";
inline constexpr char kTextNoCommand[] = "The request holds no command element.";
inline constexpr char kTextNotFound[] = "Object \"$r\" not found.";
inline constexpr char kTextAmbiguous[] = "The name \"$r\" matches more than one object.";
inline constexpr char kTextInvalidReference[] = "Invalid object reference \"$r\".";
inline constexpr char kTextWrongType[] = "Object \"$r\" is not of the type $t.";
inline constexpr char kTextMissingArgument[] = "Missing argument \"$a\" for \"$c\".";
inline constexpr char kTextInvalidValue[] = "Invalid value \"$v\" for \"$a\".";
inline constexpr char kTextUnknownProperty[] = "Unknown property \"$p\" for objects of type $t.";
inline constexpr char kTextReadOnlyProperty[] = "The property \"$p\" cannot be changed.";
// checkUnique fills $t with the type name from qfcTypeNameOf and $n with the object's name.
inline constexpr char kTextObjectExists[] = "$t \"$n\" already exists.";
inline constexpr char kTextStoreError[] = "Data store error: $e";
inline constexpr char kTextNotAvailable[] = "$c is not available on this server.";
inline constexpr char kTextInvalidCommandXML[] = "Invalid command XML: $e";
inline constexpr char kTextUnknownNamespace[] = "Unknown namespace \"$n\".";
inline constexpr char kTextInUse[] = "$t \"$n\" is in use.";
inline constexpr char kTextNoFreeAddress[] = "No free address in \"$r\".";
inline constexpr char kTextInvalidFilter[] = "Invalid filter \"$f\".";
