// The central server's command table: every command it knows, what it does (its kind and the
// object type it works on), whether it needs a logged-in session, and its input and output
// declarations. The WSDL document, the description document, the model payload and the
// dispatcher are all built from this one table, so they cannot disagree.
//
// Declarations are written in a small text form, one argument per comma-separated entry:
//
//   name:Type      an element of a named type ("dnsZoneRef:ObjRef", "limit:uint")
//   name:Type[]    an array of that type; the array type is "ArrayOf" + Type and its items
//                  are named by the type's item name (a collection's singular for object types)
//   name:Type!     a required element (minOccurs 1); every other element is optional
//
// Simple types: string, int, uint, boolean, ObjRef, ObjectType, IPAddress, IPOrHostname,
// DateTime, HexStr. Complex types are the object types of the store (DNSZone, Range, ...)
// and the structures of qfcStructTypes().
//
// Each command names its handler: the function of its area (qfcObjectCommands,
// qfcDNSCommands, ...) that runs it on a qfcExecution, chosen here from the command's kind.
//
// The table is constant data; the lookup maps are built once, thread-safely, on first use.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

class qfcExecution;

// Runs a command and appends its reply element to outReply.
using qfcHandler = void (*)(qfcExecution& ioRun, pugi::xml_node outReply);
// Runs a content command: headers and the content.
using qfcContentHandler = void (*)(qfcExecution& ioRun,
                                   std::map<std::string, std::string>& outHeaders,
                                   std::string& outContent);

// What a command does; each kind has its handler.
enum class qfcKind {
  list,             // objects of a type, with the standard list arguments and parent filters
  get,              // one object by reference
  add,              // a new object from a structure argument
  addMany,          // several objects from an array argument
  setProperties,    // changes fields and custom properties
  remove,           // removes an object and what lies below it
  getAccess,        // access entries of an object
  setAccess,        // replaces the access entries of objects
  getHistory,       // the change history of an object (or of everything)
  getPropDefs,      // custom property definitions of an object type
  getPropDef,       // one definition
  addPropDef,       // a new definition
  modifyPropDef,    // changes a definition
  removePropDef,    // removes a definition and its values
  folderOf,         // the folder an object is placed in
  placeInFolder,    // places objects in a folder
  removeFromFolder, // takes objects out of their folder
  folderObjects,    // the objects in a folder
  link,             // links two objects (user to group, role to user, ...)
  unlink,           // removes such a link
  setRefField,      // points a reference field of objects at an object (ranges into a site)
  clearRefField,    // clears that reference field
  itemsGet,         // the named items of a category kept with an object
  itemsSet,         // replaces them
  itemGet,          // one item by key
  itemAdd,          // adds an item
  itemModify,       // changes an item
  itemRemove,       // removes an item
  inheritedOptions, // DHCP options of the object's parents
  getFlag,          // a boolean field
  setFlag,
  rangeByAddress,
  nextFreeAddress,
  nextFreeReservationAddress,
  rangeStatistics,
  addressBlocks,
  availableBlocks,
  ping,
  releaseLease,
  relatedRecords,
  reportSources,
  reportSource,
  cloudServiceInfo,
  systemInfo,
  preLoginInfo,
  reportFile,     // content reply: a report's file
  logFile,        // content reply: the change log as text
  sendMessage,    // pushes a Message object to connected clients
  gatewaySession, // login/logout/session/hello: answered by the web service itself
};

// One parsed declaration entry.
struct qfcDecl {
  std::string name;
  std::string type; // the named type ("ObjRef", "DNSZone")
  bool array = false;
  bool required = false;
};

struct qfcCommand {
  const char* name;
  qfcKind kind;
  int objType;        // the object type the command works on (0 when none)
  const char* group;  // the namespace the command belongs to (GetWSDL's selection)
  bool needsSession;  // false: also accepted on a connection without login
  const char* inputs; // declarations in the text form above
  const char* outputs;
  const char* extra;         // kind-specific: a field, link or item category name
  const char* description;   // one line for the documentation
  qfcHandler run;            // the handler of the command's kind
  qfcContentHandler content; // for content commands (a file reply); null for the others
  // True for commands that only read the store (they need no transaction of their own).
  bool readsOnly;
  // The inputs and outputs parsed once, in declaration order.
  const std::vector<qfcDecl>* inputDecls;
  const std::vector<qfcDecl>* outputDecls;
};

// A field of an object type as the store keeps it and the WSDL declares it.
struct qfcField {
  const char* name;
  const char* type; // simple type name
  unsigned flags;   // qfcFieldFlags
  int refType;      // for ObjRef fields: the type the reference must have (0 = any)
};

enum qfcFieldFlags : unsigned {
  field_required = 1, // needed to add an object
  field_parent = 2,   // the reference to the object's parent
  field_readOnly = 4, // computed or fixed; never set by a client
  field_secret = 8,   // write-only (a password); stored as a salted hash
  field_hidden = 16,  // kept by the store, never declared or shown (report content)
};

struct qfcObjectSchema {
  int type;
  std::vector<qfcField> fields; // besides ref, name and customProperties
  bool nameRequired;
};

// A structure type of the table: a name, its item name when it is an array element, and its
// fields in the declaration text form.
struct qfcStructType {
  const char* name;
  const char* itemName;
  const char* fields;
};

// An item category: named items of one structure type kept with an object (DHCP options,
// policies, ...), keyed by one of the structure's fields.
struct qfcItemCategory {
  const char* category;
  const char* structType;
  const char* keyField;
};

const std::vector<qfcCommand>& qfcCommands();
// The command of that name (ASCII case ignored), or null.
const qfcCommand* qfcFindCommand(std::string_view inName);

const std::vector<qfcObjectSchema>& qfcObjectSchemas();
// The schema of an object type, or null when the store does not keep that type.
const qfcObjectSchema* qfcFindSchema(int inType);
// The field of a schema by name (exact), or null.
const qfcField* qfcFindField(const qfcObjectSchema& inSchema, std::string_view inName);

const std::vector<qfcStructType>& qfcStructTypes();
const qfcStructType* qfcFindStruct(std::string_view inName);

const std::vector<qfcItemCategory>& qfcItemCategories();
const qfcItemCategory* qfcFindItemCategory(std::string_view inCategory);

// The element name of one object of a type in declarations and replies: the collection name
// without its final "s" ("dnsZone", "ipamRecord").
std::string qfcItemName(int inType);

// The schema type name of an object type in declarations and the WSDL: its type name, except
// where a simple type has that name already ("IPAddress" is the addresses' simple type, so IPAM
// records are "IPAMRecord"). One name cannot be both, or a client cannot tell which is meant.
std::string qfcSchemaTypeName(int inType);
// The object type whose schema type name is inName.
std::optional<int> qfcObjectTypeOfSchemaName(std::string_view inName);

// Parses the declaration text form; throws std::invalid_argument on a malformed entry.
std::vector<qfcDecl> qfcParseDecls(std::string_view inText);
// True for the simple type names of the text form.
bool qfcIsSimpleType(std::string_view inType);
// The WSDL type name of a declaration type ("s:string", "tns:ObjRef", "tns:DNSZone").
std::string qfcWsdlTypeName(std::string_view inType);
// The item name of an array of inType.
std::string qfcArrayItemName(std::string_view inType);
