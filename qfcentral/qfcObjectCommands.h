// Generic objects: lists with their filters, sorting and paging; one object; adding,
// changing and removing objects; custom property definitions; folders; boolean flags.
// Command handlers: each runs one kind of command on a qfcExecution and appends its reply.
#pragma once

#include <pugixml.hpp>

class qfcExecution;

void qfcListObjects(qfcExecution& ioRun, pugi::xml_node outReply);
void qfcGetObject(qfcExecution& ioRun, pugi::xml_node outReply);
void qfcAddObject(qfcExecution& ioRun, pugi::xml_node outReply);
void qfcAddObjects(qfcExecution& ioRun, pugi::xml_node outReply);
void qfcSetProperties(qfcExecution& ioRun, pugi::xml_node outReply);
void qfcRemoveObject(qfcExecution& ioRun, pugi::xml_node outReply);
void qfcGetPropertyDefs(qfcExecution& ioRun, pugi::xml_node outReply);
void qfcPutPropertyDef(qfcExecution& ioRun, pugi::xml_node outReply);
void qfcRemovePropertyDef(qfcExecution& ioRun, pugi::xml_node outReply);
void qfcFolderOf(qfcExecution& ioRun, pugi::xml_node outReply);
void qfcPlaceInFolder(qfcExecution& ioRun, pugi::xml_node outReply);
void qfcFolderObjects(qfcExecution& ioRun, pugi::xml_node outReply);
void qfcGetSetFlag(qfcExecution& ioRun, pugi::xml_node outReply);
