/*
 * Report command handlers. They list and describe the sources in the qfcReports table and answer a
 * report download with its stored content and HTTP headers. A handler that always throws refuses
 * the file commands when they are asked for as XML.
 */
#include "qfcentral/qfcReportCommands.h"

#include <cctype>
#include <string>
#include <vector>

#include "lattix/core/qfException.h"
#include "qfcentral/qfcErrors.h"
#include "qfcentral/qfcExecution.h"
#include "qfcentral/qfcObjectTypes.h"
#include "qfcentral/qfcReports.h"

using Object = qfcStore::Object;

void qfcReportSources(qfcExecution& ioRun, pugi::xml_node outReply) {
  pugi::xml_node array = ioRun.reply(outReply).append_child("reportSources");
  for (const qfcReports::Source& source : qfcReports::sources())
    qfcReports::describe(array.append_child("reportSource"), source);
}

void qfcReportSource(qfcExecution& ioRun, pugi::xml_node outReply) {
  const qfcReports::Source* source = qfcReports::findSource(ioRun.text("name"));
  if (!source)
    throw qfException(qfcErr_notFound, kTextNotFound, 'r', ioRun.text("name"));
  qfcReports::describe(ioRun.reply(outReply).append_child("reportSource"), *source);
}

void qfcReportFile(qfcExecution& ioRun, qfcDispatcher::Headers& outHeaders,
                   std::string& outContent) {
  const Object report = ioRun.refArg("ref", t_report);
  auto content = report.fields.find("content");
  outContent = content == report.fields.end() ? "" : content->second;
  auto format = report.fields.find("format");
  // A report with no format field is sent as text/csv, and one with no content field has an empty
  // body.
  outHeaders["Content-Type"] = format == report.fields.end() ? "text/csv" : format->second;
  std::string file = report.name;
  // Letters, digits, '-' and '.' are kept and every other character becomes '_', so a report named
  // "ipam usage" downloads as "ipam_usage.csv".
  for (char& c : file)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.')
      c = '_';
  outHeaders["Content-Disposition"] = "attachment; filename=\"" + file + ".csv\"";
}

void qfcAnswersWithFile(qfcExecution& ioRun, pugi::xml_node /*outReply*/) {
  throw qfException(qfcErr_invalidArgument,
                    "The command \"$c\" answers with a file; ask for it as a download.", 'c',
                    ioRun.command().name);
}
