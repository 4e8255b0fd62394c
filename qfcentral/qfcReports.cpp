/*
 * Builds CSV reports from the store. Each entry in the source table has a generator whose header
 * line matches its listed columns. generate runs the generator that a report definition names,
 * stores the text as a new report object below that definition, and records the creation in
 * history. Text fields pass through csv so commas and quotes stay inside one column.
 */
#include "qfcentral/qfcReports.h"

#include <map>

#include "lattix/core/qfException.h"
#include "lattix/core/qfText.h"
#include "lattix/util/qfIPv6.h"
#include "qfcentral/qfcAddress.h"
#include "qfcentral/qfcErrors.h"
#include "qfcentral/qfcObjectTypes.h"

namespace {

// A CSV field: quoted when it holds a comma, a quote or a line break.
std::string csv(const std::string& inText) {
  if (inText.find_first_of(",\"\r\n") == std::string::npos)
    return inText;
  std::string quoted = "\"";
  for (char c : inText) {
    // A quote inside a quoted field is doubled, so a"b becomes "a""b".
    if (c == '"')
      quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string field(const qfcStore::Object& inObject, const char* inName) {
  auto found = inObject.fields.find(inName);
  return found == inObject.fields.end() ? "" : found->second;
}

std::string ipamUsage(qfcStore& ioStore) {
  std::string text = "range,size,used,free,utilization\n";
  for (const qfcStore::Object& range : ioStore.loadAll(t_range)) {
    const qfIPv6 from(field(range, "from")), to(field(range, "to"));
    const qfcAddress::Value size = qfcAddress::value(to) - qfcAddress::value(from) + 1;
    qfcAddress::Value used = 0;
    for (const qfcStore::Object& record : ioStore.loadAll(t_ipAddress, range.id))
      if (!qfEqualsNoCase(field(record, "state"), "Free"))
        ++used;
    // Utilization is a whole percent rounded down, so 3 used of 10 gives 30. A size of 0 gives 0.
    text += csv(range.name) + "," + qfcAddress::toDecimal(size) + "," +
            qfcAddress::toDecimal(used) + "," + qfcAddress::toDecimal(size - used) + "," +
            std::to_string(size == 0 ? 0 : static_cast<unsigned>(used * 100 / size)) + "\n";
  }
  return text;
}

std::string dnsZones(qfcStore& ioStore) {
  std::string text = "zone,server,records\n";
  for (const qfcStore::Object& zone : ioStore.loadAll(t_dnsZone)) {
    const std::optional<qfcStore::Object> server = ioStore.load(zone.parentId);
    text += csv(zone.name) + "," + csv(server ? server->name : "") + "," +
            std::to_string(ioStore.loadAll(t_dnsRecord, zone.id).size()) + "\n";
  }
  return text;
}

std::string users(qfcStore& ioStore) {
  std::string text = "user,fullName,groups\n";
  for (const qfcStore::Object& user : ioStore.loadAll(t_user)) {
    std::string groups;
    // Group names are joined with ';' and quoted by csv, so the whole list stays one column.
    for (int64_t id : ioStore.linked("userGroup", user.id, false))
      if (const std::optional<qfcStore::Object> group = ioStore.load(id))
        groups += (groups.empty() ? "" : ";") + group->name;
    text += csv(user.name) + "," + csv(field(user, "fullName")) + "," + csv(groups) + "\n";
  }
  return text;
}

} // namespace

namespace qfcReports {

const std::vector<Source>& sources() {
  static const std::vector<Source> table = {
      {"ipamUsage", "Address usage of every range.", "range,size,used,free,utilization"},
      {"dnsZones", "DNS zones with their servers and record counts.", "zone,server,records"},
      {"users", "Users with their groups.", "user,fullName,groups"},
  };
  return table;
}

const Source* findSource(std::string_view inName) {
  for (const Source& source : sources())
    if (qfEqualsNoCase(inName, source.name))
      return &source;
  return nullptr;
}

void describe(pugi::xml_node ioElement, const Source& inSource) {
  ioElement.append_child("name").text() = inSource.name;
  ioElement.append_child("description").text() = inSource.description;
  ioElement.append_child("columns").text() = inSource.columns;
}

int64_t generate(qfcStore& ioStore, const qfcStore::Object& inDefinition,
                 const std::string& inUser) {
  const std::string sourceName = field(inDefinition, "reportSource");
  const Source* source = findSource(sourceName);
  if (!source)
    throw qfException(qfcErr_invalidArgument, kTextInvalidValue, 'v', sourceName, 'a',
                      "reportSource");
  // Dispatch uses the table's spelling, so a definition naming "IPAMUSAGE" still runs ipamUsage.
  // Any source other than the first two runs users.
  const std::string name(source->name);
  const std::string content = name == "ipamUsage"  ? ipamUsage(ioStore)
                              : name == "dnsZones" ? dnsZones(ioStore)
                                                   : users(ioStore);
  const std::string created = qfcStore::now();
  // The report is named after its definition plus the first ten characters of the creation time,
  // and is stored as a child of the definition.
  const std::string reportName = inDefinition.name + " " + created.substr(0, 10);
  const int64_t id = ioStore.insertObject(t_report, reportName, inDefinition.id);
  ioStore.setField(id, "created", created);
  ioStore.setField(id, "format", "text/csv");
  ioStore.setField(id, "content", content);
  ioStore.addHistory(id, t_report, reportName, inUser, "Created", "Report of " + name);
  return id;
}

} // namespace qfcReports
