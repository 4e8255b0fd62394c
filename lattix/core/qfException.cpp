/*
 * Builds qfException objects: every constructor turns its arguments into a qfErrorMessage and
 * delegates to the message constructor, which also allocates the FormattedText holder. Copies
 * share that holder, so what() formats the message into it once for all of them. The
 * error-value-only constructor uses the standard text for the value or, when there is none, the
 * unspecified-error text.
 */
#include "lattix/core/qfException.h"

qfException::qfException(int32_t inErrorValue)
    : qfException([inErrorValue] {
        const char* text = qfStandardErrorText(inErrorValue);
        qfErrorMessage message(inErrorValue, text ? text : kTextUnspecifiedError);
        // Only the fallback text gets the value as argument 'e'; a standard text is used as it
        // stands.
        if (!text)
          message.addArgument('e', inErrorValue);
        return message;
      }()) {}

qfException::qfException(int32_t inErrorValue, const char* inText)
    : qfException(qfErrorMessage(inErrorValue, inText)) {}

qfException::qfException(int32_t inErrorValue, const std::string& inText)
    : qfException(qfErrorMessage(inErrorValue, inText)) {}

qfException::qfException(int32_t inErrorValue, const std::string& inTemplate, char inLetter,
                         const Value& inValue)
    : qfException(qfErrorMessage(inErrorValue, inTemplate, inLetter, inValue)) {}

qfException::qfException(int32_t inErrorValue, const std::string& inTemplate, char inLetter1,
                         const Value& inValue1, char inLetter2, const Value& inValue2)
    : qfException(
          qfErrorMessage(inErrorValue, inTemplate, inLetter1, inValue1, inLetter2, inValue2)) {}

qfException::qfException(qfErrorMessage inMessage)
    : itsErrorMessage(std::move(inMessage)), itsText(std::make_shared<FormattedText>()) {}

const char* qfException::what() const noexcept {
  try {
    // The lambda runs only on the first successful call among all copies sharing itsText.
    std::call_once(itsText->once, [this] { itsErrorMessage.format(itsText->text); });
    return itsText->text.c_str();
  } catch (...) {
    // Only an allocation can fail here; the once flag stays unset for a later try.
    return kTextNoMemory;
  }
}
