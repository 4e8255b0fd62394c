/*
 * Maps REST request paths to gateway command names and arguments. kDeclarations gives each route
 * pattern with its command for GET, PUT, POST and DELETE. ensureBuilt turns the table once into a
 * tree of Node objects, one per segment, where all placeholders at a level share one child.
 * resolve splits the request path, and Matcher walks the tree recursively, trying a literal child
 * before the placeholder and backtracking when a branch ends without a command for the method. As
 * the recursion unwinds, Matcher turns each placeholder's value into a named argument. resolve
 * then adds per-command extras such as objType or defaults.
 */
#include "qfws/styles/restCommands.h"

#include <atomic>
#include <optional>
#include <string>
#include <utility>

#include "lattix/core/qfInfoLog.h"
#include "lattix/core/qfMemMutex.h"
#include "lattix/core/qfNoDestructor.h"
#include "lattix/core/qfText.h"
#include "lattix/datastruct/qfObjReference.h"
#include "lattix/util/qfIPv6.h"

namespace restCommands {

// The declarations, grouped by collection: the collection, its item, the generic access,
// history and property-definition routes, then the collection's own further routes.
const std::array<Declaration, kDeclarationCount> kDeclarations{{
    {"addressSpaces", "GetAddressSpaces", nullptr, "AddAddressSpace", nullptr},
    {"addressSpaces/{addressSpaceRef}", "GetAddressSpace", "SetProperties(ref)", nullptr,
     "RemoveObject(ref)"},
    {"addressSpaces/{ref}/access", "GetObjectAccess", "SetObjectAccess(objRefs:ref)", nullptr,
     nullptr},
    {"addressSpaces/{objRef}/history", "GetHistory", nullptr, nullptr, nullptr},
    {"addressSpaces/{}/propertyDefinitions", "GetPropertyDefinitions", nullptr,
     "AddPropertyDefinition", nullptr},
    {"addressSpaces/{}/propertyDefinitions/{~property}", "GetPropertyDefinition",
     "ModifyPropertyDefinition", nullptr, "RemovePropertyDefinition"},
    {"adForests", "GetADForests", nullptr, "AddADForest", nullptr},
    {"adForests/{adForestRef}", "GetADForest", "SetProperties(ref)", nullptr, "RemoveObject(ref)"},
    {"adForests/{ref}/access", "GetObjectAccess", "SetObjectAccess(objRefs:ref)", nullptr, nullptr},
    {"adForests/{objRef}/history", "GetHistory", nullptr, nullptr, nullptr},
    {"adForests/{}/propertyDefinitions", "GetPropertyDefinitions", nullptr, "AddPropertyDefinition",
     nullptr},
    {"adForests/{}/propertyDefinitions/{~property}", "GetPropertyDefinition",
     "ModifyPropertyDefinition", nullptr, "RemovePropertyDefinition"},
    {"adSiteLinks", "GetADSiteLinks", nullptr, "AddADSiteLink", nullptr},
    {"adSiteLinks/{adSiteLinkRef}", "GetADSiteLink", "SetProperties(ref)", nullptr,
     "RemoveObject(ref)"},
    {"adSiteLinks/{ref}/access", "GetObjectAccess", "SetObjectAccess(objRefs:ref)", nullptr,
     nullptr},
    {"adSiteLinks/{objRef}/history", "GetHistory", nullptr, nullptr, nullptr},
    {"adSiteLinks/{}/propertyDefinitions", "GetPropertyDefinitions", nullptr,
     "AddPropertyDefinition", nullptr},
    {"adSiteLinks/{}/propertyDefinitions/{~property}", "GetPropertyDefinition",
     "ModifyPropertyDefinition", nullptr, "RemovePropertyDefinition"},
    {"adSites", "GetADSites", nullptr, "AddADSite", nullptr},
    {"adSites/{adSiteRef}", "GetADSite", "SetProperties(ref)", nullptr, "RemoveObject(ref)"},
    {"adSites/{ref}/access", "GetObjectAccess", "SetObjectAccess(objRefs:ref)", nullptr, nullptr},
    {"adSites/{objRef}/history", "GetHistory", nullptr, nullptr, nullptr},
    {"adSites/{}/propertyDefinitions", "GetPropertyDefinitions", nullptr, "AddPropertyDefinition",
     nullptr},
    {"adSites/{}/propertyDefinitions/{~property}", "GetPropertyDefinition",
     "ModifyPropertyDefinition", nullptr, "RemovePropertyDefinition"},
    {"adSites/{adSiteRef}/ranges", "GetRanges", nullptr, "PlaceInADSite", "RemoveFromADSite"},
    {"appliances", "qf_GetAppliances", nullptr, "qf_AddAppliance", nullptr},
    {"appliances/{applianceRef}", "qf_GetAppliance", "SetProperties(ref)", nullptr,
     "RemoveObject(ref)"},
    {"appliances/{ref}/access", "GetObjectAccess", "SetObjectAccess(objRefs:ref)", nullptr,
     nullptr},
    {"appliances/{objRef}/history", "GetHistory", nullptr, nullptr, nullptr},
    {"appliances/{}/propertyDefinitions", "GetPropertyDefinitions", nullptr,
     "AddPropertyDefinition", nullptr},
    {"appliances/{}/propertyDefinitions/{~property}", "GetPropertyDefinition",
     "ModifyPropertyDefinition", nullptr, "RemovePropertyDefinition"},
    {"appliances/{applianceRef}/configuration", "qf_GetApplianceConfiguration",
     "qf_SetApplianceConfiguration(ref)", nullptr, nullptr},
    {"changeRequests", "GetChangeRequests", nullptr, "AddChangeRequest", nullptr},
    {"changeRequests/{changeRequestRef}", "GetChangeRequest", "SetProperties(ref)", nullptr,
     "RemoveObject(ref)"},
    {"changeRequests/{ref}/access", "GetObjectAccess", "SetObjectAccess(objRefs:ref)", nullptr,
     nullptr},
    {"changeRequests/{objRef}/history", "GetHistory", nullptr, nullptr, nullptr},
    {"changeRequests/{}/propertyDefinitions", "GetPropertyDefinitions", nullptr,
     "AddPropertyDefinition", nullptr},
    {"changeRequests/{}/propertyDefinitions/{~property}", "GetPropertyDefinition",
     "ModifyPropertyDefinition", nullptr, "RemovePropertyDefinition"},
    {"cloudNetworks", "GetCloudNetworks", nullptr, "AddCloudNetwork", nullptr},
    {"cloudNetworks/{cloudNetworkRef}", "GetCloudNetwork", "SetProperties(ref)", nullptr,
     "RemoveObject(ref)"},
    {"cloudNetworks/{ref}/access", "GetObjectAccess", "SetObjectAccess(objRefs:ref)", nullptr,
     nullptr},
    {"cloudNetworks/{objRef}/history", "GetHistory", nullptr, nullptr, nullptr},
    {"cloudNetworks/{}/propertyDefinitions", "GetPropertyDefinitions", nullptr,
     "AddPropertyDefinition", nullptr},
    {"cloudNetworks/{}/propertyDefinitions/{~property}", "GetPropertyDefinition",
     "ModifyPropertyDefinition", nullptr, "RemovePropertyDefinition"},
    {"cloudNetworks/{cloudNetworkRef}/ranges", "GetRanges", nullptr, "PlaceInCloudNetwork",
     nullptr},
    {"cloudNetworks/{cloudNetworkRef}/ranges/{rangeRef}", nullptr, nullptr, nullptr,
     "RemoveFromCloudNetwork(,rangeRefs:ref)"},
    {"cloudServiceAccounts", "GetCloudServiceAccounts", nullptr, "AddCloudServiceAccount", nullptr},
    {"cloudServiceAccounts/{cloudRef}", "GetCloudServiceAccount", "SetProperties(ref)", nullptr,
     "RemoveObject(ref)"},
    {"cloudServiceAccounts/{ref}/access", "GetObjectAccess", "SetObjectAccess(objRefs:ref)",
     nullptr, nullptr},
    {"cloudServiceAccounts/{objRef}/history", "GetHistory", nullptr, nullptr, nullptr},
    {"cloudServiceAccounts/{}/propertyDefinitions", "GetPropertyDefinitions", nullptr,
     "AddPropertyDefinition", nullptr},
    {"cloudServiceAccounts/{}/propertyDefinitions/{~property}", "GetPropertyDefinition",
     "ModifyPropertyDefinition", nullptr, "RemovePropertyDefinition"},
    {"cloudServiceAccounts/{cloudRef}/information", "GetCloudServiceInfo", nullptr, nullptr,
     nullptr},
    {"devices", "GetDevices", nullptr, "AddDevice", nullptr},
    {"devices/{deviceRef}", "GetDevice", "SetProperties(ref)", nullptr, "RemoveObject(ref)"},
    {"devices/{ref}/access", "GetObjectAccess", "SetObjectAccess(objRefs:ref)", nullptr, nullptr},
    {"devices/{objRef}/history", "GetHistory", nullptr, nullptr, nullptr},
    {"devices/{}/propertyDefinitions", "GetPropertyDefinitions", nullptr, "AddPropertyDefinition",
     nullptr},
    {"devices/{}/propertyDefinitions/{~property}", "GetPropertyDefinition",
     "ModifyPropertyDefinition", nullptr, "RemovePropertyDefinition"},
    {"dhcpAddressPools", nullptr, nullptr, nullptr, nullptr},
    {"dhcpAddressPools/{dhcpAddressPoolRef}", "GetDHCPAddressPool", "SetProperties(ref)", nullptr,
     "RemoveObject(ref)"},
    {"dhcpAddressPools/{ref}/access", "GetObjectAccess", "SetObjectAccess(objRefs:ref)", nullptr,
     nullptr},
    {"dhcpAddressPools/{objRef}/history", "GetHistory", nullptr, nullptr, nullptr},
    {"dhcpAddressPools/{}/propertyDefinitions", "GetPropertyDefinitions", nullptr,
     "AddPropertyDefinition", nullptr},
    {"dhcpAddressPools/{}/propertyDefinitions/{~property}", "GetPropertyDefinition",
     "ModifyPropertyDefinition", nullptr, "RemovePropertyDefinition"},
    {"dhcpAddressPools/{ref}/options", "GetDHCPOptions", "SetDHCPOptions", nullptr, nullptr},
    {"dhcpAddressPools/{ref}/inheritedOptions", "GetInheritedDHCPOptions", nullptr, nullptr,
     nullptr},
    {"dhcpAddressPools/{dhcpServerRef}/optionDefinitions", "GetDHCPOptionDefinitions(ref)",
     "ModifyDHCPOptionDefinition", "AddDHCPOptionDefinition", "RemoveDHCPOptionDefinition"},
    {"dhcpAddressPools/{dhcpAddressPoolRef}/permitList", "GetDHCPAddressPoolPermitList",
     "SetDHCPAddressPoolPermitList", nullptr, nullptr},
    {"dhcpExclusions", nullptr, nullptr, nullptr, nullptr},
    {"dhcpExclusions/{dhcpExclusionRef}", "GetDHCPExclusion", "SetProperties(ref)", nullptr,
     "RemoveObject(ref)"},
    {"dhcpExclusions/{ref}/access", "GetObjectAccess", "SetObjectAccess(objRefs:ref)", nullptr,
     nullptr},
    {"dhcpExclusions/{objRef}/history", "GetHistory", nullptr, nullptr, nullptr},
    {"dhcpExclusions/{}/propertyDefinitions", "GetPropertyDefinitions", nullptr,
     "AddPropertyDefinition", nullptr},
    {"dhcpExclusions/{}/propertyDefinitions/{~property}", "GetPropertyDefinition",
     "ModifyPropertyDefinition", nullptr, "RemovePropertyDefinition"},
    {"dhcpGroups", nullptr, nullptr, nullptr, nullptr},
    {"dhcpGroups/{dhcpGroupRef}", "GetDHCPGroup", "SetProperties(ref)", nullptr,
     "RemoveObject(ref)"},
    {"dhcpGroups/{ref}/access", "GetObjectAccess", "SetObjectAccess(objRefs:ref)", nullptr,
     nullptr},
    {"dhcpGroups/{objRef}/history", "GetHistory", nullptr, nullptr, nullptr},
    {"dhcpGroups/{}/propertyDefinitions", "GetPropertyDefinitions", nullptr,
     "AddPropertyDefinition", nullptr},
    {"dhcpGroups/{}/propertyDefinitions/{~property}", "GetPropertyDefinition",
     "ModifyPropertyDefinition", nullptr, "RemovePropertyDefinition"},
    {"dhcpGroups/{ref}/options", "GetDHCPOptions", "SetDHCPOptions", nullptr, nullptr},
    {"dhcpGroups/{ref}/inheritedOptions", "GetInheritedDHCPOptions", nullptr, nullptr, nullptr},
    {"dhcpGroups/{dhcpServerRef}/optionDefinitions", "GetDHCPOptionDefinitions(ref)",
     "ModifyDHCPOptionDefinition", "AddDHCPOptionDefinition", "RemoveDHCPOptionDefinition"},
    {"dhcpGroups/{ownerRef}/dhcpReservations", "GetDHCPReservations", nullptr,
     "AddDHCPReservation(dhcpReservation:ownerRef)", nullptr},
    {"dhcpReservations", nullptr, nullptr, nullptr, nullptr},
    {"dhcpReservations/{dhcpReservationRef}", "GetDHCPReservation", "SetProperties(ref)", nullptr,
     "RemoveObject(ref)"},
    {"dhcpReservations/{ref}/access", "GetObjectAccess", "SetObjectAccess(objRefs:ref)", nullptr,
     nullptr},
    {"dhcpReservations/{objRef}/history", "GetHistory", nullptr, nullptr, nullptr},
    {"dhcpReservations/{}/propertyDefinitions", "GetPropertyDefinitions", nullptr,
     "AddPropertyDefinition", nullptr},
    {"dhcpReservations/{}/propertyDefinitions/{~property}", "GetPropertyDefinition",
     "ModifyPropertyDefinition", nullptr, "RemovePropertyDefinition"},
    {"dhcpReservations/{ref}/options", "GetDHCPOptions", "SetDHCPOptions", nullptr, nullptr},
    {"dhcpReservations/{ref}/inheritedOptions", "GetInheritedDHCPOptions", nullptr, nullptr,
     nullptr},
    {"dhcpReservations/{dhcpServerRef}/optionDefinitions", "GetDHCPOptionDefinitions(ref)",
     "ModifyDHCPOptionDefinition", "AddDHCPOptionDefinition", "RemoveDHCPOptionDefinition"},
    {"dhcpScopes", "GetDHCPScopes", nullptr, "AddDHCPScope", nullptr},
    {"dhcpScopes/{dhcpScopeRef}", "GetDHCPScope", "SetProperties(ref)", nullptr,
     "RemoveObject(ref)"},
    {"dhcpScopes/{ref}/access", "GetObjectAccess", "SetObjectAccess(objRefs:ref)", nullptr,
     nullptr},
    {"dhcpScopes/{objRef}/history", "GetHistory", nullptr, nullptr, nullptr},
    {"dhcpScopes/{}/propertyDefinitions", "GetPropertyDefinitions", nullptr,
     "AddPropertyDefinition", nullptr},
    {"dhcpScopes/{}/propertyDefinitions/{~property}", "GetPropertyDefinition",
     "ModifyPropertyDefinition", nullptr, "RemovePropertyDefinition"},
    {"dhcpScopes/{ref}/folders", "GetFolderForObject", nullptr, nullptr,
     "RemoveFromFolder(objRefs:ref)"},
    {"dhcpScopes/{ref}/folders/{folderRef}", nullptr, "PlaceInFolder(objRefs:ref,folderRef)",
     nullptr, "RemoveFromFolder(objRefs:ref,folderRef)"},
    {"dhcpScopes/{ownerRef}/policies", "GetDHCPPolicies", nullptr, "AddDHCPPolicy", nullptr},
    {"dhcpScopes/{ownerRef}/policies/{~dhcpPolicyName}", nullptr, "ModifyDHCPPolicy", nullptr,
     "RemoveDHCPPolicy"},
    {"dhcpScopes/{ownerRef}/policyEnforcement", "GetDHCPPolicyEnforcement",
     "SetDHCPPolicyEnforcement", nullptr, nullptr},
    {"dhcpScopes/{ref}/options", "GetDHCPOptions", "SetDHCPOptions", nullptr, nullptr},
    {"dhcpScopes/{ref}/inheritedOptions", "GetInheritedDHCPOptions", nullptr, nullptr, nullptr},
    {"dhcpScopes/{dhcpServerRef}/optionDefinitions", "GetDHCPOptionDefinitions(ref)",
     "ModifyDHCPOptionDefinition", "AddDHCPOptionDefinition", "RemoveDHCPOptionDefinition"},
    {"dhcpScopes/{dhcpScopeRef}/dhcpAddressPools", "GetDHCPAddressPools", nullptr,
     "AddDHCPAddressPool(dhcpAddressPool:dhcpScopeRef)", nullptr},
    {"dhcpScopes/{dhcpScopeRef}/dhcpExclusions", "GetDHCPExclusions", nullptr,
     "AddDHCPExclusion(dhcpExclusion:dhcpScopeRef)", nullptr},
    {"dhcpScopes/{ownerRef}/dhcpGroups", "GetDHCPGroups", nullptr,
     "AddDHCPGroup(dhcpGroup:ownerRef)", nullptr},
    {"dhcpScopes/{ownerRef}/dhcpReservations", "GetDHCPReservations", nullptr,
     "AddDHCPReservation(dhcpReservation:ownerRef)", nullptr},
    {"dhcpScopes/{dhcpScopeRef}/leases", "GetDHCPLeases", nullptr,
     "AddDHCPLease(dhcpLease:dhcpScopeRef)", nullptr},
    {"dhcpScopes/{dhcpScopeRef}/leases/{~lease}", nullptr, nullptr, nullptr, "ReleaseDHCPLease"},
    {"dhcpScopes/{objRef}/nextFreeReservationAddress", "GetNextFreeReservationAddress", nullptr,
     nullptr, nullptr},
    {"dhcpServers", "GetDHCPServers", nullptr, "AddDHCPServer", nullptr},
    {"dhcpServers/{dhcpServerRef}", "GetDHCPServer", "SetProperties(ref)", nullptr,
     "RemoveObject(ref)"},
    {"dhcpServers/{ref}/access", "GetObjectAccess", "SetObjectAccess(objRefs:ref)", nullptr,
     nullptr},
    {"dhcpServers/{objRef}/history", "GetHistory", nullptr, nullptr, nullptr},
    {"dhcpServers/{}/propertyDefinitions", "GetPropertyDefinitions", nullptr,
     "AddPropertyDefinition", nullptr},
    {"dhcpServers/{}/propertyDefinitions/{~property}", "GetPropertyDefinition",
     "ModifyPropertyDefinition", nullptr, "RemovePropertyDefinition"},
    {"dhcpServers/{ownerRef}/policies", "GetDHCPPolicies", nullptr, "AddDHCPPolicy", nullptr},
    {"dhcpServers/{ownerRef}/policies/{~dhcpPolicyName}", nullptr, "ModifyDHCPPolicy", nullptr,
     "RemoveDHCPPolicy"},
    {"dhcpServers/{ownerRef}/policyEnforcement", "GetDHCPPolicyEnforcement",
     "SetDHCPPolicyEnforcement", nullptr, nullptr},
    {"dhcpServers/{ref}/options", "GetDHCPOptions", "SetDHCPOptions", nullptr, nullptr},
    {"dhcpServers/{ref}/inheritedOptions", "GetInheritedDHCPOptions", nullptr, nullptr, nullptr},
    {"dhcpServers/{dhcpServerRef}/optionDefinitions", "GetDHCPOptionDefinitions(ref)",
     "ModifyDHCPOptionDefinition", "AddDHCPOptionDefinition", "RemoveDHCPOptionDefinition"},
    {"dhcpServers/{ownerRef}/dhcpGroups", "GetDHCPGroups", nullptr,
     "AddDHCPGroup(dhcpGroup:ownerRef)", nullptr},
    {"dhcpServers/{ownerRef}/dhcpReservations", "GetDHCPReservations", nullptr,
     "AddDHCPReservation(dhcpReservation:ownerRef)", nullptr},
    {"dhcpServers/{dhcpServerRef}/classNames", "GetDHCPClassNames", nullptr, nullptr, nullptr},
    {"dhcpServers/{dhcpServerRef}/subclasses/{~dhcpClassName}", "GetDHCPSubclasses",
     "SetDHCPSubclasses", nullptr, nullptr},
    {"dhcpServers/{dhcpServerRef}/vendorAndUserClasses", "GetDHCPVendorAndUserClasses", nullptr,
     nullptr, nullptr},
    {"dhcpServers/{dhcpServerRef}/failoverRelationships", "GetDHCPFailoverRelationships", nullptr,
     "AddDHCPFailoverRelationship", nullptr},
    {"dhcpServers/{dhcpServerRef}/failoverRelationships/{~dhcpFailoverRelationshipName}",
     "GetDHCPFailoverRelationship", nullptr, nullptr, "RemoveDHCPFailoverRelationships"},
    {"dnsRecords", nullptr, nullptr, "AddDNSRecords", nullptr},
    {"dnsRecords/{dnsRecordRef}", "GetDNSRecord", "SetProperties(ref)", nullptr,
     "RemoveObject(ref)"},
    {"dnsRecords/{ref}/access", "GetObjectAccess", "SetObjectAccess(objRefs:ref)", nullptr,
     nullptr},
    {"dnsRecords/{objRef}/history", "GetHistory", nullptr, nullptr, nullptr},
    {"dnsRecords/{}/propertyDefinitions", "GetPropertyDefinitions", nullptr,
     "AddPropertyDefinition", nullptr},
    {"dnsRecords/{}/propertyDefinitions/{~property}", "GetPropertyDefinition",
     "ModifyPropertyDefinition", nullptr, "RemovePropertyDefinition"},
    {"dnsRecords/{dnsRecordRef}/relatedDnsRecords", "GetRelatedDNSRecords", nullptr, nullptr,
     "RemoveObject(ref)"},
    {"dnsServers", "GetDNSServers", nullptr, "AddDNSServer", nullptr},
    {"dnsServers/{dnsServerRef}", "GetDNSServer", "SetProperties(ref)", nullptr,
     "RemoveObject(ref)"},
    {"dnsServers/{ref}/access", "GetObjectAccess", "SetObjectAccess(objRefs:ref)", nullptr,
     nullptr},
    {"dnsServers/{objRef}/history", "GetHistory", nullptr, nullptr, nullptr},
    {"dnsServers/{}/propertyDefinitions", "GetPropertyDefinitions", nullptr,
     "AddPropertyDefinition", nullptr},
    {"dnsServers/{}/propertyDefinitions/{~property}", "GetPropertyDefinition",
     "ModifyPropertyDefinition", nullptr, "RemovePropertyDefinition"},
    {"dnsServers/{dnsServerRef}/dnsZones", "GetDNSZones", nullptr, nullptr, nullptr},
    {"dnsServers/{dnsServerRef}/dnsViews", "GetDNSViews", nullptr, nullptr, nullptr},
    {"dnsServers/{ref}/Scopes", "GetDNSScopes", nullptr, nullptr, nullptr},
    {"dnsServers/{dnsServerRef}/options", "GetDNSServerOptions", "SetDNSServerOptions", nullptr,
     nullptr},
    {"dnsServers/{dnsServerRef}/adPartitions", "GetADPartitions", nullptr, nullptr, nullptr},
    {"dnsViews", "GetDNSViews", nullptr, nullptr, nullptr},
    {"dnsViews/{dnsViewRef}", "GetDNSView", nullptr, nullptr, nullptr},
    {"dnsViews/{dnsViewRef}/dnsZones", "GetDNSZones", nullptr, nullptr, nullptr},
    {"dnsZones", "GetDNSZones", nullptr, "AddDNSZone", nullptr},
    {"dnsZones/{dnsZoneRef}", "GetDNSZone", "SetProperties(ref)", nullptr, "RemoveObject(ref)"},
    {"dnsZones/{ref}/access", "GetObjectAccess", "SetObjectAccess(objRefs:ref)", nullptr, nullptr},
    {"dnsZones/{objRef}/history", "GetHistory", nullptr, nullptr, nullptr},
    {"dnsZones/{}/propertyDefinitions", "GetPropertyDefinitions", nullptr, "AddPropertyDefinition",
     nullptr},
    {"dnsZones/{}/propertyDefinitions/{~property}", "GetPropertyDefinition",
     "ModifyPropertyDefinition", nullptr, "RemovePropertyDefinition"},
    {"dnsZones/{ref}/folders", "GetFolderForObject", nullptr, nullptr,
     "RemoveFromFolder(objRefs:ref)"},
    {"dnsZones/{ref}/folders/{folderRef}", nullptr, "PlaceInFolder(objRefs:ref,folderRef)", nullptr,
     "RemoveFromFolder(objRefs:ref,folderRef)"},
    {"dnsZones/{dnsZoneRef}/options", "GetDNSZoneOptions", "SetDNSZoneOptions", nullptr, nullptr},
    {"dnsZones/{dnsZoneRef}/dnsRecords", "GetDNSRecords", nullptr,
     "AddDNSRecord(dnsRecord:dnsZoneRef)", nullptr},
    {"dnsZones/{dnsZoneRef}/generateDirectives", "GetDNSGenerateDirectives", nullptr,
     "AddDNSGenerateDirective", nullptr},
    {"dnsZones/{ref}/scopes", "GetDNSScopes", nullptr, nullptr, nullptr},
    {"dnsZones/{dnsZoneRef}/keyStorageProviders", "GetKeyStorageProviders", nullptr, nullptr,
     nullptr},
    {"dnsZones/generateDirectives/{~dnsGenerateDirectiveRef}", "GetDNSGenerateDirective", nullptr,
     nullptr, "RemoveObject(ref)"},
    {"folders", "GetFolders", nullptr, "AddFolder", nullptr},
    {"folders/{folderRef}", "GetFolder", "SetProperties(ref)", nullptr, "RemoveObject(ref)"},
    {"folders/{ref}/access", "GetObjectAccess", "SetObjectAccess(objRefs:ref)", nullptr, nullptr},
    {"folders/{objRef}/history", "GetHistory", nullptr, nullptr, nullptr},
    {"folders/{}/propertyDefinitions", "GetPropertyDefinitions", nullptr, "AddPropertyDefinition",
     nullptr},
    {"folders/{}/propertyDefinitions/{~property}", "GetPropertyDefinition",
     "ModifyPropertyDefinition", nullptr, "RemovePropertyDefinition"},
    {"folders/{ref}/folders", "GetFolderForObject", nullptr, nullptr,
     "RemoveFromFolder(objRefs:ref)"},
    {"folders/{ref}/folders/{folderRef}", nullptr, "PlaceInFolder(objRefs:ref,folderRef)", nullptr,
     "RemoveFromFolder(objRefs:ref,folderRef)"},
    {"folders/{folderRef}/objects", "GetObjectsInFolder", nullptr, nullptr, nullptr},
    {"groups", "GetGroups", nullptr, "AddGroup", nullptr},
    {"groups/{groupRef}", "GetGroup", "SetProperties(ref)", nullptr, "RemoveObject(ref)"},
    {"groups/{ref}/access", "GetObjectAccess", "SetObjectAccess(objRefs:ref)", nullptr, nullptr},
    {"groups/{objRef}/history", "GetHistory", nullptr, nullptr, nullptr},
    {"groups/{}/propertyDefinitions", "GetPropertyDefinitions", nullptr, "AddPropertyDefinition",
     nullptr},
    {"groups/{}/propertyDefinitions/{~property}", "GetPropertyDefinition",
     "ModifyPropertyDefinition", nullptr, "RemovePropertyDefinition"},
    {"groups/{groupRef}/roles", "GetRoles", nullptr, nullptr, nullptr},
    {"groups/{groupRef}/roles/{roleRef}", nullptr, "AddRoleToGroup", nullptr,
     "RemoveRoleFromGroup"},
    {"groups/{groupRef}/users", "GetUsers", nullptr, nullptr, nullptr},
    {"groups/{groupRef}/users/{userRef}", nullptr, "AddUserToGroup", nullptr,
     "RemoveUserFromGroup"},
    {"interfaces", "GetInterfaces", nullptr, "AddInterface", nullptr},
    {"interfaces/{interfaceRef}", "GetInterface", "SetProperties(ref)", nullptr,
     "RemoveObject(ref)"},
    {"interfaces/{ref}/access", "GetObjectAccess", "SetObjectAccess(objRefs:ref)", nullptr,
     nullptr},
    {"interfaces/{objRef}/history", "GetHistory", nullptr, nullptr, nullptr},
    {"interfaces/{}/propertyDefinitions", "GetPropertyDefinitions", nullptr,
     "AddPropertyDefinition", nullptr},
    {"interfaces/{}/propertyDefinitions/{~property}", "GetPropertyDefinition",
     "ModifyPropertyDefinition", nullptr, "RemovePropertyDefinition"},
    {"ipamRecords/{addrRef}", "GetIPAMRecord", "SetProperties(ref)", nullptr, "RemoveObject(ref)"},
    {"ipamRecords/{ref}/access", "GetObjectAccess", "SetObjectAccess(objRefs:ref)", nullptr,
     nullptr},
    {"ipamRecords/{objRef}/history", "GetHistory", nullptr, nullptr, nullptr},
    {"ipamRecords/{}/propertyDefinitions", "GetPropertyDefinitions", nullptr,
     "AddPropertyDefinition", nullptr},
    {"ipamRecords/{}/propertyDefinitions/{~property}", "GetPropertyDefinition",
     "ModifyPropertyDefinition", nullptr, "RemovePropertyDefinition"},
    {"ipamRecords/{addrRef}/ping", nullptr, nullptr, "Ping", nullptr},
    {"ipamRecords/{addrRef}/range", "GetRangeByIPAddress", nullptr, nullptr, nullptr},
    {"zelmora", "qf_GetSystemInfo", nullptr, nullptr, nullptr},
    {"zelmora/systemSettings", "GetSystemSettings", nullptr, "SetSystemSettings", nullptr},
    {"ranges", "GetRanges", nullptr, "AddRange", nullptr},
    {"ranges/{rangeRef}", "GetRange", "SetProperties(ref)", nullptr, "RemoveObject(ref)"},
    {"ranges/{ref}/access", "GetObjectAccess", "SetObjectAccess(objRefs:ref)", nullptr, nullptr},
    {"ranges/{objRef}/history", "GetHistory", nullptr, nullptr, nullptr},
    {"ranges/{}/propertyDefinitions", "GetPropertyDefinitions", nullptr, "AddPropertyDefinition",
     nullptr},
    {"ranges/{}/propertyDefinitions/{~property}", "GetPropertyDefinition",
     "ModifyPropertyDefinition", nullptr, "RemovePropertyDefinition"},
    {"ranges/{ref}/folders", "GetFolderForObject", nullptr, nullptr,
     "RemoveFromFolder(objRefs:ref)"},
    {"ranges/{ref}/folders/{folderRef}", nullptr, "PlaceInFolder(objRefs:ref,folderRef)", nullptr,
     "RemoveFromFolder(objRefs:ref,folderRef)"},
    {"ranges/{rangeRef}/addressBlocks", "GetAddressBlocks", nullptr, nullptr, nullptr},
    {"ranges/{rangeRef}/availableAddressBlocks", "GetAvailableAddressBlocks", nullptr, nullptr,
     nullptr},
    {"ranges/{rangeRef}/inheritAccess", "GetInheritAccess", nullptr, nullptr, nullptr},
    {"ranges/{rangeRef}/nextFreeAddress", "GetNextFreeAddress", nullptr, nullptr, nullptr},
    {"ranges/{rangeRef}/statistics", "GetRangeStatistics", nullptr, nullptr, nullptr},
    {"ranges/{parentRef}/subranges", "GetSubranges", nullptr, nullptr, nullptr},
    {"ranges/{rangeRef}/ipamRecords", "GetIPAMRecords", nullptr, nullptr, nullptr},
    {"ranges/{rangeRef}/dhcpReservations", "GetDHCPReservations", nullptr,
     "AddDHCPReservation(dhcpReservation:ownerRef)", nullptr},
    {"reportDefinitions", "GetReportDefinitions", nullptr, "AddReportDefinition", nullptr},
    {"reportDefinitions/{reportDefinitionRef}", "GetReportDefinition", "SetProperties(ref)",
     nullptr, "RemoveObject(ref)"},
    {"reportDefinitions/{ref}/access", "GetObjectAccess", "SetObjectAccess(objRefs:ref)", nullptr,
     nullptr},
    {"reportDefinitions/{objRef}/history", "GetHistory", nullptr, nullptr, nullptr},
    {"reportDefinitions/{}/propertyDefinitions", "GetPropertyDefinitions", nullptr,
     "AddPropertyDefinition", nullptr},
    {"reportDefinitions/{}/propertyDefinitions/{~property}", "GetPropertyDefinition",
     "ModifyPropertyDefinition", nullptr, "RemovePropertyDefinition"},
    {"reports", "GetReports", nullptr, nullptr, nullptr},
    {"reports/{reportRef}", "GetReport", nullptr, nullptr, nullptr},
    {"reports/{objRef}/history", "GetHistory", nullptr, nullptr, nullptr},
    {"reports/{ref}/file", "GetReportFile", nullptr, nullptr, nullptr},
    {"reportSources", "GetReportSources", nullptr, nullptr, nullptr},
    {"reportSources/{~name}", "GetReportSource", nullptr, nullptr, nullptr},
    {"roles", "GetRoles", nullptr, "AddRole", nullptr},
    {"roles/{roleRef}", "GetRole", "SetProperties(ref)", nullptr, "RemoveObject(ref)"},
    {"roles/{ref}/access", "GetObjectAccess", "SetObjectAccess(objRefs:ref)", nullptr, nullptr},
    {"roles/{objRef}/history", "GetHistory", nullptr, nullptr, nullptr},
    {"roles/{}/propertyDefinitions", "GetPropertyDefinitions", nullptr, "AddPropertyDefinition",
     nullptr},
    {"roles/{}/propertyDefinitions/{~property}", "GetPropertyDefinition",
     "ModifyPropertyDefinition", nullptr, "RemovePropertyDefinition"},
    {"roles/{roleRef}/groups", "GetGroups", nullptr, nullptr, nullptr},
    {"roles/{roleRef}/users", "GetUsers", nullptr, nullptr, nullptr},
    {"users", "GetUsers", nullptr, "AddUser", nullptr},
    {"users/{userRef}", "GetUser", "SetProperties(ref)", nullptr, "RemoveObject(ref)"},
    {"users/{ref}/access", "GetObjectAccess", "SetObjectAccess(objRefs:ref)", nullptr, nullptr},
    {"users/{objRef}/history", "GetHistory", nullptr, nullptr, nullptr},
    {"users/{}/propertyDefinitions", "GetPropertyDefinitions", nullptr, "AddPropertyDefinition",
     nullptr},
    {"users/{}/propertyDefinitions/{~property}", "GetPropertyDefinition",
     "ModifyPropertyDefinition", nullptr, "RemovePropertyDefinition"},
    {"users/{userRef}/roles", "GetRoles", nullptr, nullptr, nullptr},
    {"users/{userRef}/roles/{roleRef}", nullptr, "AddRoleToUser", nullptr, "RemoveRoleFromUser"},
    {"users/{userRef}/groups", "GetGroups", nullptr, nullptr, nullptr},
}};

namespace {

// A request segment that is taken as another when no literal child matches it.
struct Alias {
  // key is compared without regard to case; target is the literal child name that key stands for.
  std::string_view key;
  std::string_view target;
};
// With this entry, "optionsdefinitions" in any case reaches the optionDefinitions routes.
constexpr Alias kAliases[] = {{"optionsdefinitions", "optionDefinitions"}};

// Sets the order in which a node's commands are added; it covers exactly the four methods that
// resolve accepts.
constexpr int kMethodOrder[] = {method_get, method_put, method_post, method_delete};

// Returns the declaration's text for a method. The result is nullptr both when the route has no
// command for that method and for any other method value.
const char* commandText(const Declaration& inDeclaration, int inMethod) {
  switch (inMethod) {
  case method_get:
    return inDeclaration.get;
  case method_put:
    return inDeclaration.put;
  case method_post:
    return inDeclaration.post;
  case method_delete:
    return inDeclaration.del;
  default:
    return nullptr;
  }
}

// The address part of a network written as two segments ("10.0.0.0" of 10.0.0.0/24): a dotted
// IPv4 address of exactly four parts, an IPv6 address, or an ".ip6.arpa." name.
bool isNetworkAddress(std::string_view inSegment) {
  if (inSegment.find(':') == std::string_view::npos && !qfEndsWithNoCase(inSegment, ".ip6.arpa.")) {
    int dots = 0;
    for (char c : inSegment) {
      if (c == '.')
        ++dots;
      else if (c < '0' || c > '9')
        return false;
    }
    if (dots != 3)
      return false;
  }
  // Every candidate that gets this far, including any text with a ':', is decided by
  // qfIPv6::parse.
  qfIPv6 address;
  return address.parse(inSegment);
}

// Gives obj_unknown when the segment names no collection, so callers can use the result without
// checking.
int typeOfSegment(std::string_view inSegment) {
  return qfObjReference::findTypeOfCollection(inSegment).value_or(obj_unknown);
}

} // namespace

// Returns nullptr when there is no child under that key.
const Node* Node::child(std::string_view inKey) const {
  auto iter = itsChildren.find(inKey);
  return iter == itsChildren.end() ? nullptr : iter->second.get();
}

// The pointer points into the node's own map; it is nullptr when the method has no command at this
// node.
const CommandEntry* Node::command(int inMethod) const {
  auto iter = itsCommands.find(inMethod);
  return iter == itsCommands.end() ? nullptr : &iter->second;
}

// Writes a node's children, declaration and commands directly while the tree is built; each call
// to add handles one declaration.
class TreeBuilder {
public:
  // Walks the URL's segments from the root and creates any node that does not exist yet. Every
  // placeholder's node is keyed by kPlaceholderKey, so "addressSpaces/{addressSpaceRef}" and
  // "addressSpaces/{ref}/access" share one placeholder node, and each command keeps its own names.
  static void add(Node& ioRoot, const Declaration& inDeclaration) {
    Node* node = &ioRoot;
    std::vector<std::string> placeholders;
    for (std::string_view segment : qfSplit(inDeclaration.url, '/')) {
      // "{}" counts as a placeholder with an empty name; a value matched there is later dropped.
      bool isPlaceholder = segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
      std::string_view key = segment;
      if (isPlaceholder) {
        // Names are collected in URL order, one per placeholder, whichever shared node each one
        // lands on.
        placeholders.emplace_back(segment.substr(1, segment.size() - 2));
        key = Node::kPlaceholderKey;
      }
      auto iter = node->itsChildren.find(key);
      if (iter == node->itsChildren.end()) {
        // The path is built from keys, so a placeholder node's path shows kPlaceholderKey rather
        // than the placeholder's name.
        auto child = std::make_unique<Node>(node->itsPath + "/" + std::string(key), isPlaceholder);
        iter = node->itsChildren.emplace(std::string(key), std::move(child)).first;
      }
      node = iter->second.get();
    }
    // If more than one declaration ends at this node, the last one is kept.
    node->itsDeclaration = &inDeclaration;
    // Each method that has text in the declaration gets a command entry carrying the placeholder
    // names collected above.
    for (int method : kMethodOrder)
      if (const char* text = commandText(inDeclaration, method))
        addCommand(*node, method, text, placeholders);
  }

private:
  static void addCommand(Node& ioNode, int inMethod, std::string_view inText,
                         const std::vector<std::string>& inArguments) {
    // Two declarations with the same URL must not both give a command for the same method.
    qfAssert(ioNode.itsCommands.find(inMethod) == ioNode.itsCommands.end());
    CommandEntry entry;
    size_t open = inText.find('(');
    // Without parentheses, the command takes the URL's placeholder names unchanged.
    if (open == std::string_view::npos) {
      entry.name = inText;
      entry.arguments = inArguments;
    } else {
      qfAssert(*(inText.rbegin()) == ')');
      entry.name = inText.substr(0, open);
      // When the text does not end with ')', everything up to its end is taken.
      size_t close = inText.back() == ')' ? inText.size() - 1 : inText.size();
      // Names inside the parentheses replace the URL's names one for one, in order.
      // "SetObjectAccess(objRefs:ref)" on "{ref}/access" passes the value as objRefs:ref. An empty
      // slot, as in "RemoveFromCloudNetwork(,rangeRefs:ref)", drops the first value.
      for (std::string_view name : qfSplit(inText.substr(open + 1, close - open - 1), ','))
        entry.arguments.emplace_back(name);
      const auto& overridenArguments = entry.arguments;
      // The override must name exactly as many arguments as the URL has placeholders, because
      // matching pops one name per placeholder.
      qfAssert(overridenArguments.size() == inArguments.size());
    }
    ioNode.itsCommands[inMethod] = std::move(entry);
  }
};

namespace {

// Holds the shared route tree: built guards the one-time build, and lock serialises the threads
// that build it.
struct Tree {
  Node root{"", false};
  std::atomic<bool> built{false};
  qfMemMutex lock{"restCommands"};
};

// A single Tree is made on the first call and returned to every later caller.
Tree& tree() {
  static qfNoDestructor<Tree> tree;
  return *tree;
}

// One resolve: the request's segments and the argument names handed back up from the matched
// node, consumed from the end as the recursion unwinds.
class Matcher {
public:
  // itsSegments is held by reference, so the segment vector must outlive the Matcher; resolve
  // keeps it in a local for the whole match.
  Matcher(int inMethod, const std::vector<std::string_view>& inSegments)
      : itsMethod(inMethod), itsSegments(inSegments) {}

  // Returns true when the segments from inDepth on lead from inNode to a node with a command for
  // itsMethod. On success, itsArgumentNames holds the command's names not yet used, and the values
  // of deeper placeholders are already in itsResult.
  bool match(const Node& inNode, size_t inDepth) {
    const size_t n = itsSegments.size();
    // Once all segments are used, the match holds only if this node has a command for the method.
    // Returning false lets a caller higher up try its placeholder instead.
    if (inDepth == n) {
      const CommandEntry* entry = inNode.command(itsMethod);
      if (!entry)
        return false;
      itsResult.command = entry->name;
      // These are one name per placeholder on the path, in path order. The unwinding placeholders
      // pop them from the back, deepest first.
      itsArgumentNames = entry->arguments;
      return true;
    }
    std::string_view s = itsSegments[inDepth];

    // Literal step. A request segment is never taken for the key the placeholders share.
    const Node* literal = s == Node::kPlaceholderKey ? nullptr : inNode.child(s);
    // Aliases are tried only when no child has the segment's exact key.
    if (!literal) {
      for (const Alias& alias : kAliases)
        if (qfEqualsNoCase(s, alias.key))
          literal = inNode.child(alias.target);
    }
    // A literal that leads nowhere falls through to the placeholder, which takes the segment as a
    // value. GET "dnsZones/generateDirectives" finds the literal generateDirectives node, which
    // has no GET command, so it backtracks and resolves to GetDNSZone with "generateDirectives" as
    // the dnsZoneRef value.
    if (literal && !literal->isPlaceholder() && match(*literal, inDepth + 1))
      return true;

    const Node* placeholder = inNode.child(Node::kPlaceholderKey);
    // Without a placeholder child, the whole branch fails.
    if (!placeholder)
      return false;

    // The object type of the value: named by this segment when a value follows it ("ranges/12"
    // written inside a path), else by the segment before the value or the first segment.
    int objType = obj_unknown;
    // c is where the value starts; it moves past this segment only when the segment itself names
    // the type.
    size_t c = inDepth;
    if (n - inDepth >= 2 && qfObjReference::findTypeOfCollection(s)) {
      objType = typeOfSegment(s);
      c = inDepth + 1;
    } else if (inDepth > 0) {
      // The first segment is used only when at least two segments lie before the value; otherwise
      // objType stays obj_unknown.
      auto type = qfObjReference::findTypeOfCollection(itsSegments[inDepth - 1]);
      if (type)
        objType = *type;
      else if (inDepth > 1)
        objType = typeOfSegment(itsSegments[0]);
    }

    std::string value;
    size_t next;
    const size_t r = n - c;
    if (r >= 2 && isNetworkAddress(itsSegments[c]) && qfIsDigits(itsSegments[c + 1])) {
      qfAssert((objType == obj_range) || (objType == obj_scope));
      value = std::string(itsSegments[c]) + "/" + std::string(itsSegments[c + 1]);
      next = c + 2;
    } else if (r >= 3 && objType == obj_user && itsSegments[c + 1].empty()) {
      value = std::string(itsSegments[c]) + "\\" + std::string(itsSegments[c + 2]);
      next = c + 3;
    } else {
      // Otherwise the value is the single segment at c.
      value = itsSegments[c];
      next = c + 1;
    }

    // Only the split chosen above is tried. If the rest of the path fails, this placeholder fails
    // too and no name is popped.
    if (!match(*placeholder, next))
      return false;

    qfAssert(itsArgumentNames.size() > 0);
    if (itsArgumentNames.empty())
      return true;
    // The last unused name belongs to this placeholder, because deeper placeholders popped theirs
    // first. For "RemoveFromFolder(objRefs:ref,folderRef)", the folder value takes folderRef, then
    // the object value takes objRefs:ref.
    std::string name = std::move(itsArgumentNames.back());
    itsArgumentNames.pop_back();
    // An empty name, from "{}" or an empty override slot, drops the value.
    if (name.empty())
      return true;
    // A name starting with '~' passes the raw text under the name without the '~', so
    // "{~property}" becomes property. Any other name gets an object reference built from the type
    // found above and the value.
    if (name.front() == '~')
      itsResult.arguments[name.substr(1)] = std::move(value);
    else
      itsResult.arguments[name] = qfObjReference::pathValueReference(objType, value);
    return true;
  }

  // Returned by reference so resolve can add to the result and then move it out.
  Resolution& result() { return itsResult; }
  const std::vector<std::string>& argumentNames() const { return itsArgumentNames; }

private:
  int itsMethod;
  const std::vector<std::string_view>& itsSegments;
  std::vector<std::string> itsArgumentNames;
  // Collects the command name and the arguments during a successful match.
  Resolution itsResult;
};

} // namespace

// Uses a double check. The acquire load lets callers skip the lock once built is true. The relaxed
// re-check under the lock stops a second thread from adding every declaration again, which would
// hit addCommand's assertion on a command that already exists.
void ensureBuilt() {
  Tree& routes = tree();
  if (routes.built.load(std::memory_order_acquire))
    return;
  qfStMutex lock(routes.lock);
  if (routes.built.load(std::memory_order_relaxed))
    return;
  for (const Declaration& declaration : kDeclarations)
    TreeBuilder::add(routes.root, declaration);
  // The flag is stored with release only after the whole tree exists, so a thread that reads true
  // on the fast path also sees every node.
  routes.built.store(true, std::memory_order_release);
}

// Builds the tree on first use, so callers need not call ensureBuilt themselves.
const Node& root() {
  ensureBuilt();
  return tree().root;
}

bool resolve(int inMethod, std::string_view inPath, Resolution& outResolution) {
  // The root is fetched before the method check, so even a rejected call builds the tree.
  const Node& top = root();
  // Any other method fails at once, before the path is looked at.
  if (inMethod != method_get && inMethod != method_put && inMethod != method_post &&
      inMethod != method_delete)
    return false;

  // Only one trailing slash is removed: "ranges/" becomes "ranges".
  if (!inPath.empty() && inPath.back() == '/')
    inPath.remove_suffix(1);
  std::vector<std::string_view> segments = qfSplit(inPath, '/');

  // Exactly two segments, with "command" in any case as the first, skip the tree:
  // "command/GetUsers" resolves to GetUsers with no arguments.
  if (segments.size() == 2 && qfEqualsNoCase(segments[0], "command")) {
    // The direct form names the command itself; it never deletes.
    if (inMethod == method_delete || segments[1].empty())
      return false;
    outResolution.command = segments[1];
    // Both maps are cleared because outResolution may still hold an earlier result.
    outResolution.arguments.clear();
    outResolution.defaults.clear();
    return true;
  }

  // A fresh Matcher per call keeps each resolve's names and result apart.
  Matcher matcher(inMethod, segments);
  if (!matcher.match(top, 0))
    return false;
  const auto& argumentNames = matcher.argumentNames();
  // Every placeholder on the matched path has popped one name, so none should remain.
  qfAssert(argumentNames.size() == 0);

  Resolution& result = matcher.result();
  // Matches every property-definition command, GetPropertyDefinitions included. Their collection
  // placeholder is "{}", so the collection comes from the first segment instead:
  // "users/5/propertyDefinitions" passes the type name of the users collection's object type as
  // objType.
  if (qfContainsNoCase(result.command, "PropertyDefinition")) {
    auto type = qfObjReference::findTypeOfCollection(segments[0]);
    // A first segment that names no collection fails the whole resolve.
    if (!type) {
      qfAssert(false);
      return false;
    }
    result.arguments["objType"] = std::string(kObjectType[*type][col_typeName]);
  }
  // This is an exact name match, so AddDNSRecords from POST "dnsRecords" gets none of this; only
  // AddDNSRecord from a zone's dnsRecords route does. enabled is set to "1", ttl is left empty,
  // and both are named in defaults.
  if (qfEqualsNoCase(result.command, "AddDNSRecord")) {
    result.arguments["dnsRecord:enabled"] = "1";
    result.arguments["dnsRecord:ttl"] = "";
    result.defaults = {"dnsRecord:enabled", "dnsRecord:ttl"};
  }
  // The whole Resolution is replaced, so nothing from an earlier call on outResolution survives.
  outResolution = std::move(result);
  return true;
}

} // namespace restCommands
