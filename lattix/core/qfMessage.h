// Messages: a template text with dollar-letter placeholders ($a, $f, ...) and arguments
// keyed by letter. Every user-visible and logged text of the system is built this way.
//
//   qfMessage msg("Unknown option \"$a\".", 'a', "-x");
//   msg.getText();   // Unknown option "-x".
//
// qfErrorMessage adds an error value (see qfErrors.h) and the full-stop rule.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>

class qfMessage {
public:
  // An argument value: a text, or an integer written in decimal.
  class Value {
  public:
    Value(std::string_view inText) : itsText(inText) {}
    Value(const char* inText) : itsText(inText ? inText : "") {}
    Value(const std::string& inText) : itsText(inText) {}
    template <typename T, typename = std::enable_if_t<std::is_integral_v<T>>>
    Value(T inNumber) : itsText(std::to_string(inNumber)) {}
    const std::string& text() const { return itsText; }

  private:
    std::string itsText;
  };

  qfMessage() = default;
  // A null template is taken as empty.
  explicit qfMessage(const char* inTemplate) : itsText(inTemplate ? inTemplate : "") {}
  explicit qfMessage(std::string inTemplate) : itsText(std::move(inTemplate)) {}
  qfMessage(std::string inTemplate, char inLetter1, const Value& inValue1);
  qfMessage(std::string inTemplate, char inLetter1, const Value& inValue1, char inLetter2,
            const Value& inValue2);
  qfMessage(std::string inTemplate, char inLetter1, const Value& inValue1, char inLetter2,
            const Value& inValue2, char inLetter3, const Value& inValue3);
  qfMessage(const qfMessage&) = default;
  qfMessage& operator=(const qfMessage&) = default;
  qfMessage(qfMessage&&) = default;
  qfMessage& operator=(qfMessage&&) = default;
  virtual ~qfMessage() = default;

  // Empties the template and the arguments.
  virtual void clear();
  // True when the template is empty.
  virtual bool isEmpty() const;
  // The formatted text.
  std::string getText() const;
  // Formats into outText and returns it, in one pass over the template: each placeholder
  // with an argument is replaced by the argument's text, which is never scanned again (a
  // value that holds "$x" keeps it as it is). Placeholders without an argument stay visible.
  // A text longer than kMaxFormattedLength is cut there and ends in kTruncationMarker, so
  // that a template and arguments from a peer cost at most their own size plus that limit.
  virtual std::string format(std::string& outText) const;

  static constexpr size_t kMaxFormattedLength = 64 * 1024;
  static constexpr char kTruncationMarker[] = "...";

  // Attaches an argument. When the letter already has a value, the first one is kept.
  qfMessage& addArgument(char inLetter, const Value& inValue);
  bool hasArgument(char inLetter) const { return itsArguments.count(inLetter) != 0; }

  const std::string& templateText() const { return itsText; }
  void setTemplate(std::string inTemplate) { itsText = std::move(inTemplate); }
  const std::map<char, std::string>& arguments() const { return itsArguments; }

protected:
  std::string itsText;
  // Ordered by the letter's character code.
  std::map<char, std::string> itsArguments;
};

class qfErrorMessage : public qfMessage {
public:
  qfErrorMessage() = default;
  explicit qfErrorMessage(int32_t inErrorValue) : itsErrorValue(inErrorValue) {}
  qfErrorMessage(int32_t inErrorValue, const char* inTemplate)
      : qfMessage(inTemplate), itsErrorValue(inErrorValue) {}
  qfErrorMessage(int32_t inErrorValue, std::string inTemplate)
      : qfMessage(std::move(inTemplate)), itsErrorValue(inErrorValue) {}
  qfErrorMessage(int32_t inErrorValue, std::string inTemplate, char inLetter1,
                 const Value& inValue1)
      : qfMessage(std::move(inTemplate), inLetter1, inValue1), itsErrorValue(inErrorValue) {}
  qfErrorMessage(int32_t inErrorValue, std::string inTemplate, char inLetter1,
                 const Value& inValue1, char inLetter2, const Value& inValue2)
      : qfMessage(std::move(inTemplate), inLetter1, inValue1, inLetter2, inValue2),
        itsErrorValue(inErrorValue) {}
  qfErrorMessage(int32_t inErrorValue, std::string inTemplate, char inLetter1,
                 const Value& inValue1, char inLetter2, const Value& inValue2, char inLetter3,
                 const Value& inValue3)
      : qfMessage(std::move(inTemplate), inLetter1, inValue1, inLetter2, inValue2, inLetter3,
                  inValue3),
        itsErrorValue(inErrorValue) {}

  // Also sets the error value to 0.
  void clear() override;
  // True unless the error value is non-zero and the template is non-empty.
  bool isEmpty() const override;
  // Formats, removes trailing blanks and ends the text with a full stop unless it already
  // ends in ".", "?", "!" or ".\"".
  std::string format(std::string& outText) const override;

  int32_t errorValue() const { return itsErrorValue; }
  void setErrorValue(int32_t inValue) { itsErrorValue = inValue; }

  // The internal-error message (261) naming a source path and line.
  static qfErrorMessage internalError(std::string_view inSourcePath, int inLine);

private:
  int32_t itsErrorValue = 0;
};

// Turns any caught standard exception into an error message: a qfException gives its own
// message, std::bad_alloc gives 259, anything else 261 with the unexpected-exception text.
qfErrorMessage fromException(const std::exception& inException);

// The operating system's text for an error number, without trailing line ends.
std::string systemErrorText(int inCode);
