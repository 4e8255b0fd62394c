/*
 * Serves the history commands from the store's change history. qfcGetHistory filters the entries
 * by dates, event, type and filter terms, optionally reverses them, and writes one page of them
 * with the full match count. qfcLogFile sends either the server's own log file, cut to its last
 * lines by logFileText, or the change history as tab-separated text.
 */
#include "qfcentral/qfcHistoryCommands.h"

#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include "lattix/core/qfException.h"
#include "lattix/core/qfText.h"
#include "qfcentral/qfcErrors.h"
#include "qfcentral/qfcExecution.h"
#include "qfcentral/qfcFilter.h"
#include "qfcentral/qfcObjectTypes.h"

using Object = qfcStore::Object;

namespace {

// The log file as it stands, or its last inLimit lines (0: all of it).
std::string logFileText(const std::string& inPath, uint32_t inLimit) {
  std::ifstream file(inPath, std::ios::binary);
  if (!file)
    throw qfException(qfcErr_invalidArgument, "The log file \"$f\" cannot be read.", 'f', inPath);
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (inLimit == 0)
    return text;
  // Walks back from the end, counting line feeds. For "a\nb\nc\n" and a limit of 2, start stops at
  // 2 and "b\nc\n" is returned. With fewer lines than the limit the loop runs down to 0 and the
  // whole text is returned.
  size_t start = text.size();
  // A last line without its line feed counts as a line too.
  if (start > 0 && text.back() == '\n')
    --start;
  for (uint32_t lines = 0; start > 0; --start)
    if (text[start - 1] == '\n' && ++lines == inLimit)
      break;
  return text.substr(start);
}

} // namespace

void qfcGetHistory(qfcExecution& ioRun, pugi::xml_node outReply) {
  std::optional<int64_t> objectId;
  if (ioRun.has("objRef"))
    objectId = ioRun.refArg("objRef", 0).id;
  const std::string start = ioRun.text("startDate"), end = ioRun.text("endDate"),
                    event = ioRun.text("eventType");
  std::optional<int> type;
  if (ioRun.has("objType"))
    type = ioRun.objTypeArg("objType");
  const std::vector<qfcFilterTerm> terms = qfcParseFilter(ioRun.text("filter"));
  std::vector<qfcStore::HistoryEntry> entries;
  for (qfcStore::HistoryEntry& entry : ioRun.store().history(objectId)) {
    // Timestamps compare as text. The end date is compared only with as many characters as it has,
    // so an end date that gives just a day keeps every entry of that day.
    if (!start.empty() && entry.time < start)
      continue;
    if (!end.empty() && entry.time.substr(0, end.size()) > end)
      continue;
    if (!event.empty() && !qfEqualsNoCase(entry.action, event))
      continue;
    if (type && entry.objectType != *type)
      continue;
    bool keep = true;
    for (const qfcFilterTerm& term : terms) {
      // A term without a field, or with "text", looks at the entry's text and object name
      // together. "user" and "action" pick those fields, and any other field name means the object
      // name.
      const std::string value = term.field.empty() || qfEqualsNoCase(term.field, "text")
                                    ? entry.text + " " + entry.objectName
                                : qfEqualsNoCase(term.field, "user")   ? entry.user
                                : qfEqualsNoCase(term.field, "action") ? entry.action
                                                                       : entry.objectName;
      // All terms must hold; once one fails, && skips the remaining matches.
      keep = keep && qfcMatches(term, value);
    }
    if (keep)
      entries.push_back(std::move(entry));
  }
  // The store's order is kept unless sortOrder is Ascending, which reverses it before paging.
  if (qfEqualsNoCase(ioRun.text("sortOrder"), "Ascending"))
    std::reverse(entries.begin(), entries.end());
  const uint32_t offset = ioRun.number("offset", 0), limit = ioRun.number("limit", 0);
  pugi::xml_node response = ioRun.reply(outReply);
  pugi::xml_node array = response.append_child("historyEntries");
  // A limit of 0 means no limit. Example: 12 matches, offset 10 and limit 5 give entries 10 and
  // 11, while totalResults still says 12.
  for (size_t i = offset; i < entries.size() && (limit == 0 || i < size_t(offset) + limit); ++i) {
    const qfcStore::HistoryEntry& entry = entries[i];
    pugi::xml_node item = array.append_child("historyEntry");
    item.append_child("timestamp").text() = entry.time.c_str();
    item.append_child("user").text() = entry.user.c_str();
    item.append_child("action").text() = entry.action.c_str();
    item.append_child("objRef").text() = qfcRefText(entry.objectType, entry.objectId).c_str();
    item.append_child("objName").text() = entry.objectName.c_str();
    item.append_child("objType").text() = qfcTypeNameOf(entry.objectType).c_str();
    item.append_child("text").text() = entry.text.c_str();
  }
  response.append_child("totalResults").text() = std::to_string(entries.size()).c_str();
}

void qfcLogFile(qfcExecution& ioRun, qfcDispatcher::Headers& outHeaders, std::string& outContent) {
  // Without a context, or with an empty log file path, the change history is sent instead.
  const std::string logFile = ioRun.context() ? ioRun.context()->logFilePath() : "";
  if (!logFile.empty()) {
    outContent = logFileText(logFile, ioRun.number("limit", 0));
    outHeaders["Content-Type"] = "text/plain; charset=utf-8";
    outHeaders["Content-Disposition"] =
        "attachment; filename=\"" + std::filesystem::path(logFile).filename().string() + "\"";
    return;
  }
  const std::string start = ioRun.text("startDate"), end = ioRun.text("endDate");
  const uint32_t limit = ioRun.number("limit", 10000);
  std::vector<qfcStore::HistoryEntry> entries = ioRun.store().history(std::nullopt);
  // The history is reversed before the limit applies, so the limit keeps the first entries in the
  // reversed order. A limit of 0 writes all of them, and the default is 10000.
  std::reverse(entries.begin(), entries.end());
  std::string lines;
  uint32_t count = 0;
  for (const qfcStore::HistoryEntry& entry : entries) {
    if ((!start.empty() && entry.time < start) ||
        (!end.empty() && entry.time.substr(0, end.size()) > end))
      continue;
    if (limit != 0 && ++count > limit)
      break;
    lines += entry.time + "\t" + entry.user + "\t" + entry.action + "\t" +
             qfcTypeNameOf(entry.objectType) + "\t" + entry.objectName + "\t" + entry.text + "\n";
  }
  outContent = std::move(lines);
  outHeaders["Content-Type"] = "text/plain; charset=utf-8";
  outHeaders["Content-Disposition"] = "attachment; filename=\"central-log.txt\"";
}
