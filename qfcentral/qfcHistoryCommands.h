// History: the change history of an object or of everything, and the log file
// download (the server's log file, or the change log as text).
// Command handlers: each runs one kind of command on a qfcExecution and appends its reply.
#pragma once

#include <string>

#include <pugixml.hpp>

#include "qfcentral/qfcDispatcher.h"

class qfcExecution;

void qfcGetHistory(qfcExecution& ioRun, pugi::xml_node outReply);
// DownloadLogFile: the server's log file when it writes one (all of it, or its last "limit"
// lines); otherwise the change log as text, chosen by "startDate", "endDate" and "limit".
void qfcLogFile(qfcExecution& ioRun, qfcDispatcher::Headers& outHeaders, std::string& outContent);
