/*
 * Maps a net-object type id to its registry entry by binary search over a constant table kept in
 * id order. The order is checked at compile time, so an entry added out of place fails the build
 * rather than making lookups silently miss.
 */
#include "lattix/netobjects/qfNetObjectTypes.h"

#include <algorithm>
#include <iterator>

namespace {

// Sorted by id.
constexpr qfNetObjectTypeInfo kNetObjectTypes[] = {
    {qfNOT_Login, "qfNOT_Login", "Login"},
    {qfNOT_Connect, "qfNOT_Connect", "Connect"},
    {qfNOT_Update, "qfNOT_Update", "Update"},
    {qfNOT_XMLCommandWithoutSession, "qfNOT_XMLCommandWithoutSession", "XMLCommandWithoutSession"},
    {qfNOT_XMLCommand, "qfNOT_XMLCommand", "XMLCommand"},
    {qfNOT_GetWSDL, "qfNOT_GetWSDL", "GetWSDL"},
    {qfNOT_GetWSDLDoc, "qfNOT_GetWSDLDoc", "GetWSDLDoc"},
    {qfNOT_GetWSDLInstance, "qfNOT_GetWSDLInstance", "GetWSDLInstance"},
    {qfNOT_CrashDump, "qfNOT_CrashDump", "CrashDump"},
    {qfNOT_MFAUserLookup, "qfNOT_MFAUserLookup", "MFAUserLookup"},
    {ahaNOT_Message, "ahaNOT_Message", "Message"},
    {halNOT_GetReportFile, "halNOT_GetReportFile", "GetReportFile"},
    {halNOT_GetLogFile, "halNOT_GetLogFile", "GetLogFile"},
    {uaNOT_UploadToServer, "uaNOT_UploadToServer", "UploadToServer"},
    {uaNOT_UploadedPackageInfo, "uaNOT_UploadedPackageInfo", "UploadedPackageInfo"},
    {uaNOT_UpdateServer, "uaNOT_UpdateServer", "UpdateServer"},
    {uaNOT_GetServiceVersion, "uaNOT_GetServiceVersion", "GetServiceVersion"},
};

// Needs a constexpr std::is_sorted, which C++20 provides; the lambda must order exactly as the
// lookup's comparator does.
static_assert(std::is_sorted(std::begin(kNetObjectTypes), std::end(kNetObjectTypes),
                             [](const qfNetObjectTypeInfo& a, const qfNetObjectTypeInfo& b) {
                               return a.id < b.id;
                             }));

} // namespace

const qfNetObjectTypeInfo* qfFindNetObjectType(uint16_t inType) {
  const auto found =
      std::lower_bound(std::begin(kNetObjectTypes), std::end(kNetObjectTypes), inType,
                       [](const qfNetObjectTypeInfo& entry, uint16_t id) { return entry.id < id; });
  // lower_bound yields the first entry whose id is not below inType, so it is a hit only when the
  // ids match. Unlisted ids such as 0 or 5 return null, and so does any id above 32835, where
  // found is the end.
  return found != std::end(kNetObjectTypes) && found->id == inType ? found : nullptr;
}
