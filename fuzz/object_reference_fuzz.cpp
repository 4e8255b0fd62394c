// Object reference texts come from REST requests and from the central server's replies: every
// conversion must either give a result or refuse the text with InvalidArgument, never crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/qfFuzzAccept.h"
#include "lattix/core/qfException.h"
#include "lattix/datastruct/qfObjReference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* inData, size_t inSize) {
  const std::string theText(reinterpret_cast<const char*>(inData), inSize);

  (void)qfObjReference::findTypeOfCollection(theText);
  (void)qfObjReference::findTypeOfTypeName(theText);
  try {
    (void)qfObjReference::typeOfCollection(theText);
  } catch (const qf::ex::InvalidArgument&) {
  }
  try {
    (void)qfObjReference::typeOfTypeName(theText);
  } catch (const qf::ex::InvalidArgument&) {
  }
  try {
    (void)qfObjReference::typeNameOfCollection(theText);
  } catch (const qf::ex::InvalidArgument&) {
  }
  try {
    (void)qfObjReference::collectionOfTypeName(theText);
  } catch (const qf::ex::InvalidArgument&) {
  }
  if (inSize > 0)
    (void)qfObjReference::displayName(static_cast<int8_t>(inData[0]), (inData[0] & 1) != 0);

  // REST form never throws; what it converts reads back to a reference with the same REST form
  // (type 0 has no type part in internal form, so "unknown/..." reads back untyped).
  const std::string theRest = qfObjReference::restForm(theText);
  if (theRest != theText && theRest.rfind("unknown/", 0) != 0 &&
      qfObjReference::restForm(qfObjReference::internalForm(theRest)) != theRest)
    __builtin_trap();

  try {
    const std::string theInternal = qfObjReference::internalForm(theText);
    (void)qfObjReference::restForm(theInternal);
    qfFuzzAccepted();
  } catch (const qf::ex::InvalidArgument&) {
  }
  (void)qfObjReference::pathValueReference(inSize > 0 ? inData[0] % 50 : 0, theText);
  return 0;
}
