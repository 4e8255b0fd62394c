// The demo data: a list of commands (qfcentral/demo/demo-data.xml, compiled into the
// program) that a new store runs once, as the "system" user, after the administrator exists.
#pragma once

#include <cstddef>
#include <string_view>

#include "qfcentral/qfcDispatcher.h"

namespace qfcDemoData {

// The commands as XML text: a root element whose children are command elements.
std::string_view text();
// Runs every command; returns how many ran. Throws qfException naming the failing command.
size_t load(qfcDispatcher& ioDispatcher, const qfcSession& inSession);

} // namespace qfcDemoData
