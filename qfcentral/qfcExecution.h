// qfcExecution: one command's run. It holds the command, its checked arguments, the session
// and the store, and offers what every area's handlers share: typed argument access,
// reference resolution, the object output of replies, and the changes every object command
// makes (adding, changing fields, uniqueness, removing, the history record).
//
// The dispatcher builds one per command (the constructor checks the arguments against the
// command's declarations), takes the store's lock and runs the handler the command table
// names for the command. Handlers live in one file per area (qfcObjectCommands,
// qfcDNSCommands, qfcDHCPCommands, qfcIPAMCommands, qfcAccessCommands, qfcReportCommands,
// qfcHistoryCommands, qfcSystemCommands, qfcItemCommands).
//
// The objects that reference fields point at are looked up once per command, however many
// objects of the reply name them (the zone of every record of a zone listing).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <pugixml.hpp>

#include "qfcentral/qfcCommandTable.h"
#include "qfcentral/qfcDispatcher.h"
#include "qfcentral/qfcStore.h"

// Throws the invalid-argument error for a value of an argument.
[[noreturn]] void qfcInvalid(const std::string& inName, const std::string& inValue);
// The type name of an object type ("DNSZone"), "Unknown" outside the table.
std::string qfcTypeNameOf(int inType);
// "{#<type>-#<id>}".
std::string qfcRefText(int inType, int64_t inId);
// True when the node has an element child (a structure where a simple value belongs).
bool qfcHasElementChild(pugi::xml_node inNode);
// Checks the text of a simple-typed value; returns the stored form.
std::string qfcCheckSimple(const std::string& inName, const std::string& inType,
                           const std::string& inValue);

class qfcExecution {
public:
  using Object = qfcStore::Object;

  qfcExecution(qfcStore& ioStore, qfcServerContext* inContext, const qfcCommand& inCommand,
               pugi::xml_node inElement, const qfcSession& inSession);

  qfcStore& store() { return itsStore; }
  qfcServerContext* context() { return itsContext; }
  const qfcCommand& command() const { return itsCommand; }
  const qfcSession& session() const { return itsSession; }
  // The given arguments by name (the session argument left out).
  const std::map<std::string, pugi::xml_node>& args() const { return itsArgs; }
  // The declaration of an input; null when the command has none of that name.
  const qfcDecl* findDecl(std::string_view inName) const;

  // ---- Arguments ----
  bool has(const std::string& inName) const { return itsArgs.count(inName) != 0; }
  pugi::xml_node arg(const std::string& inName) const;
  // The argument's text, checked against its simple type.
  std::string text(const std::string& inName, const std::string& inDefault = "") const;
  uint32_t number(const std::string& inName, uint32_t inDefault) const;
  bool flag(const std::string& inName, bool inDefault) const;

  // ---- References ----
  // The object a reference names; inType 0 accepts any type. With inMaterialize, a free
  // address of a range becomes a record of its own.
  Object resolve(const std::string& inText, int inType, const std::string& inArgName,
                 bool inMaterialize = false);
  Object refArg(const std::string& inName, int inType, bool inMaterialize = false);
  std::vector<Object> refArray(const std::string& inName, int inType);
  int objTypeArg(const std::string& inName);
  // The first reference argument of the command: the owner of items, flags ...
  Object ownerArg();

  // ---- Output ----
  // A field's value as a reply shows it: references as "{#type-#id}".
  std::string fieldOutput(const qfcField& inField, const std::string& inValue);
  void writeObject(pugi::xml_node ioParent, const Object& inObject, const std::string& inElement);
  // Appends the command's response element.
  pugi::xml_node reply(pugi::xml_node outReply);

  // ---- Changes ----
  void record(const Object& inObject, const char* inAction, const std::string& inText);
  int64_t addObject(int inType, pugi::xml_node inStruct);
  void applyField(Object& ioObject, const qfcObjectSchema& inSchema, const std::string& inName,
                  const std::string& inValue, bool inAdding);
  void checkUnique(const Object& inObject);
  void removeObject(const Object& inObject);

private:
  qfcStore& itsStore;
  qfcServerContext* itsContext;
  const qfcCommand& itsCommand;
  const qfcSession& itsSession;
  std::map<std::string, pugi::xml_node> itsArgs;
  // Custom property definitions per object type, read once per command for the replies.
  std::map<int, std::vector<qfcStore::PropertyDef>> itsDefs;
  // The types of the objects that references in the reply point at, by id.
  std::unordered_map<int64_t, int> itsRefTypes;
};
