/*
 * Builds the central server's static tables once per process (object schemas, struct types, item
 * categories and the command table) and answers lookups and name conversions over them.
 * buildCommands drives a Builder whose add copies each command's declaration texts into a
 * process-wide string pool, parses them with qfcParseDecls into a second pool, and fills in the
 * handler, content handler and read-only flag chosen from the command's kind. Each table is a
 * function-local static that is built on first use and not changed afterwards, so the pointers the
 * find functions return stay valid for the rest of the process. qfcFindCommand goes through a name
 * map built from the command table, while the other finders scan their vectors in order. The name
 * helpers turn object types into schema, item and WSDL type names and back, with kSchemaNames
 * overriding names that clash with simple types.
 */
#include "qfcentral/qfcCommandTable.h"

#include <deque>
#include <map>
#include <stdexcept>

#include "lattix/core/qfText.h"
#include "lattix/datastruct/qfObjReference.h"
#include "qfcentral/qfcAccessCommands.h"
#include "qfcentral/qfcDHCPCommands.h"
#include "qfcentral/qfcDNSCommands.h"
#include "qfcentral/qfcHistoryCommands.h"
#include "qfcentral/qfcIPAMCommands.h"
#include "qfcentral/qfcItemCommands.h"
#include "qfcentral/qfcObjectCommands.h"
#include "qfcentral/qfcObjectTypes.h"
#include "qfcentral/qfcReportCommands.h"
#include "qfcentral/qfcSystemCommands.h"

namespace {

// Short aliases for the field flags that keep the schema table compact; they combine with |, so R
// | P sets both flags on one field.
constexpr unsigned R = field_required;
constexpr unsigned P = field_parent;
constexpr unsigned RO = field_readOnly;

// Each entry gives an object type, its fields as name, value type, flags and a referenced object
// type, and a final boolean. The referenced type is set on ObjRef fields and is 0 on every other
// field; the two ownerRef fields also leave it 0. Every value type used here is one that
// qfcIsSimpleType accepts. The fields are listed in the order that qfcFindField searches them.
std::vector<qfcObjectSchema> buildSchemas() {
  return {
      {t_dnsServer,
       {{"address", "IPOrHostname", R, 0},
        {"port", "uint", 0, 0},
        {"type", "string", 0, 0},
        {"enabled", "boolean", 0, 0},
        {"description", "string", 0, 0}},
       true},
      {t_dhcpServer,
       {{"address", "IPOrHostname", R, 0},
        {"type", "string", 0, 0},
        {"enabled", "boolean", 0, 0},
        {"policyEnforcement", "boolean", 0, 0},
        {"description", "string", 0, 0}},
       true},
      {t_dnsView, {{"dnsServerRef", "ObjRef", R | P, t_dnsServer}}, true},
      {t_dnsZone,
       {{"dnsServerRef", "ObjRef", R | P, t_dnsServer},
        {"dnsViewRef", "ObjRef", 0, t_dnsView},
        {"type", "string", 0, 0},
        {"dynamic", "boolean", 0, 0},
        {"adIntegrated", "boolean", 0, 0},
        {"description", "string", 0, 0}},
       true},
      {t_dnsRecord,
       {{"dnsZoneRef", "ObjRef", R | P, t_dnsZone},
        {"type", "string", R, 0},
        {"ttl", "string", 0, 0},
        {"data", "string", R, 0},
        {"comment", "string", 0, 0},
        {"enabled", "boolean", 0, 0}},
       true},
      {t_addressSpace, {{"description", "string", 0, 0}}, true},
      {t_range,
       {{"from", "IPAddress", R, 0},
        {"to", "IPAddress", R, 0},
        {"parentRef", "ObjRef", P | RO, t_range},
        {"addressSpaceRef", "ObjRef", 0, t_addressSpace},
        {"adSiteRef", "ObjRef", 0, t_adSite},
        {"cloudNetworkRef", "ObjRef", 0, t_cloudNetwork},
        {"subnet", "boolean", 0, 0},
        {"locked", "boolean", 0, 0},
        {"inheritAccess", "boolean", 0, 0},
        {"title", "string", 0, 0},
        {"description", "string", 0, 0}},
       false},
      {t_ipAddress,
       {{"address", "IPAddress", R, 0},
        {"rangeRef", "ObjRef", P | RO, t_range},
        {"state", "string", 0, 0},
        {"hostname", "string", 0, 0},
        {"macAddress", "string", 0, 0},
        {"deviceRef", "ObjRef", 0, t_device},
        {"usage", "string", 0, 0}},
       false},
      {t_scope,
       {{"dhcpServerRef", "ObjRef", R | P, t_dhcpServer},
        {"rangeRef", "ObjRef", 0, t_range},
        {"enabled", "boolean", 0, 0},
        {"policyEnforcement", "boolean", 0, 0},
        {"description", "string", 0, 0}},
       true},
      {t_pool,
       {{"dhcpScopeRef", "ObjRef", R | P, t_scope},
        {"from", "IPAddress", R, 0},
        {"to", "IPAddress", R, 0}},
       false},
      {t_exclusion,
       {{"dhcpScopeRef", "ObjRef", R | P, t_scope},
        {"from", "IPAddress", R, 0},
        {"to", "IPAddress", R, 0}},
       false},
      {t_dhcpGroup, {{"ownerRef", "ObjRef", R | P, 0}, {"description", "string", 0, 0}}, true},
      {t_reservation,
       {{"ownerRef", "ObjRef", R | P, 0},
        {"addresses", "string", R, 0},
        {"clientIdentifier", "string", R, 0},
        {"description", "string", 0, 0}},
       false},
      {t_lease,
       {{"dhcpScopeRef", "ObjRef", R | P, t_scope},
        {"address", "IPAddress", R, 0},
        {"clientIdentifier", "string", 0, 0},
        {"hostname", "string", 0, 0},
        {"leaseExpiry", "DateTime", 0, 0}},
       false},
      {t_adForest, {{"description", "string", 0, 0}}, true},
      {t_adSite, {{"adForestRef", "ObjRef", P, t_adForest}, {"description", "string", 0, 0}}, true},
      {t_adSiteLink,
       {{"adForestRef", "ObjRef", P, t_adForest},
        {"cost", "uint", 0, 0},
        {"description", "string", 0, 0}},
       true},
      {t_appliance,
       {{"address", "IPOrHostname", R, 0},
        {"serviceType", "string", 0, 0},
        {"state", "string", 0, 0}},
       true},
      {t_changeRequest,
       {{"description", "string", 0, 0},
        {"state", "string", 0, 0},
        {"requestedBy", "string", 0, 0}},
       true},
      {t_cloudAccount,
       {{"serviceType", "string", R, 0},
        {"accountId", "string", 0, 0},
        {"description", "string", 0, 0}},
       true},
      {t_cloudNetwork,
       {{"cloudServiceAccountRef", "ObjRef", P, t_cloudAccount},
        {"region", "string", 0, 0},
        {"description", "string", 0, 0}},
       true},
      {t_device,
       {{"deviceType", "string", 0, 0},
        {"location", "string", 0, 0},
        {"description", "string", 0, 0}},
       true},
      {t_interface,
       {{"deviceRef", "ObjRef", R | P, t_device},
        {"macAddress", "string", 0, 0},
        {"addresses", "string", 0, 0}},
       true},
      {t_folder, {{"parentRef", "ObjRef", P, t_folder}, {"description", "string", 0, 0}}, true},
      {t_user,
       {{"fullName", "string", 0, 0},
        {"email", "string", 0, 0},
        {"authenticationType", "string", 0, 0},
        {"password", "string", field_secret, 0},
        {"sid", "string", 0, 0},
        {"enabled", "boolean", 0, 0},
        {"description", "string", 0, 0}},
       true},
      {t_group, {{"description", "string", 0, 0}}, true},
      {t_role, {{"description", "string", 0, 0}}, true},
      {t_reportDefinition,
       {{"reportSource", "string", R, 0}, {"description", "string", 0, 0}},
       true},
      {t_report,
       {{"reportDefinitionRef", "ObjRef", P | RO, t_reportDefinition},
        {"created", "DateTime", RO, 0},
        {"format", "string", RO, 0},
        {"content", "string", field_hidden, 0}},
       true},
  };
}

// Each struct has a schema name, the element name its array items take (qfcArrayItemName reads
// it), and its fields in the name:type syntax that qfcParseDecls reads, with ! marking a required
// field and [] an array. A field may name another struct, as SignInOptions holds SignInOption[].
// An empty item name, as on RangeStatistics, SignInOptions, SystemInfo and CloudServiceInfo, makes
// qfcArrayItemName fall back to "item".
std::vector<qfcStructType> buildStructs() {
  return {
      {"Property", "property", "name:string!,value:string"},
      {"AccessEntry", "accessEntry", "identityRef:ObjRef!,allow:string,deny:string"},
      {"HistoryEntry", "historyEntry",
       "timestamp:DateTime,user:string,action:string,objRef:ObjRef,objName:string,"
       "objType:ObjectType,text:string"},
      {"PropertyDefinition", "propertyDefinition",
       "name:string!,type:string,defaultValue:string,mandatory:boolean,readOnly:boolean,"
       "description:string"},
      {"ObjectEntry", "object", "ref:ObjRef,name:string,objType:ObjectType"},
      {"AddressBlock", "addressBlock", "from:IPAddress,to:IPAddress,size:string,used:boolean"},
      {"RangeStatistics", "", "size:string,used:string,free:string,utilization:uint"},
      {"DHCPOption", "dhcpOption", "id:uint!,name:string,value:string"},
      {"DHCPOptionDefinition", "dhcpOptionDefinition",
       "id:uint!,name:string!,type:string,vendorClass:string,description:string"},
      {"DHCPPolicy", "dhcpPolicy",
       "name:string!,condition:string,enabled:boolean,description:string"},
      {"DHCPClass", "dhcpClass", "name:string!,type:string,data:string,description:string"},
      {"DHCPSubclass", "dhcpSubclass", "data:string!,description:string"},
      {"DHCPFailoverRelationship", "dhcpFailoverRelationship",
       "name:string!,partner:IPOrHostname,mode:string,description:string"},
      {"DNSGenerateDirective", "dnsGenerateDirective",
       "ref:string,range:string!,lhs:string!,type:string!,rhs:string!"},
      {"DNSScope", "dnsScope", "name:string!,description:string"},
      {"KeyStorageProvider", "keyStorageProvider", "name:string!,description:string"},
      {"ADPartition", "adPartition", "name:string!,description:string"},
      {"PermitEntry", "permitEntry", "clientIdentifier:string!,description:string"},
      {"ReportSource", "reportSource", "name:string,description:string,columns:string"},
      {"SignInOption", "signInOption", "name:string,provider:string,url:string"},
      {"ExternalIdentity", "externalIdentity", "subject:string!,provider:string!"},
      {"SignInOptions", "", "form:string,externalProviders:SignInOption[]"},
      {"SystemInfo", "",
       "product:string,version:string,instanceId:string,protocolVersion:uint,uptime:uint,"
       "objects:uint,connections:uint,messagesSent:uint,messagesAnswered:uint,"
       "messagesFailed:uint"},
      {"CloudServiceInfo", "", "serviceType:string,accountId:string,networks:uint,ranges:uint"},
  };
}

// Each category pairs the extra text that the item commands in buildCommands pass with the struct
// its items use and the field that identifies an item. Checked one by one, each key field exists
// in its struct, e.g. dhcpOption is keyed by DHCPOption's id. Four categories share the Property
// struct, each keyed by name.
std::vector<qfcItemCategory> buildCategories() {
  return {
      {"dhcpOption", "DHCPOption", "id"},
      {"dhcpOptionDefinition", "DHCPOptionDefinition", "id"},
      {"dhcpPolicy", "DHCPPolicy", "name"},
      {"dhcpClass", "DHCPClass", "name"},
      {"dhcpSubclass", "DHCPSubclass", "data"},
      {"dhcpFailover", "DHCPFailoverRelationship", "name"},
      {"dnsGenerateDirective", "DNSGenerateDirective", "ref"},
      {"dnsScope", "DNSScope", "name"},
      {"keyStorageProvider", "KeyStorageProvider", "name"},
      {"adPartition", "ADPartition", "name"},
      {"permitList", "PermitEntry", "clientIdentifier"},
      {"dnsServerOption", "Property", "name"},
      {"dnsZoneOption", "Property", "name"},
      {"applianceConfiguration", "Property", "name"},
      {"systemSetting", "Property", "name"},
      {"externalIdentity", "ExternalIdentity", "subject"},
  };
}

// Paging and sorting arguments that open the inputs of every collection list command, GetSubranges
// and GetHistory; further declarations are appended after a comma.
constexpr const char* kListArgs =
    "filter:string,offset:uint,limit:uint,sortBy:string,sortOrder:string";

// inType indexes kObjectType directly with no range check, so callers must pass a type that has a
// row there; collection below has the same precondition.
std::string typeName(int inType) {
  return std::string(kObjectType[inType][col_typeName]);
}
// The collection column is also where qfcItemName derives singular element names from.
std::string collection(int inType) {
  return std::string(kObjectType[inType][col_collection]);
}

// Keeps the strings of generated declarations alive for the table's const char* fields.
std::vector<std::string>& textPool() {
  // Because the pool is a function-local static, it exists before the first keep call whatever
  // order the other statics here are built in, and it lives until exit.
  static std::vector<std::string> pool;
  return pool;
}
// The same for parsed declarations.
const std::vector<qfcDecl>* keepDecls(const char* inText) {
  // A deque is used because push_back on it never moves existing elements, so the pointers already
  // handed out for earlier declaration lists stay valid as more are added.
  static std::deque<std::vector<qfcDecl>> pool;
  // qfcParseDecls throws std::invalid_argument on a malformed entry before anything is pushed, so
  // a failed parse adds nothing to the pool.
  pool.push_back(qfcParseDecls(inText));
  return &pool.back();
}
// Takes the string by value, moves it into the pool and returns a pointer into the pooled copy;
// that pointer stays valid only as long as the element stays in place.
const char* keep(std::string inText) {
  std::vector<std::string>& pool = textPool();
  // Reserving room for 4096 strings keeps the vector from reallocating while it holds up to that
  // many. A reallocation would move the strings, and a short string keeps its text inside the
  // object, so its earlier c_str() pointer would then no longer point at it.
  pool.reserve(4096);
  pool.push_back(std::move(inText));
  return pool.back().c_str();
}

// The handler of each kind of command.
qfcHandler handlerOf(qfcKind inKind) {
  // Several kinds share one handler here: the six item kinds all go to qfcItems, the five address
  // queries to qfcAddressQuery, and the two file kinds to qfcAnswersWithFile.
  switch (inKind) {
  case qfcKind::list:
    return qfcListObjects;
  case qfcKind::get:
    return qfcGetObject;
  case qfcKind::add:
    return qfcAddObject;
  case qfcKind::addMany:
    return qfcAddObjects;
  case qfcKind::setProperties:
    return qfcSetProperties;
  case qfcKind::remove:
    return qfcRemoveObject;
  case qfcKind::getPropDefs:
  case qfcKind::getPropDef:
    return qfcGetPropertyDefs;
  case qfcKind::addPropDef:
  case qfcKind::modifyPropDef:
    return qfcPutPropertyDef;
  case qfcKind::removePropDef:
    return qfcRemovePropertyDef;
  case qfcKind::folderOf:
    return qfcFolderOf;
  case qfcKind::placeInFolder:
  case qfcKind::removeFromFolder:
    return qfcPlaceInFolder;
  case qfcKind::folderObjects:
    return qfcFolderObjects;
  case qfcKind::getFlag:
  case qfcKind::setFlag:
    return qfcGetSetFlag;
  case qfcKind::itemsGet:
  case qfcKind::itemsSet:
  case qfcKind::itemGet:
  case qfcKind::itemAdd:
  case qfcKind::itemModify:
  case qfcKind::itemRemove:
    return qfcItems;
  case qfcKind::getAccess:
    return qfcGetAccess;
  case qfcKind::setAccess:
    return qfcSetAccess;
  case qfcKind::link:
  case qfcKind::unlink:
    return qfcLinkObjects;
  case qfcKind::preLoginInfo:
    return qfcPreLoginInfo;
  case qfcKind::gatewaySession:
    return qfcGatewaySession;
  case qfcKind::getHistory:
    return qfcGetHistory;
  case qfcKind::relatedRecords:
    return qfcRelatedRecords;
  case qfcKind::inheritedOptions:
    return qfcInheritedOptions;
  case qfcKind::nextFreeReservationAddress:
    return qfcNextFreeReservationAddress;
  case qfcKind::releaseLease:
    return qfcReleaseLease;
  case qfcKind::rangeByAddress:
  case qfcKind::nextFreeAddress:
  case qfcKind::rangeStatistics:
  case qfcKind::addressBlocks:
  case qfcKind::availableBlocks:
    return qfcAddressQuery;
  case qfcKind::ping:
    return qfcPing;
  case qfcKind::setRefField:
  case qfcKind::clearRefField:
    return qfcSetRefField;
  case qfcKind::cloudServiceInfo:
    return qfcCloudServiceInfo;
  case qfcKind::reportSources:
    return qfcReportSources;
  case qfcKind::reportSource:
    return qfcReportSource;
  case qfcKind::reportFile:
  case qfcKind::logFile:
    return qfcAnswersWithFile;
  case qfcKind::systemInfo:
    return qfcSystemInfo;
  case qfcKind::sendMessage:
    return qfcSendMessage;
  }
  // Reached only for a kind that the switch does not list. Since Builder::add calls this for every
  // command, such a kind would make the first qfcCommands call throw.
  throw std::logic_error("a command kind without a handler");
}

qfcContentHandler contentHandlerOf(qfcKind inKind) {
  // Only reportFile and logFile get a content handler, one each. Every other kind gets nullptr,
  // which Builder::add stores as it is.
  switch (inKind) {
  case qfcKind::reportFile:
    return qfcReportFile;
  case qfcKind::logFile:
    return qfcLogFile;
  default:
    return nullptr;
  }
}

// The kinds whose handlers never change the store.
bool readsOnly(qfcKind inKind) {
  // Kinds not listed here return false through default. These include ping, inheritedOptions,
  // nextFreeAddress and the other address queries.
  switch (inKind) {
  case qfcKind::list:
  case qfcKind::get:
  case qfcKind::getAccess:
  case qfcKind::getHistory:
  case qfcKind::getPropDefs:
  case qfcKind::getPropDef:
  case qfcKind::folderOf:
  case qfcKind::folderObjects:
  case qfcKind::itemsGet:
  case qfcKind::itemGet:
  case qfcKind::getFlag:
  case qfcKind::relatedRecords:
  case qfcKind::reportSources:
  case qfcKind::reportSource:
  case qfcKind::systemInfo:
    return true;
  default:
    return false;
  }
}

// Collects the command table in call order. buildCommands moves the finished vector out, so the
// order of the calls is the order of qfcCommands().
struct Builder {
  std::vector<qfcCommand> commands;

  // Every command goes through here. The input and output texts are pooled with keep, and that
  // same pooled text is then parsed by keepDecls, so the command's text pointers and its parsed
  // declarations describe the same strings. inName, inGroup, inExtra and inDescription are stored
  // as pointers, so they must outlive the table, as the literals and keep results passed in do.
  // inSession is true by default; only qf_GetSystemInfo, web_getPreLoginInfo and the four session
  // operations pass false.
  void add(const char* inName, qfcKind inKind, int inType, const char* inGroup, std::string inIn,
           std::string inOut, const char* inExtra, const char* inDescription,
           bool inSession = true) {
    const char* inputs = keep(std::move(inIn));
    const char* outputs = keep(std::move(inOut));
    // The handler, content handler and read-only flag all come from inKind alone, so two commands
    // of the same kind always share them.
    commands.push_back({inName, inKind, inType, inGroup, inSession, inputs, outputs, inExtra,
                        inDescription, handlerOf(inKind), contentHandlerOf(inKind),
                        readsOnly(inKind), keepDecls(inputs), keepDecls(outputs)});
  }

  // A collection's list, get, add commands.
  void collectionCommands(int inType, const char* inGroup, const char* inList, const char* inGet,
                          const char* inAdd, const char* inItemRef, std::string inParents) {
    // item is the collection name without its trailing s, and type is the schema name, so for
    // t_ipAddress the type is IPAMRecord rather than the object type's own name.
    const std::string item = qfcItemName(inType);
    const std::string type = qfcSchemaTypeName(inType);
    // A null inList, inGet or inAdd skips that command. GetDHCPLeases has no get, and DNS views,
    // IPAM records and reports have no add.
    if (inList) {
      std::string args = kListArgs;
      // inParents is appended only to the list arguments; for example, GetADSites takes kListArgs
      // followed by ,adForestRef:ObjRef.
      if (!inParents.empty())
        args += "," + inParents;
      // The output is the collection name as an array of the schema type, plus totalResults.
      // Descriptions are built at run time, so they go through keep as well.
      add(inList, qfcKind::list, inType, inGroup, args,
          collection(inType) + ":" + type + "[],totalResults:uint", nullptr,
          keep("Lists " + std::string(kObjectType[inType][col_displayName]) + " objects."));
    }
    // inItemRef becomes the single required reference argument. It is read only when inGet is set,
    // which is why GetDHCPLeases can pass an empty one.
    if (inGet)
      add(inGet, qfcKind::get, inType, inGroup, std::string(inItemRef) + ":ObjRef!",
          item + ":" + type, nullptr,
          keep("Gets one " + std::string(kObjectType[inType][col_displayName]) + "."));
    // The add command takes the object as a required argument of the schema type plus an optional
    // saveComment, and it answers with the new object's reference.
    if (inAdd)
      add(inAdd, qfcKind::add, inType, inGroup, item + ":" + type + "!,saveComment:string",
          "ref:ObjRef", nullptr,
          keep("Adds a " + std::string(kObjectType[inType][col_displayName]) + "."));
  }
};

// Names given here are the keys that qfcFindCommand looks up. The extra text names a category from
// buildCategories for item kinds, a boolean schema field for getFlag and setFlag, a link such as
// userGroup for link and unlink, and a range field for the setRefField and clearRefField kinds.
std::vector<qfcCommand> buildCommands() {
  Builder b;
  // Collections: list, get, add.
  b.collectionCommands(t_addressSpace, "ipam", "GetAddressSpaces", "GetAddressSpace",
                       "AddAddressSpace", "addressSpaceRef", "");
  b.collectionCommands(t_adForest, "ad", "GetADForests", "GetADForest", "AddADForest",
                       "adForestRef", "");
  b.collectionCommands(t_adSiteLink, "ad", "GetADSiteLinks", "GetADSiteLink", "AddADSiteLink",
                       "adSiteLinkRef", "adForestRef:ObjRef");
  b.collectionCommands(t_adSite, "ad", "GetADSites", "GetADSite", "AddADSite", "adSiteRef",
                       "adForestRef:ObjRef");
  b.collectionCommands(t_appliance, "system", "qf_GetAppliances", "qf_GetAppliance",
                       "qf_AddAppliance", "applianceRef", "");
  b.collectionCommands(t_changeRequest, "system", "GetChangeRequests", "GetChangeRequest",
                       "AddChangeRequest", "changeRequestRef", "");
  b.collectionCommands(t_cloudNetwork, "cloud", "GetCloudNetworks", "GetCloudNetwork",
                       "AddCloudNetwork", "cloudNetworkRef", "cloudServiceAccountRef:ObjRef");
  b.collectionCommands(t_cloudAccount, "cloud", "GetCloudServiceAccounts", "GetCloudServiceAccount",
                       "AddCloudServiceAccount", "cloudRef", "");
  b.collectionCommands(t_device, "ipam", "GetDevices", "GetDevice", "AddDevice", "deviceRef", "");
  b.collectionCommands(t_pool, "dhcp", "GetDHCPAddressPools", "GetDHCPAddressPool",
                       "AddDHCPAddressPool", "dhcpAddressPoolRef", "dhcpScopeRef:ObjRef");
  b.collectionCommands(t_exclusion, "dhcp", "GetDHCPExclusions", "GetDHCPExclusion",
                       "AddDHCPExclusion", "dhcpExclusionRef", "dhcpScopeRef:ObjRef");
  b.collectionCommands(t_dhcpGroup, "dhcp", "GetDHCPGroups", "GetDHCPGroup", "AddDHCPGroup",
                       "dhcpGroupRef", "ownerRef:ObjRef");
  b.collectionCommands(t_reservation, "dhcp", "GetDHCPReservations", "GetDHCPReservation",
                       "AddDHCPReservation", "dhcpReservationRef",
                       "ownerRef:ObjRef,rangeRef:ObjRef");
  b.collectionCommands(t_scope, "dhcp", "GetDHCPScopes", "GetDHCPScope", "AddDHCPScope",
                       "dhcpScopeRef", "dhcpServerRef:ObjRef");
  b.collectionCommands(t_dhcpServer, "dhcp", "GetDHCPServers", "GetDHCPServer", "AddDHCPServer",
                       "dhcpServerRef", "");
  b.collectionCommands(t_lease, "dhcp", "GetDHCPLeases", nullptr, "AddDHCPLease", "",
                       "dhcpScopeRef:ObjRef");
  b.collectionCommands(t_dnsRecord, "dns", "GetDNSRecords", "GetDNSRecord", "AddDNSRecord",
                       "dnsRecordRef", "dnsZoneRef:ObjRef");
  b.collectionCommands(t_dnsServer, "dns", "GetDNSServers", "GetDNSServer", "AddDNSServer",
                       "dnsServerRef", "");
  b.collectionCommands(t_dnsView, "dns", "GetDNSViews", "GetDNSView", nullptr, "dnsViewRef",
                       "dnsServerRef:ObjRef");
  b.collectionCommands(t_dnsZone, "dns", "GetDNSZones", "GetDNSZone", "AddDNSZone", "dnsZoneRef",
                       "dnsServerRef:ObjRef,dnsViewRef:ObjRef");
  b.collectionCommands(t_folder, "folders", "GetFolders", "GetFolder", "AddFolder", "folderRef",
                       "parentRef:ObjRef");
  b.collectionCommands(t_group, "users", "GetGroups", "GetGroup", "AddGroup", "groupRef",
                       "userRef:ObjRef,roleRef:ObjRef");
  b.collectionCommands(t_interface, "ipam", "GetInterfaces", "GetInterface", "AddInterface",
                       "interfaceRef", "deviceRef:ObjRef");
  b.collectionCommands(t_ipAddress, "ipam", "GetIPAMRecords", "GetIPAMRecord", nullptr, "addrRef",
                       "rangeRef:ObjRef");
  b.collectionCommands(t_range, "ipam", "GetRanges", "GetRange", "AddRange", "rangeRef",
                       "addressSpaceRef:ObjRef,adSiteRef:ObjRef,cloudNetworkRef:ObjRef");
  b.collectionCommands(t_reportDefinition, "reports", "GetReportDefinitions", "GetReportDefinition",
                       "AddReportDefinition", "reportDefinitionRef", "");
  b.collectionCommands(t_report, "reports", "GetReports", "GetReport", nullptr, "reportRef",
                       "reportDefinitionRef:ObjRef");
  b.collectionCommands(t_role, "users", "GetRoles", "GetRole", "AddRole", "roleRef",
                       "userRef:ObjRef,groupRef:ObjRef");
  b.collectionCommands(t_user, "users", "GetUsers", "GetUser", "AddUser", "userRef",
                       "groupRef:ObjRef,roleRef:ObjRef");
  // Added by hand because it needs a required parentRef, whereas the generated GetRanges takes
  // only optional parent references.
  b.add("GetSubranges", qfcKind::list, t_range, "ipam",
        std::string(kListArgs) + ",parentRef:ObjRef!", "ranges:Range[],totalResults:uint", nullptr,
        "Lists the ranges directly below a range.");
  // The only addMany command. Its input is a required array of the DNSRecord schema type, and its
  // output is the array of new references.
  b.add("AddDNSRecords", qfcKind::addMany, t_dnsRecord, "dns",
        "dnsRecords:DNSRecord[]!,saveComment:string", "objRefs:ObjRef[]", nullptr,
        "Adds several DNS records at once.");

  // Generic object commands.
  b.add("SetProperties", qfcKind::setProperties, 0, "objects",
        "ref:ObjRef!,objType:ObjectType,properties:Property[]!,saveComment:string", "", nullptr,
        "Changes fields and custom properties of an object.");
  // The generic commands pass type 0 and accept any reference, with objType as an optional
  // argument.
  b.add("RemoveObject", qfcKind::remove, 0, "objects",
        "ref:ObjRef!,objType:ObjectType,saveComment:string", "", nullptr,
        "Removes an object and everything below it.");
  b.add("GetObjectAccess", qfcKind::getAccess, 0, "objects", "ref:ObjRef!",
        "accessEntries:AccessEntry[]", nullptr, "Gets the access entries of an object.");
  b.add("SetObjectAccess", qfcKind::setAccess, 0, "objects",
        "objRefs:ObjRef[]!,accessEntries:AccessEntry[],saveComment:string", "", nullptr,
        "Replaces the access entries of objects.");
  // Every argument is optional, so a call without objRef asks for the history of all objects; the
  // paging arguments come from kListArgs.
  b.add("GetHistory", qfcKind::getHistory, 0, "objects",
        std::string(kListArgs) +
            ",objRef:ObjRef,startDate:DateTime,endDate:DateTime,eventType:string,"
            "objType:ObjectType",
        "historyEntries:HistoryEntry[],totalResults:uint", nullptr,
        "Gets the change history of an object, or of all objects.");
  b.add("GetPropertyDefinitions", qfcKind::getPropDefs, 0, "objects", "objType:ObjectType!",
        "propertyDefinitions:PropertyDefinition[]", nullptr,
        "Lists the custom property definitions of an object type.");
  b.add("GetPropertyDefinition", qfcKind::getPropDef, 0, "objects",
        "objType:ObjectType!,property:string!", "propertyDefinition:PropertyDefinition", nullptr,
        "Gets one custom property definition.");
  b.add("AddPropertyDefinition", qfcKind::addPropDef, 0, "objects",
        "objType:ObjectType!,property:PropertyDefinition!,saveComment:string", "", nullptr,
        "Adds a custom property definition.");
  b.add("ModifyPropertyDefinition", qfcKind::modifyPropDef, 0, "objects",
        "objType:ObjectType!,property:string!,propertyDefinition:PropertyDefinition!,"
        "saveComment:string",
        "", nullptr, "Changes a custom property definition.");
  b.add("RemovePropertyDefinition", qfcKind::removePropDef, 0, "objects",
        "objType:ObjectType!,property:string!,saveComment:string", "", nullptr,
        "Removes a custom property definition and its values.");

  // Folders.
  b.add("GetFolderForObject", qfcKind::folderOf, 0, "folders", "ref:ObjRef!",
        "folderRef:ObjRef,name:string", nullptr, "Gets the folder an object is placed in.");
  // PlaceInFolder and RemoveFromFolder share qfcPlaceInFolder; only placing requires folderRef.
  b.add("PlaceInFolder", qfcKind::placeInFolder, 0, "folders",
        "objRefs:ObjRef[]!,folderRef:ObjRef!,saveComment:string", "", nullptr,
        "Places objects in a folder.");
  b.add("RemoveFromFolder", qfcKind::removeFromFolder, 0, "folders",
        "objRefs:ObjRef[]!,folderRef:ObjRef,saveComment:string", "", nullptr,
        "Takes objects out of their folder.");
  b.add("GetObjectsInFolder", qfcKind::folderObjects, 0, "folders", "folderRef:ObjRef!",
        "objects:ObjectEntry[]", nullptr, "Lists the objects placed in a folder.");

  // Users, groups and roles.
  b.add("AddUserToGroup", qfcKind::link, 0, "users", "groupRef:ObjRef!,userRef:ObjRef!", "",
        "userGroup", "Makes a user a member of a group.");
  // Each link and unlink pair shares qfcLinkObjects, and the extra text names the link being
  // changed.
  b.add("RemoveUserFromGroup", qfcKind::unlink, 0, "users", "groupRef:ObjRef!,userRef:ObjRef!", "",
        "userGroup", "Removes a user from a group.");
  b.add("AddRoleToGroup", qfcKind::link, 0, "users", "groupRef:ObjRef!,roleRef:ObjRef!", "",
        "groupRole", "Gives a group a role.");
  b.add("RemoveRoleFromGroup", qfcKind::unlink, 0, "users", "groupRef:ObjRef!,roleRef:ObjRef!", "",
        "groupRole", "Takes a role from a group.");
  b.add("AddRoleToUser", qfcKind::link, 0, "users", "userRef:ObjRef!,roleRef:ObjRef!", "",
        "userRole", "Gives a user a role.");
  b.add("RemoveRoleFromUser", qfcKind::unlink, 0, "users", "userRef:ObjRef!,roleRef:ObjRef!", "",
        "userRole", "Takes a role from a user.");

  // Ranges in sites and cloud networks.
  b.add("PlaceInADSite", qfcKind::setRefField, t_range, "ad",
        "adSiteRef:ObjRef!,rangeRefs:ObjRef[]!,saveComment:string", "", "adSiteRef",
        "Places ranges in an AD site.");
  // Setting and clearing share qfcSetRefField, and the extra text names the range field involved;
  // on removal the site reference is optional and only rangeRefs is required.
  b.add("RemoveFromADSite", qfcKind::clearRefField, t_range, "ad",
        "adSiteRef:ObjRef,rangeRefs:ObjRef[]!,saveComment:string", "", "adSiteRef",
        "Takes ranges out of their AD site.");
  b.add("PlaceInCloudNetwork", qfcKind::setRefField, t_range, "cloud",
        "cloudNetworkRef:ObjRef!,rangeRefs:ObjRef[]!,saveComment:string", "", "cloudNetworkRef",
        "Places ranges in a cloud network.");
  b.add("RemoveFromCloudNetwork", qfcKind::clearRefField, t_range, "cloud",
        "cloudNetworkRef:ObjRef,rangeRefs:ObjRef[]!,saveComment:string", "", "cloudNetworkRef",
        "Takes ranges out of their cloud network.");

  // IP address management.
  b.add("GetRangeByIPAddress", qfcKind::rangeByAddress, t_range, "ipam", "addrRef:ObjRef!",
        "range:Range", nullptr, "Gets the innermost range that holds an address.");
  // Only rangeRef is required; the start address, claim time and DHCP exclusion flag are optional.
  b.add("GetNextFreeAddress", qfcKind::nextFreeAddress, t_range, "ipam",
        "rangeRef:ObjRef!,startAddress:IPAddress,temporaryClaimTime:uint,excludeDHCP:boolean",
        "address:IPAddress", nullptr, "Finds the first free address of a range.");
  b.add("GetRangeStatistics", qfcKind::rangeStatistics, t_range, "ipam", "rangeRef:ObjRef!",
        "rangeStatistics:RangeStatistics", nullptr,
        "Counts the used and free addresses of a range.");
  b.add("GetAddressBlocks", qfcKind::addressBlocks, t_range, "ipam", "rangeRef:ObjRef!",
        "addressBlocks:AddressBlock[]", nullptr,
        "Lists the blocks of a range: its subranges and the gaps between them.");
  b.add("GetAvailableAddressBlocks", qfcKind::availableBlocks, t_range, "ipam",
        "rangeRef:ObjRef!,size:uint", "addressBlocks:AddressBlock[]", nullptr,
        "Lists the blocks of a range that no subrange covers.");
  // The extra text inheritAccess is a boolean field of the t_range schema, which qfcGetSetFlag
  // reads for this getFlag command.
  b.add("GetInheritAccess", qfcKind::getFlag, t_range, "ipam", "rangeRef:ObjRef!",
        "inheritAccess:boolean", "inheritAccess", "Tells whether a range inherits access.");
  b.add("Ping", qfcKind::ping, t_ipAddress, "ipam", "addrRef:ObjRef!", "reachable:boolean", nullptr,
        "Pings an address.");

  // DHCP.
  b.add("GetDHCPOptions", qfcKind::itemsGet, 0, "dhcp", "ref:ObjRef!", "dhcpOptions:DHCPOption[]",
        "dhcpOption", "Gets the DHCP options of an object.");
  // Get and set of a category share qfcItems; here both use the dhcpOption category, keyed by id.
  b.add("SetDHCPOptions", qfcKind::itemsSet, 0, "dhcp",
        "ref:ObjRef!,dhcpOptions:DHCPOption[]!,saveComment:string", "", "dhcpOption",
        "Replaces the DHCP options of an object.");
  b.add("GetInheritedDHCPOptions", qfcKind::inheritedOptions, 0, "dhcp", "ref:ObjRef!",
        "dhcpOptions:DHCPOption[]", "dhcpOption",
        "Gets the DHCP options an object inherits from its parents.");
  b.add("GetDHCPOptionDefinitions", qfcKind::itemsGet, 0, "dhcp", "ref:ObjRef!",
        "dhcpOptionDefinitions:DHCPOptionDefinition[]", "dhcpOptionDefinition",
        "Lists the DHCP option definitions of a server.");
  // The three option definition commands use the dhcpOptionDefinition category, keyed by id, which
  // RemoveDHCPOptionDefinition passes as a string.
  b.add("AddDHCPOptionDefinition", qfcKind::itemAdd, 0, "dhcp",
        "dhcpServerRef:ObjRef!,dhcpOptionDefinition:DHCPOptionDefinition!", "",
        "dhcpOptionDefinition", "Adds a DHCP option definition.");
  b.add("ModifyDHCPOptionDefinition", qfcKind::itemModify, 0, "dhcp",
        "dhcpServerRef:ObjRef!,dhcpOptionDefinition:DHCPOptionDefinition!", "",
        "dhcpOptionDefinition", "Changes a DHCP option definition.");
  b.add("RemoveDHCPOptionDefinition", qfcKind::itemRemove, 0, "dhcp",
        "dhcpServerRef:ObjRef!,id:string!", "", "dhcpOptionDefinition",
        "Removes a DHCP option definition.");
  // The permit list category is keyed by clientIdentifier, the one required field of PermitEntry.
  b.add("GetDHCPAddressPoolPermitList", qfcKind::itemsGet, t_pool, "dhcp",
        "dhcpAddressPoolRef:ObjRef!", "permitList:PermitEntry[]", "permitList",
        "Gets the permit list of an address pool.");
  b.add("SetDHCPAddressPoolPermitList", qfcKind::itemsSet, t_pool, "dhcp",
        "dhcpAddressPoolRef:ObjRef!,permitList:PermitEntry[]!", "", "permitList",
        "Replaces the permit list of an address pool.");
  b.add("GetDHCPPolicies", qfcKind::itemsGet, 0, "dhcp", "ownerRef:ObjRef!",
        "dhcpPolicies:DHCPPolicy[]", "dhcpPolicy", "Lists the DHCP policies of a server or scope.");
  b.add("AddDHCPPolicy", qfcKind::itemAdd, 0, "dhcp", "ownerRef:ObjRef!,dhcpPolicy:DHCPPolicy!", "",
        "dhcpPolicy", "Adds a DHCP policy.");
  b.add("ModifyDHCPPolicy", qfcKind::itemModify, 0, "dhcp",
        "ownerRef:ObjRef!,dhcpPolicyName:string!,dhcpPolicy:DHCPPolicy!", "", "dhcpPolicy",
        "Changes a DHCP policy.");
  b.add("RemoveDHCPPolicy", qfcKind::itemRemove, 0, "dhcp",
        "ownerRef:ObjRef!,dhcpPolicyName:string!", "", "dhcpPolicy", "Removes a DHCP policy.");
  // getFlag and setFlag share qfcGetSetFlag; policyEnforcement is a boolean field in both the DHCP
  // server schema and the scope schema.
  b.add("GetDHCPPolicyEnforcement", qfcKind::getFlag, 0, "dhcp", "ownerRef:ObjRef!",
        "policyEnforcement:boolean", "policyEnforcement",
        "Tells whether a server or scope enforces its policies.");
  b.add("SetDHCPPolicyEnforcement", qfcKind::setFlag, 0, "dhcp",
        "ownerRef:ObjRef!,policyEnforcement:boolean!", "", "policyEnforcement",
        "Turns policy enforcement on or off.");
  b.add("GetDHCPClassNames", qfcKind::itemsGet, t_dhcpServer, "dhcp", "dhcpServerRef:ObjRef!",
        "dhcpClasses:DHCPClass[]", "dhcpClass", "Lists the DHCP classes of a server.");
  // This has the same inputs, outputs, kind and category as GetDHCPClassNames; only the name and
  // the description differ.
  b.add("GetDHCPVendorAndUserClasses", qfcKind::itemsGet, t_dhcpServer, "dhcp",
        "dhcpServerRef:ObjRef!", "dhcpClasses:DHCPClass[]", "dhcpClass",
        "Lists the vendor and user classes of a server.");
  b.add("GetDHCPSubclasses", qfcKind::itemsGet, t_dhcpServer, "dhcp",
        "dhcpServerRef:ObjRef!,dhcpClassName:string!", "dhcpSubclasses:DHCPSubclass[]",
        "dhcpSubclass", "Lists the subclasses of a DHCP class.");
  b.add("SetDHCPSubclasses", qfcKind::itemsSet, t_dhcpServer, "dhcp",
        "dhcpServerRef:ObjRef!,dhcpClassName:string!,dhcpSubclasses:DHCPSubclass[]!", "",
        "dhcpSubclass", "Replaces the subclasses of a DHCP class.");
  b.add("GetDHCPFailoverRelationships", qfcKind::itemsGet, t_dhcpServer, "dhcp",
        "dhcpServerRef:ObjRef!", "dhcpFailoverRelationships:DHCPFailoverRelationship[]",
        "dhcpFailover", "Lists the failover relationships of a server.");
  b.add("GetDHCPFailoverRelationship", qfcKind::itemGet, t_dhcpServer, "dhcp",
        "dhcpServerRef:ObjRef!,dhcpFailoverRelationshipName:string!",
        "dhcpFailoverRelationship:DHCPFailoverRelationship", "dhcpFailover",
        "Gets one failover relationship.");
  b.add("AddDHCPFailoverRelationship", qfcKind::itemAdd, t_dhcpServer, "dhcp",
        "dhcpServerRef:ObjRef!,dhcpFailoverRelationship:DHCPFailoverRelationship!", "",
        "dhcpFailover", "Adds a failover relationship.");
  b.add("RemoveDHCPFailoverRelationships", qfcKind::itemRemove, t_dhcpServer, "dhcp",
        "dhcpServerRef:ObjRef!,dhcpFailoverRelationshipName:string!", "", "dhcpFailover",
        "Removes a failover relationship.");
  // The lease is named by a string, and its scope is passed as the required reference.
  b.add("ReleaseDHCPLease", qfcKind::releaseLease, t_lease, "dhcp",
        "dhcpScopeRef:ObjRef!,lease:string!", "", nullptr, "Releases the lease of an address.");
  b.add("GetNextFreeReservationAddress", qfcKind::nextFreeReservationAddress, t_scope, "dhcp",
        "objRef:ObjRef!", "address:IPAddress", nullptr,
        "Finds the first address of a scope that is neither leased, reserved nor excluded.");

  // DNS.
  b.add("GetDNSServerOptions", qfcKind::itemsGet, t_dnsServer, "dns", "dnsServerRef:ObjRef!",
        "options:Property[]", "dnsServerOption", "Gets the options of a DNS server.");
  b.add("SetDNSServerOptions", qfcKind::itemsSet, t_dnsServer, "dns",
        "dnsServerRef:ObjRef!,options:Property[]!", "", "dnsServerOption",
        "Replaces the options of a DNS server.");
  b.add("GetDNSZoneOptions", qfcKind::itemsGet, t_dnsZone, "dns", "dnsZoneRef:ObjRef!",
        "options:Property[]", "dnsZoneOption", "Gets the options of a DNS zone.");
  b.add("SetDNSZoneOptions", qfcKind::itemsSet, t_dnsZone, "dns",
        "dnsZoneRef:ObjRef!,options:Property[]!", "", "dnsZoneOption",
        "Replaces the options of a DNS zone.");
  b.add("GetDNSScopes", qfcKind::itemsGet, 0, "dns", "ref:ObjRef!", "dnsScopes:DNSScope[]",
        "dnsScope", "Lists the DNS scopes of a server or zone.");
  b.add("GetADPartitions", qfcKind::itemsGet, t_dnsServer, "dns", "dnsServerRef:ObjRef!",
        "adPartitions:ADPartition[]", "adPartition", "Lists the AD partitions of a DNS server.");
  b.add("GetKeyStorageProviders", qfcKind::itemsGet, t_dnsZone, "dns", "dnsZoneRef:ObjRef!",
        "keyStorageProviders:KeyStorageProvider[]", "keyStorageProvider",
        "Lists the key storage providers for signing a zone.");
  b.add("GetDNSGenerateDirectives", qfcKind::itemsGet, t_dnsZone, "dns", "dnsZoneRef:ObjRef!",
        "dnsGenerateDirectives:DNSGenerateDirective[]", "dnsGenerateDirective",
        "Lists the generate directives of a zone.");
  // Answers with ref:string, the key field of the dnsGenerateDirective category, which
  // GetDNSGenerateDirective then takes as its argument.
  b.add("AddDNSGenerateDirective", qfcKind::itemAdd, t_dnsZone, "dns",
        "dnsZoneRef:ObjRef!,dnsGenerateDirective:DNSGenerateDirective!", "ref:string",
        "dnsGenerateDirective", "Adds a generate directive to a zone.");
  // Declared with type 0 because the directive is found by its string ref rather than by an object
  // reference.
  b.add("GetDNSGenerateDirective", qfcKind::itemGet, 0, "dns", "dnsGenerateDirectiveRef:string!",
        "dnsGenerateDirective:DNSGenerateDirective", "dnsGenerateDirective",
        "Gets one generate directive.");
  b.add("GetRelatedDNSRecords", qfcKind::relatedRecords, t_dnsRecord, "dns", "dnsRecordRef:ObjRef!",
        "dnsRecords:DNSRecord[]", nullptr,
        "Lists the records that point at a record or that it points at.");

  // System, reports, cloud, appliances.
  b.add("GetSystemSettings", qfcKind::itemsGet, 0, "system", "", "settings:Property[]",
        "systemSetting", "Gets the system settings.");
  // System settings take no object reference; both commands declare type 0 and use the
  // systemSetting category.
  b.add("SetSystemSettings", qfcKind::itemsSet, 0, "system", "settings:Property[]!", "",
        "systemSetting", "Changes system settings.");
  b.add("qf_GetApplianceConfiguration", qfcKind::itemsGet, t_appliance, "system",
        "applianceRef:ObjRef!", "configuration:Property[]", "applianceConfiguration",
        "Gets the configuration of an appliance.");
  b.add("qf_SetApplianceConfiguration", qfcKind::itemsSet, t_appliance, "system",
        "ref:ObjRef!,configuration:Property[]!", "", "applianceConfiguration",
        "Replaces the configuration of an appliance.");
  b.add("GetCloudServiceInfo", qfcKind::cloudServiceInfo, t_cloudAccount, "cloud",
        "cloudRef:ObjRef!", "cloudServiceInfo:CloudServiceInfo", nullptr,
        "Summarises a cloud service account.");
  b.add("GetReportSources", qfcKind::reportSources, 0, "reports", "",
        "reportSources:ReportSource[]", nullptr, "Lists the sources reports can be made from.");
  b.add("GetReportSource", qfcKind::reportSource, 0, "reports", "name:string!",
        "reportSource:ReportSource", nullptr, "Describes one report source.");
  // GetReportFile and DownloadLogFile are the two commands whose kinds have a content handler.
  b.add("GetReportFile", qfcKind::reportFile, t_report, "reports", "ref:ObjRef!", "content:string",
        nullptr, "Downloads the file of a report.");
  b.add("DownloadLogFile", qfcKind::logFile, 0, "system",
        "startDate:DateTime,endDate:DateTime,limit:uint", "content:string", nullptr,
        "Downloads the change log as text.");
  // Declared without a session, like web_getPreLoginInfo and the four session operations below.
  b.add("qf_GetSystemInfo", qfcKind::systemInfo, 0, "system", "", "systemInfo:SystemInfo", nullptr,
        "Describes this server.", false);
  b.add("web_getPreLoginInfo", qfcKind::preLoginInfo, 0, "system", "",
        "signInOptions:SignInOptions,preferExternalAuth:boolean,footnote:string", nullptr,
        "What a sign-in page needs before anyone signs in.", false);
  b.add("qf_GetExternalIdentities", qfcKind::itemsGet, t_user, "users", "userRef:ObjRef!",
        "externalIdentities:ExternalIdentity[]", "externalIdentity",
        "Lists the accounts of external sign-in providers that belong to a user.");
  b.add("qf_SetExternalIdentities", qfcKind::itemsSet, t_user, "users",
        "userRef:ObjRef!,externalIdentities:ExternalIdentity[]!", "", "externalIdentity",
        "Replaces the external sign-in accounts of a user.");
  // Requires the message text and answers with a count in sent.
  b.add("qf_SendMessage", qfcKind::sendMessage, 0, "system", "text:string!", "sent:uint", nullptr,
        "Sends a message to every connected client.");

  // The web service's own session operations, declared so that SOAP clients generated from
  // this description can call them.
  b.add("login", qfcKind::gatewaySession, 0, "session",
        "loginName:string,password:string,server:string,replaceControlCharacters:boolean,"
        "singleSignon:boolean,unauthorizedAsForbidden:boolean",
        "session:string,userName:string", nullptr, "Opens a session.", false);
  // logout, session and hello, like login above, map to qfcGatewaySession and need no session; the
  // session text is passed as an ordinary argument.
  b.add("logout", qfcKind::gatewaySession, 0, "session", "session:string", "", nullptr,
        "Closes a session.", false);
  b.add("session", qfcKind::gatewaySession, 0, "session", "session:string", "session:string",
        nullptr, "Tells whether a session is still valid.", false);
  b.add("hello", qfcKind::gatewaySession, 0, "session", "session:string", "", nullptr,
        "Keeps a session alive.", false);
  // Moving the vector out leaves the pooled texts and declarations where they are, so the pointers
  // stored in each command stay valid.
  return std::move(b.commands);
}

} // namespace

// Built on first call and not changed afterwards, so the pointers into it that qfcFindCommand
// hands out stay valid for the rest of the process. The language makes concurrent first calls wait
// for the single initialization.
const std::vector<qfcCommand>& qfcCommands() {
  static const std::vector<qfcCommand> commands = buildCommands();
  return commands;
}

const qfcCommand* qfcFindCommand(std::string_view inName) {
  // The name index is built once from qfcCommands(). emplace keeps the first command for a name
  // whenever qfNoCaseLess orders two names as equal, and a name missing from the table gives
  // nullptr.
  static const std::map<std::string, const qfcCommand*, qfNoCaseLess> byName = [] {
    std::map<std::string, const qfcCommand*, qfNoCaseLess> result;
    for (const qfcCommand& command : qfcCommands())
      result.emplace(command.name, &command);
    return result;
  }();
  auto found = byName.find(inName);
  return found == byName.end() ? nullptr : found->second;
}

// Schemas, structs and categories follow the same pattern: built on first call and then only read.
const std::vector<qfcObjectSchema>& qfcObjectSchemas() {
  static const std::vector<qfcObjectSchema> schemas = buildSchemas();
  return schemas;
}

// Linear search over the schema table; it returns nullptr for a type that has no schema.
const qfcObjectSchema* qfcFindSchema(int inType) {
  for (const qfcObjectSchema& schema : qfcObjectSchemas())
    if (schema.type == inType)
      return &schema;
  return nullptr;
}

// Compares names exactly, so a lookup must match the case of the field name.
const qfcField* qfcFindField(const qfcObjectSchema& inSchema, std::string_view inName) {
  for (const qfcField& field : inSchema.fields)
    if (inName == field.name)
      return &field;
  return nullptr;
}

const std::vector<qfcStructType>& qfcStructTypes() {
  static const std::vector<qfcStructType> structs = buildStructs();
  return structs;
}

// Returns the first struct with exactly this name, or nullptr; qfcArrayItemName relies on this
// lookup to find item names.
const qfcStructType* qfcFindStruct(std::string_view inName) {
  for (const qfcStructType& type : qfcStructTypes())
    if (inName == type.name)
      return &type;
  return nullptr;
}

const std::vector<qfcItemCategory>& qfcItemCategories() {
  static const std::vector<qfcItemCategory> categories = buildCategories();
  return categories;
}

// Exact comparison against the category name, the same text that the item commands carry as their
// extra value.
const qfcItemCategory* qfcFindItemCategory(std::string_view inCategory) {
  for (const qfcItemCategory& category : qfcItemCategories())
    if (inCategory == category.category)
      return &category;
  return nullptr;
}

// A collection named "items" gives "item". A name without a trailing s is returned unchanged, and
// an empty name stays empty.
std::string qfcItemName(int inType) {
  std::string name = collection(inType);
  if (!name.empty() && name.back() == 's')
    name.pop_back();
  return name;
}

// Splits at commas and then at the first colon; for example, "dnsRecords:DNSRecord[]!" gives name
// dnsRecords, type DNSRecord, required and array. An empty text gives an empty vector.
std::vector<qfcDecl> qfcParseDecls(std::string_view inText) {
  std::vector<qfcDecl> result;
  while (!inText.empty()) {
    const size_t comma = inText.find(',');
    std::string_view entry = inText.substr(0, comma);
    // Without another comma the rest of the text is consumed, so a trailing comma just ends the
    // loop. Two commas in a row, however, give an empty entry, which throws.
    inText = comma == std::string_view::npos ? std::string_view() : inText.substr(comma + 1);
    const size_t colon = entry.find(':');
    // Rejects an entry with no colon, an empty name or an empty type, such as "id", ":string" or
    // "id:".
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == entry.size())
      throw std::invalid_argument("bad declaration: " + std::string(entry));
    qfcDecl decl;
    decl.name = std::string(entry.substr(0, colon));
    std::string_view type = entry.substr(colon + 1);
    // type is not empty here because of the check above. The ! is stripped before the [], which is
    // why "X[]!" parses as a required array of X.
    if (type.back() == '!') {
      decl.required = true;
      type.remove_suffix(1);
    }
    // Requiring more than two characters means a bare "[]" stays the type and is not read as an
    // array.
    if (type.size() > 2 && type.substr(type.size() - 2) == "[]") {
      decl.array = true;
      type.remove_suffix(2);
    }
    decl.type = std::string(type);
    result.push_back(std::move(decl));
  }
  return result;
}

namespace {

// Object types whose type name is taken by a simple type.
struct SchemaName {
  int type;
  const char* name;
};
// Consulted in both directions, by qfcSchemaTypeName and by qfcObjectTypeOfSchemaName; its single
// entry renames t_ipAddress to IPAMRecord.
constexpr SchemaName kSchemaNames[] = {{t_ipAddress, "IPAMRecord"}};

} // namespace

// The override table is checked first, so t_ipAddress gives IPAMRecord; every other type uses its
// type name from kObjectType.
std::string qfcSchemaTypeName(int inType) {
  for (const SchemaName& entry : kSchemaNames)
    if (entry.type == inType)
      return entry.name;
  return typeName(inType);
}

// The reverse of qfcSchemaTypeName. Overrides are matched first, then any simple type name yields
// nullopt even if an object type shares that name, and only after that is the name resolved as an
// object type name.
std::optional<int> qfcObjectTypeOfSchemaName(std::string_view inName) {
  for (const SchemaName& entry : kSchemaNames)
    if (inName == entry.name)
      return entry.type;
  if (qfcIsSimpleType(inName))
    return std::nullopt;
  return qfObjReference::findTypeOfTypeName(inName);
}

// Exact, case-sensitive match against the ten listed names, which are the value types that the
// schema and declaration tables use without a struct or object schema.
bool qfcIsSimpleType(std::string_view inType) {
  for (const char* name : {"string", "int", "uint", "boolean", "ObjRef", "ObjectType", "IPAddress",
                           "IPOrHostname", "DateTime", "HexStr"})
    if (inType == name)
      return true;
  return false;
}

// Only string, int, uint and boolean map to types under the s prefix; for example, uint becomes
// s:unsignedInt. Every other name gets the tns prefix, including simple types such as ObjRef or
// DateTime and every struct and schema name.
std::string qfcWsdlTypeName(std::string_view inType) {
  if (inType == "string")
    return "s:string";
  if (inType == "int")
    return "s:int";
  if (inType == "uint")
    return "s:unsignedInt";
  if (inType == "boolean")
    return "s:boolean";
  return "tns:" + std::string(inType);
}

// Traced examples: ObjRef gives "ref", uint gives "value", string gives "string", and any other
// simple type, such as DateTime, gives "item".
std::string qfcArrayItemName(std::string_view inType) {
  if (qfcIsSimpleType(inType)) {
    if (inType == "ObjRef")
      return "ref";
    return std::string(inType == "uint" ? "value" : inType == "string" ? "string" : "item");
  }
  // A struct with an empty item name falls back to "item"; for example, RangeStatistics does.
  if (const qfcStructType* type = qfcFindStruct(inType))
    return *type->itemName ? type->itemName : "item";
  // Object schema names, IPAMRecord included through the override table, use the singular
  // collection name; an unknown name falls through to "item".
  if (std::optional<int> objType = qfcObjectTypeOfSchemaName(inType))
    return qfcItemName(*objType);
  return "item";
}
