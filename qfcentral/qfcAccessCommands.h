// Users and access: access entries, user/group/role links, what a sign-in page
// needs, and the web service's own session commands.
// Command handlers: each runs one kind of command on a qfcExecution and appends its reply.
#pragma once

#include <pugixml.hpp>

class qfcExecution;

void qfcGetAccess(qfcExecution& ioRun, pugi::xml_node outReply);
void qfcSetAccess(qfcExecution& ioRun, pugi::xml_node outReply);
void qfcLinkObjects(qfcExecution& ioRun, pugi::xml_node outReply);
void qfcPreLoginInfo(qfcExecution& ioRun, pugi::xml_node outReply);
// login, logout, session, hello: the web service answers them itself; refused here.
void qfcGatewaySession(qfcExecution& ioRun, pugi::xml_node outReply);
