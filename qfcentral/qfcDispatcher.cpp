#include "qfcentral/qfcDispatcher.h"

#include <optional>
#include <stdexcept>

#include "lattix/core/qfException.h"
#include "qfcentral/qfcCommandTable.h"
#include "qfcentral/qfcErrors.h"
#include "qfcentral/qfcExecution.h"
#include "qfcentral/qfcStore.h"

namespace {

const qfcCommand& commandOf(pugi::xml_node inRequest, pugi::xml_node& outElement) {
  outElement = pugi::xml_node();
  for (pugi::xml_node child = inRequest.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element)
      continue;
    if (outElement)
      throw qfException(qfcErr_invalidXML, kTextInvalidCommandXML, 'e',
                        "more than one command element");
    outElement = child;
  }
  if (!outElement)
    throw qfException(qfcErr_invalidXML, kTextNoCommand);
  const qfcCommand* command = qfcFindCommand(outElement.name());
  if (!command)
    throw qfException(qfcErr_unknownCommand, kTextUnknownCommand, 'c', outElement.name());
  return *command;
}

} // namespace

qfcDispatcher::qfcDispatcher(qfcStore& ioStore, qfcServerContext* inContext)
    : itsStore(ioStore), itsContext(inContext) {}

void qfcDispatcher::execute(pugi::xml_node inRequest, const qfcSession* inSession,
                            pugi::xml_node outReply) {
  pugi::xml_node element;
  const qfcCommand& command = commandOf(inRequest, element);
  if (command.needsSession && inSession == nullptr)
    throw qfException(qfcErr_sessionNeeded, kTextSessionNeeded, 'c', command.name);
  static const qfcSession kAnonymous{0, ""};
  qfcExecution execution(itsStore, itsContext, command, element,
                         inSession ? *inSession : kAnonymous);
  auto guard = itsStore.lock();
  // A command that changes the store runs in one transaction: if it fails, it changed nothing.
  // One that only reads needs none (nothing else writes while the store is locked).
  std::optional<qfcStore::Transaction> transaction;
  if (!command.readsOnly)
    transaction.emplace(itsStore);
  // The reply is built in place; a failure takes back what it appended, so outReply is left as
  // it was (large replies are not copied once more).
  const pugi::xml_node before = outReply.last_child();
  auto takeBack = [&] {
    for (pugi::xml_node node = before ? before.next_sibling() : outReply.first_child(); node;) {
      const pugi::xml_node next = node.next_sibling();
      outReply.remove_child(node);
      node = next;
    }
  };
  try {
    command.run(execution, outReply);
    if (transaction)
      transaction->commit();
  } catch (const std::out_of_range&) {
    takeBack();
    throw qfException(qfcErr_invalidArgument, "Invalid argument value for \"$c\".", 'c',
                      command.name);
  } catch (const std::invalid_argument&) {
    takeBack();
    throw qfException(qfcErr_invalidArgument, "Invalid argument value for \"$c\".", 'c',
                      command.name);
  } catch (...) {
    takeBack();
    throw;
  }
  // Commands without results still answer with their (empty) response element.
  if (outReply.last_child() == before)
    outReply.append_child((std::string(command.name) + "Response").c_str());
}

void qfcDispatcher::executeContent(pugi::xml_node inRequest, const qfcSession& inSession,
                                   Headers& outHeaders, std::string& outContent) {
  pugi::xml_node element;
  const qfcCommand& command = commandOf(inRequest, element);
  qfcExecution execution(itsStore, itsContext, command, element, inSession);
  if (!command.content)
    throw qfException(qfcErr_invalidArgument, "The command \"$c\" does not answer with a file.",
                      'c', command.name);
  auto guard = itsStore.lock();
  command.content(execution, outHeaders, outContent);
  outHeaders["Content-Length"] = std::to_string(outContent.size());
}
