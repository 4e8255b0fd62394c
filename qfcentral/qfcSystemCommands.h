// System: the server's own information and messages to connected clients.
// Command handlers: each runs one kind of command on a qfcExecution and appends its reply.
#pragma once

#include <pugixml.hpp>

class qfcExecution;

void qfcSystemInfo(qfcExecution& ioRun, pugi::xml_node outReply);
void qfcSendMessage(qfcExecution& ioRun, pugi::xml_node outReply);
