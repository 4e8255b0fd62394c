// IPAM: range placement (ranges nest by address), address queries of a range
// (range by address, next free address, statistics, blocks), reference fields of ranges,
// cloud service summaries.
// Command handlers: each runs one kind of command on a qfcExecution and appends its reply.
#pragma once

#include <pugixml.hpp>

#include "lattix/util/qfIPv6.h"
#include "qfcentral/qfcStore.h"

class qfcExecution;

// Range placement. The innermost range that holds inFrom..inTo (0: none), leaving out
// inExclude.
int64_t qfcInnermostRange(qfcStore& ioStore, const qfIPv6& inFrom, const qfIPv6& inTo,
                          int64_t inExclude);
// Checks a new range (valid, not present, overlapping none) and places it below the innermost
// range that holds it.
void qfcPlaceRange(qfcStore& ioStore, qfcStore::Object& ioRange);
// Moves the ranges and address records that a new range encloses below it.
void qfcAdoptEnclosed(qfcStore& ioStore, const qfcStore::Object& inRange);
// Moves the subranges and address records of a range being removed up to its parent.
void qfcLiftRangeChildren(qfcStore& ioStore, const qfcStore::Object& inRange);

void qfcAddressQuery(qfcExecution& ioRun, pugi::xml_node outReply);
void qfcSetRefField(qfcExecution& ioRun, pugi::xml_node outReply);
void qfcCloudServiceInfo(qfcExecution& ioRun, pugi::xml_node outReply);
void qfcPing(qfcExecution& ioRun, pugi::xml_node outReply);
