// Feeds an arbitrary byte stream to the HTTP message reader as a client would send it on one
// connection (requests one after another, bodies by length or chunked), with every trace
// built, and checks the record each successful read leaves. The same bytes also go through
// the URL, query and Base64 helpers, whose encoders must round-trip, and through the text
// rule for URL texts, which refuses a text as it came or gives one no longer than it was.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/qfFuzzAccept.h"
#include "fuzz/qfMemoryEndpoint.h"
#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "lattix/http/qfHTTP.h"

namespace {

void check(bool inCondition) {
  if (!inCondition)
    __builtin_trap();
}

void checkMessage(const qfHTTP::Message& inMessage) {
  // A body the text rule refused is kept as it came, and says why in a sentence.
  if (inMessage.textRefusal) {
    check(inMessage.textRefusal.status() == 400 || inMessage.textRefusal.status() == 415);
    check(!inMessage.textRefusal.text().empty());
  }
  if (inMessage.body() != nullptr) {
    check(inMessage.bodyBuffer.size() == size_t{inMessage.contentLength} + 1);
    check(inMessage.bodyBuffer[inMessage.contentLength] == 0);
  } else {
    check(inMessage.contentLength == 0);
  }
  if (inMessage.type == qfHTTP::method_response)
    return;
  check(inMessage.type == qfHTTP::method_options || inMessage.type == qfHTTP::method_get ||
        inMessage.type == qfHTTP::method_post || inMessage.type == qfHTTP::method_put ||
        inMessage.type == qfHTTP::method_delete);
  check(inMessage.version.size() == 8);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* inData, size_t inSize) {
  qfInfoLog::get().setDestination(qfInfoLog::dest_none);
  qfInfoLog::get().setLevel(7); // build every trace, write none

  qfMemoryEndpoint theEndpoint(inData, inSize);
  qfHTTP theHTTP(theEndpoint);
  theHTTP.setLineLimit(1024);
  qfHTTP::Message theMessage;
  try {
    for (int i = 0; i < 100; ++i) {
      theHTTP.readMessage(theMessage, 1 << 20);
      checkMessage(theMessage);
      qfFuzzAccepted();
    }
  } catch (const qfException&) {
  }

  const std::string_view theText(reinterpret_cast<const char*>(inData), inSize);
  qfHTTP::percentDecode(theText);
  qfHTTP::parseQuery(theText);
  qfTextDecoding::Refusal theRefusal;
  qfHTTP::parseQuery(theText, &theRefusal);
  std::string theUrlText = qfHTTP::percentDecode(theText);
  const std::string theUndecoded = theUrlText;
  qfTextDecoding::Refusal theUrlRefusal;
  qfTextDecoding::decodeUrlText(theUrlText, theUrlRefusal);
  check(theUrlRefusal ? theUrlText == theUndecoded : theUrlText.size() <= theUndecoded.size());
  const qfHTTP::Url theUrl = qfHTTP::splitUrl(theText);
  check(!theUrl.path.empty() && theUrl.path.front() == '/');
  qfHTTP::base64Decode(theText);

  check(qfHTTP::base64Decode(qfHTTP::base64Encode(theText)) == theText);
  std::string theEncoded(theText);
  qfHTTP::urlEncode(theEncoded);
  check(qfHTTP::percentDecode(theEncoded) == theText);
  return 0;
}
