/*
 * Two command handlers that append to the node returned by ioRun.reply. qfcSystemInfo adds the
 * context's description, when there is a context, and the store's object count. qfcSendMessage
 * records sendMessage's result, or 0 without a context.
 */
#include "qfcentral/qfcSystemCommands.h"

#include <string>
#include <vector>

#include "lattix/core/qfException.h"
#include "qfcentral/qfcErrors.h"
#include "qfcentral/qfcExecution.h"
#include "qfcentral/qfcObjectTypes.h"

using Object = qfcStore::Object;

void qfcSystemInfo(qfcExecution& ioRun, pugi::xml_node outReply) {
  pugi::xml_node info = ioRun.reply(outReply).append_child("systemInfo");
  if (ioRun.context())
    ioRun.context()->describe(info);
  // The count is cast to unsigned long long, a type the pugixml text setter accepts.
  info.append_child("objects").text() =
      static_cast<unsigned long long>(ioRun.store().objectCount());
}

void qfcSendMessage(qfcExecution& ioRun, pugi::xml_node outReply) {
  const uint32_t sent = ioRun.context() ? ioRun.context()->sendMessage(ioRun.text("text")) : 0;
  ioRun.reply(outReply).append_child("sent").text() = sent;
}
