// Reports: report sources and a report's file.
// Command handlers: each runs one kind of command on a qfcExecution and appends its reply.
#pragma once

#include <string>

#include <pugixml.hpp>

#include "qfcentral/qfcDispatcher.h"

class qfcExecution;

void qfcReportSources(qfcExecution& ioRun, pugi::xml_node outReply);
void qfcReportSource(qfcExecution& ioRun, pugi::xml_node outReply);
// GetReportFile as a download: the report's CSV text and its headers.
void qfcReportFile(qfcExecution& ioRun, qfcDispatcher::Headers& outHeaders,
                   std::string& outContent);
// The commands that answer with a file, asked for as an XML command: refused.
void qfcAnswersWithFile(qfcExecution& ioRun, pugi::xml_node outReply);
