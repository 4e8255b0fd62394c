// The object type numbers the store's code names directly. They are the row numbers of the
// shared object-type table (kObjectType in lattix/datastruct/qfObjReference.h), so the store,
// the command table and the reports all speak of the same types; a type not listed here is
// known only by its table row. The types lattix names itself (qfObjType) take its values.
#pragma once

#include "lattix/datastruct/qfObjReference.h"

enum qfcObjectType : int {
  t_dnsServer = 2,
  t_dhcpServer = 3,
  t_dnsZone = 4,
  t_dnsView = 5,
  t_range = obj_range,
  t_scope = obj_scope,
  t_ipAddress = obj_ipAddress,
  t_reservation = 9,
  t_pool = 10,
  t_dhcpGroup = 11,
  t_adSite = 12,
  t_dnsRecord = 13,
  t_user = obj_user,
  t_group = 16,
  t_exclusion = 17,
  t_lease = 19,
  t_device = 20,
  t_interface = 21,
  t_folder = 22,
  t_adSiteLink = 24,
  t_addressSpace = 25,
  t_adForest = 26,
  t_appliance = 27,
  t_changeRequest = 28,
  t_cloudAccount = 29,
  t_cloudNetwork = 30,
  t_role = 31,
  t_reportDefinition = 33,
  t_report = 34,
};
