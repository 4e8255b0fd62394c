// Object types and object references.
//
// The central server classifies its objects (servers, zones, ranges, users ...) by an object
// type number and names them by reference texts of its own form:
//
//   {#4-#12}            type 4 (DNSZone), object id 12
//   {#4-example.com.}   type 4, object name example.com.
//   {-#12}              no type (type 0), object id 12
//
// The REST API shows the same objects as collection paths: dnsZones/12, dnsZones/example.com.
// This file holds the object-type table shared by the REST mapping, the JSON/XML conversion and
// the API description, and the conversions between the two reference forms.
//
// Everything here is read-only after a thread-safe one-time build of the lookup maps, so every
// function may be called from any number of threads.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

// Object type numbers the code names directly; every other type is known by its table row.
enum qfObjType : int {
  obj_unknown = 0,
  obj_range = 6,
  obj_scope = 7,
  obj_ipAddress = 8,
  obj_user = 14,
};

// Columns of kObjectType.
enum qfObjTypeColumn : int {
  col_typeName = 0,   // the central server's type name ("DNSZone")
  col_collection = 1, // the REST collection name ("dnsZones")
  col_displayName = 2 // the name shown to people ("DNS Zone")
};

inline constexpr int kObjectTypeCount = 43;

// The object-type table; the row index is the type number. Row 15 repeats row 0 and takes
// part in no lookup by name.
inline constexpr std::array<std::array<std::string_view, 3>, kObjectTypeCount> kObjectType{{
    {"Unknown", "unknown", "Unknown"},
    {"Suite", "zelmora", "Zelmora"},
    {"DNSServer", "dnsServers", "DNS Server"},
    {"DHCPServer", "dhcpServers", "DHCP Server"},
    {"DNSZone", "dnsZones", "DNS Zone"},
    {"DNSView", "dnsViews", "DNS View"},
    {"Range", "ranges", "IP Range"},
    {"DHCPScope", "dhcpScopes", "DHCP Scope"},
    {"IPAddress", "ipamRecords", "IP Address"},
    {"DHCPReservation", "dhcpReservations", "DHCP Reservation"},
    {"DHCPAddressPool", "dhcpAddressPools", "DHCP Address Pool"},
    {"DHCPGroup", "dhcpGroups", "DHCP Group"},
    {"ADSite", "adSites", "AD Site"},
    {"DNSRecord", "dnsRecords", "DNS Record"},
    {"User", "users", "User"},
    {"Unknown", "unknown", "Unknown"},
    {"Group", "groups", "Group"},
    {"DHCPExclusion", "dhcpExclusions", "DHCP Exclusion"},
    {"DHCPFailoverPeer", "dhcpFailoverPeers", "DHCP Failover Peer"},
    {"DHCPLease", "dhcpLeases", "DHCP Lease"},
    {"Device", "devices", "Device"},
    {"Interface", "interfaces", "Interface"},
    {"Folder", "folders", "Folder"},
    {"Superscope", "superscopes", "Superscope"},
    {"ADSiteLink", "adSiteLinks", "AD Site Link"},
    {"AddressSpace", "addressSpaces", "Address Space"},
    {"ADForest", "adForests", "AD Forest"},
    {"Appliance", "appliances", "Appliance"},
    {"ChangeRequest", "changeRequests", "Change Request"},
    {"CloudServiceAccount", "cloudServiceAccounts", "Cloud Service Account"},
    {"CloudNetwork", "cloudNetworks", "Cloud Network"},
    {"Role", "roles", "Role"},
    {"XDNSGroup", "xdnsGroups", "xDNS Zone Group"},
    {"ReportDefinition", "reportDefinitions", "Report Definition"},
    {"Report", "reports", "Report"},
    {"CloudService", "cloudServices", "Cloud Service"},
    {"CloudAccountSubscription", "cloudAccountSubscriptions", "Cloud Account Subscription"},
    {"ServerGroup", "serverGroups", "Server Group"},
    {"Policy", "policies", "Policy"},
    {"Agent", "agents", "Agent"},
    {"Service", "services", "Service"},
    {"XDNSProfile", "xdnsProfiles", "xDNS profile"},
    {"ClientClass", "clientClasses", "Client Class"},
}};

namespace qfObjReference {

// Lookups by name compare without regard to ASCII case. The find forms return nothing for an
// unknown name; the other forms throw qf::ex::InvalidArgument (293) for it.
std::optional<int> findTypeOfCollection(std::string_view inCollection);
std::optional<int> findTypeOfTypeName(std::string_view inTypeName);
int typeOfCollection(std::string_view inCollection);
int typeOfTypeName(std::string_view inTypeName);
// The type name of the row found by the collection name ("ipamRecords" -> "IPAddress").
std::string_view typeNameOfCollection(std::string_view inCollection);
// The collection name of the row found by the type name ("Range" -> "ranges").
std::string_view collectionOfTypeName(std::string_view inTypeName);

// The display name of a type; with inPlural "es" is appended for type 8 and "s" for every
// other type except 1. Types 0 and 15, negative numbers and numbers of 43 and above give
// "Unknown".
std::string displayName(int inType, bool inPlural);

// The central server's form of a reference given in REST form ("dnsZones/12" -> {#4-#12},
// "12" -> {-#12}, "~12" -> {-12}, "10.0.0.0/24" -> {-10.0.0.0/24}). An empty text stays
// empty and a text already in internal form (starting with "{") is returned unchanged.
// Throws qf::ex::InvalidArgument (293) for a text that is not a reference, such as one with
// stray tokens after the value ("a b", "dnsZones/~~x") or an unterminated double quote.
std::string internalForm(std::string_view inText);

// The REST form of a reference in internal form ({#4-#12} -> "dnsZones/12"). Only a typed
// reference to one word converts; every other text is returned unchanged ({-#12},
// {#4-my-zone}). A name that consists of digits is written with a leading "~" so that it is
// not read back as an id ({#4-12} -> "dnsZones/~12"); a name that could not be read back as
// the same reference (one holding "~" or "{") stays in internal form. Never throws.
std::string restForm(std::string_view inText);

// The reference the route table builds for a path value inValue of type inType: "{", "#" and
// the type unless it is 0, "-", then "#" + the value when it is all digits, the value without
// its first character when it begins with "~", the value itself otherwise, and "}".
// (4, "12") -> {#4-#12}; (6, "10.0.0.0/24") -> {#6-10.0.0.0/24}; (0, "12") -> {-#12}.
std::string pathValueReference(int inType, std::string_view inValue);

} // namespace qfObjReference
