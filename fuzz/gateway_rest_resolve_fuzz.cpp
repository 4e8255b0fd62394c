// REST paths come straight from the request line: resolve must either refuse a path or give a
// command with named arguments, whatever the segments hold (empty, "{}", addresses, "//").
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "qfws/styles/restCommands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* inData, size_t inSize) {
  if (inSize == 0)
    return 0;
  static constexpr int kMethods[] = {restCommands::method_get, restCommands::method_put,
                                     restCommands::method_post, restCommands::method_delete, 4};
  const int theMethod = kMethods[inData[0] % 5];
  const std::string_view thePath(reinterpret_cast<const char*>(inData + 1), inSize - 1);
  restCommands::Resolution theResult;
  if (restCommands::resolve(theMethod, thePath, theResult)) {
    if (theResult.command.empty() || theMethod == 4)
      __builtin_trap();
    for (const auto& [theName, theValue] : theResult.arguments)
      if (theName.empty() || theName.front() == '~')
        __builtin_trap();
  }
  return 0;
}
