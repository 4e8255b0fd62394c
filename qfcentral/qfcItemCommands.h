// Named items kept with an object (DHCP options and policies, DNS server and zone
// options, generate directives, system settings, external sign-in accounts ...).
// Command handlers: each runs one kind of command on a qfcExecution and appends its reply.
#pragma once

#include <pugixml.hpp>

class qfcExecution;

void qfcItems(qfcExecution& ioRun, pugi::xml_node outReply);
