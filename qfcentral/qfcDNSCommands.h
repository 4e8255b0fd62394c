// DNS: records related to a record (pointing at it or pointed at by it), and the
// generate directives that RemoveObject names like zones.
// Command handlers: each runs one kind of command on a qfcExecution and appends its reply.
#pragma once

#include <string>

#include <pugixml.hpp>

class qfcExecution;

void qfcRelatedRecords(qfcExecution& ioRun, pugi::xml_node outReply);
// RemoveObject names a zone's generate directive like a zone ({#4-<directive>}): removes the
// directive when inRef names one and no zone has that name; false otherwise.
bool qfcRemoveGenerateDirective(qfcExecution& ioRun, const std::string& inRef);
