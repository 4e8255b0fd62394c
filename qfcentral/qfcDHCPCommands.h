// DHCP: options inherited from the parents, the next free reservation address of a
// scope, releasing a lease.
// Command handlers: each runs one kind of command on a qfcExecution and appends its reply.
#pragma once

#include <pugixml.hpp>

class qfcExecution;

void qfcInheritedOptions(qfcExecution& ioRun, pugi::xml_node outReply);
void qfcNextFreeReservationAddress(qfcExecution& ioRun, pugi::xml_node outReply);
void qfcReleaseLease(qfcExecution& ioRun, pugi::xml_node outReply);
