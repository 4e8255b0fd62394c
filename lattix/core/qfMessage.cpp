/*
 * Builds message texts: argument values are stored as text keyed by letter, and format()
 * substitutes them into the template in one bounded pass. qfErrorMessage applies the trailing
 * full-stop rule to that result. The free functions turn caught exceptions, operating-system error
 * numbers and standard error values into messages or texts.
 */
#include "lattix/core/qfMessage.h"

#include <cstring>
#include <new>

#include "lattix/core/qfErrors.h"
#include "lattix/core/qfException.h"

qfMessage::qfMessage(std::string inTemplate, char inLetter1, const Value& inValue1)
    : itsText(std::move(inTemplate)) {
  addArgument(inLetter1, inValue1);
}

qfMessage::qfMessage(std::string inTemplate, char inLetter1, const Value& inValue1, char inLetter2,
                     const Value& inValue2)
    : itsText(std::move(inTemplate)) {
  addArgument(inLetter1, inValue1);
  addArgument(inLetter2, inValue2);
}

qfMessage::qfMessage(std::string inTemplate, char inLetter1, const Value& inValue1, char inLetter2,
                     const Value& inValue2, char inLetter3, const Value& inValue3)
    : itsText(std::move(inTemplate)) {
  addArgument(inLetter1, inValue1);
  addArgument(inLetter2, inValue2);
  addArgument(inLetter3, inValue3);
}

void qfMessage::clear() {
  itsText.clear();
  itsArguments.clear();
}

bool qfMessage::isEmpty() const {
  return itsText.empty();
}

std::string qfMessage::getText() const {
  std::string text;
  return format(text);
}

qfMessage& qfMessage::addArgument(char inLetter, const Value& inValue) {
  // Values are converted to text here, so formatting later only copies strings.
  itsArguments.emplace(inLetter, inValue.text()); // keeps an existing value
  return *this;
}

std::string qfMessage::format(std::string& outText) const {
  outText.clear();
  if (itsText.empty())
    return outText;
  // One pass over the template, appending: an inserted value is never scanned again, so the
  // cost is the template's length plus the text written, and that is capped.
  const std::string* values[256] = {};
  // A table indexed by the unsigned byte finds a letter's value in one step; letters without an
  // argument stay null.
  for (const auto& [letter, value] : itsArguments)
    values[static_cast<unsigned char>(letter)] = &value;
  bool cut = false;
  auto append = [&](std::string_view inPiece) {
    // outText never grows past kMaxFormattedLength, so room cannot wrap. Once a piece is cut, the
    // flag stops the loop and the marker is added once.
    const size_t room = kMaxFormattedLength - outText.size();
    if (inPiece.size() > room) {
      inPiece = inPiece.substr(0, room);
      cut = true;
    }
    outText.append(inPiece);
  };
  const std::string_view text(itsText);
  size_t literalStart = 0;
  size_t position = 0;
  // Example: "$$a$" with a = "v". The '$' at 0 is followed by '$', which has no value, so the scan
  // moves one step. The '$' at 1 is replaced, copying "$" and then "v". The final '$' has no
  // letter after it and goes out with the tail, giving "$v$".
  while (!cut && (position = text.find('$', position)) != std::string_view::npos) {
    if (position + 1 >= text.size())
      break;
    const std::string* value = values[static_cast<unsigned char>(text[position + 1])];
    if (value == nullptr) {
      ++position; // no argument: the placeholder stays as it is
      continue;
    }
    append(text.substr(literalStart, position - literalStart));
    if (!cut)
      append(*value);
    position += 2;
    literalStart = position;
  }
  if (!cut)
    append(text.substr(literalStart));
  if (cut)
    outText.append(kTruncationMarker);
  return outText;
}

void qfErrorMessage::clear() {
  qfMessage::clear();
  itsErrorValue = 0;
}

bool qfErrorMessage::isEmpty() const {
  // format() works whatever the value, so a zero value counts as empty even when there is text.
  return itsErrorValue == 0 || itsText.empty();
}

std::string qfErrorMessage::format(std::string& outText) const {
  qfMessage::format(outText);
  // Example: "trailing blanks   " loses its blanks and gains a stop, giving "trailing blanks."; a
  // text ending in a full stop inside closing quotes is kept as it is.
  while (!outText.empty() && outText.back() == ' ')
    outText.pop_back();
  if (outText.empty())
    return outText;
  const char last = outText.back();
  const bool endsWithQuotedStop =
      outText.size() >= 2 && last == '"' && outText[outText.size() - 2] == '.';
  if (last != '.' && last != '?' && last != '!' && !endsWithQuotedStop)
    outText.push_back('.');
  return outText;
}

qfErrorMessage qfErrorMessage::internalError(std::string_view inSourcePath, int inLine) {
  return qfErrorMessage(qfErr_internal, kTextInternalError, 'f', std::string(inSourcePath), 'l',
                        inLine);
}

qfErrorMessage fromException(const std::exception& inException) {
  if (const auto* qfEx = dynamic_cast<const qfException*>(&inException)) {
    qfErrorMessage message = qfEx->errorMessage();
    // A value without its own text carries the unspecified-error template. Adding the value as 'e'
    // puts the number into the text, as the test with 4711 shows, unless the thrower already set
    // 'e'.
    if (message.templateText() == kTextUnspecifiedError && !message.hasArgument('e'))
      message.addArgument('e', message.errorValue());
    return message;
  }
  if (dynamic_cast<const std::bad_alloc*>(&inException) != nullptr)
    return qfErrorMessage(qfErr_noMemory, kTextNoMemory);
  return qfErrorMessage(qfErr_internal, kTextUnexpectedException, 'e', inException.what());
}

std::string systemErrorText(int inCode) {
  char buffer[512];
  // The GNU strerror_r may return a static text instead of filling the buffer.
  const char* text = strerror_r(inCode, buffer, sizeof(buffer));
  std::string result(text ? text : "");
  // The cap matters only for a static text returned instead of the buffer, which has no fixed
  // length.
  if (result.size() > 511)
    result.resize(511);
  while (!result.empty() && (result.back() == '\r' || result.back() == '\n'))
    result.pop_back();
  return result;
}

const char* qfStandardErrorText(int32_t inValue) {
  // Values not listed return null, leaving the choice of text to the caller.
  switch (inValue) {
  case qfErr_noMemory:
    return kTextNoMemory;
  case qfErr_system:
    return kTextSystemError;
  case qfErr_cryptStart:
    return kTextCryptStart;
  case qfErr_alreadyExists:
    return kTextAlreadyExists;
  case qfErr_resolve:
    return kTextResolve;
  case qfErr_typeNotSupported:
    return kTextTypeNotSupported;
  case qfErr_handlerNotRunning:
    return kTextHandlerNotRunning;
  case qfErr_notRegistered:
    return kTextNotRegistered;
  case qfErr_clientNewer:
    return kTextClientNewer;
  case qfErr_createDirectory:
    return kTextCreateDirectory;
  case qfErr_invalidXML:
    return kTextInvalidXML;
  case qfErr_wsMissingSessionID:
    return kTextMissingSessionID;
  case qfErr_wsInvalidSession:
    return kTextInvalidSession;
  case qfErr_wsAuthenticationNeeded:
    return kTextAuthenticationNeeded;
  default:
    return nullptr;
  }
}
