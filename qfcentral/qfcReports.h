// Reports: the sources a report definition can name, and making a report from a definition
// (a CSV text kept with a Report object below the definition, downloadable as its file).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "qfcentral/qfcStore.h"

namespace qfcReports {

struct Source {
  const char* name;
  const char* description;
  const char* columns;
};

const std::vector<Source>& sources();
// The source of that name (ASCII case ignored), or null.
const Source* findSource(std::string_view inName);
void describe(pugi::xml_node ioElement, const Source& inSource);
// Makes a report of the definition's source now; returns the report's id. Throws
// qfException (invalid argument) when the source is unknown.
int64_t generate(qfcStore& ioStore, const qfcStore::Object& inDefinition,
                 const std::string& inUser);

} // namespace qfcReports
