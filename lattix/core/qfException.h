// qfException: the exception library code throws. It carries a qfErrorMessage; what()
// returns the message's formatted text, computed the first time it is asked for (a message
// from a peer costs nothing until it is shown or logged) and shared by the copies.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <string>

#include "lattix/core/qfErrors.h"
#include "lattix/core/qfMessage.h"

class qfException : public std::exception {
public:
  using Value = qfMessage::Value;

  // An error value alone takes its standard text, or the unspecified-error text.
  explicit qfException(int32_t inErrorValue);
  qfException(int32_t inErrorValue, const char* inText);
  qfException(int32_t inErrorValue, const std::string& inText);
  qfException(int32_t inErrorValue, const std::string& inTemplate, char inLetter,
              const Value& inValue);
  qfException(int32_t inErrorValue, const std::string& inTemplate, char inLetter1,
              const Value& inValue1, char inLetter2, const Value& inValue2);
  explicit qfException(qfErrorMessage inMessage);
  qfException(const qfException&) = default;
  qfException& operator=(const qfException&) = default;

  const char* what() const noexcept override;
  const qfErrorMessage& errorMessage() const { return itsErrorMessage; }
  int32_t errorValue() const { return itsErrorMessage.errorValue(); }

private:
  struct FormattedText {
    std::once_flag once;
    std::string text;
  };
  qfErrorMessage itsErrorMessage;
  std::shared_ptr<FormattedText> itsText;
};

// Exception types of the web gateway's request handling; handlers catch them by type.
namespace qf::ws {

class AuthenticationNeeded : public qfException {
public:
  AuthenticationNeeded() : qfException(qfErr_wsAuthenticationNeeded, kTextAuthenticationNeeded) {}
};

class DownloadFailed : public qfException {
public:
  explicit DownloadFailed(const std::string& inText)
      : qfException(qfErr_wsInvalidCommand, inText) {}
};

class InvalidCommand : public qfException {
public:
  explicit InvalidCommand(const std::string& inText = kTextInvalidCommand)
      : qfException(qfErr_wsInvalidCommand, inText) {}
};

class InvalidOrExpiredSession : public qfException {
public:
  explicit InvalidOrExpiredSession(const std::string& inText = kTextInvalidSession)
      : qfException(qfErr_wsInvalidSession, inText) {}
};

class MissingSessionID : public qfException {
public:
  MissingSessionID() : qfException(qfErr_wsMissingSessionID, kTextMissingSessionID) {}
};

} // namespace qf::ws

namespace qf::ex {

class InvalidArgument : public qfException {
public:
  explicit InvalidArgument(const std::string& inText)
      : qfException(qfErr_invalidArgument, inText) {}
};

} // namespace qf::ex
