// Feeds arbitrary bytes to the central server's command dispatcher, over a store holding the
// demo data. The first byte chooses the form (XML text, or the XML token stream in which
// commands travel) and whether the caller has a session. Whatever the input, the dispatcher
// answers a reply or a qfException and never crashes; a command that fails leaves the store
// as it was (its object count and history are compared). Every run is rolled back, so runs
// do not depend on each other.
#include <cstdint>
#include <stdexcept>
#include <string>

#include <pugixml.hpp>

#include "fuzz/qfFuzzAccept.h"
#include "lattix/core/qfException.h"
#include "lattix/netobjects/qfNetWriter.h"
#include "lattix/xml/qfXMLUtil.h"
#include "qfcentral/qfcDemoData.h"
#include "qfcentral/qfcDispatcher.h"
#include "qfcentral/qfcStore.h"

namespace {

void check(bool inCondition) {
  if (!inCondition)
    __builtin_trap();
}

struct Fixture {
  qfcStore store{":memory:"};
  qfcDispatcher dispatcher{store, nullptr};
  qfcSession session{1, "fuzzer"};

  Fixture() {
    pugi::xml_document admin;
    admin.load_string("<AddUser><user><name>admin</name><password>admin</password></user>"
                      "</AddUser>");
    pugi::xml_document reply;
    dispatcher.execute(admin, &session, reply);
    qfcDemoData::load(dispatcher, session);
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* inData, size_t inSize) {
  static Fixture* theFixture = new Fixture;
  if (inSize == 0)
    return 0;
  const uint8_t mode = inData[0];
  ++inData;
  --inSize;

  pugi::xml_document request;
  if (mode & 1) {
    qfNetReader reader(inData, static_cast<uint32_t>(inSize));
    try {
      qfXMLUtil::readXMLTokenStream(reader, request);
    } catch (const std::out_of_range&) {
      return 0;
    } catch (const qfException&) {
      return 0;
    }
  } else if (!request.load_buffer(inData, inSize)) {
    return 0;
  }

  qfcStore& store = theFixture->store;
  qfcStore::Transaction everything(store); // never committed: each run starts from the same data
  const int64_t objects = store.objectCount();
  const size_t history = store.history(std::nullopt).size();
  qfFuzzAccepted();
  pugi::xml_document reply;
  try {
    if (mode & 4) {
      qfcDispatcher::Headers headers;
      std::string content;
      theFixture->dispatcher.executeContent(request, theFixture->session, headers, content);
      check(headers["Content-Length"] == std::to_string(content.size()));
    } else {
      theFixture->dispatcher.execute(request, (mode & 2) ? nullptr : &theFixture->session, reply);
      const pugi::xml_node answer = reply.first_child();
      check(answer && std::string(answer.name()).size() > 8);
    }
  } catch (const qfException& e) {
    check(e.errorMessage().errorValue() != 0);
    check(store.objectCount() == objects);
    check(store.history(std::nullopt).size() == history);
  }
  return 0;
}
