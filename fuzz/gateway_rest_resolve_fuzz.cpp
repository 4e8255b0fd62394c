// REST paths come straight from the request line: resolve must either refuse a path or give a
// command with named arguments, whatever the segments hold (empty, "{}", addresses, "//").
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/qfFuzzAccept.h"
#include "qfws/styles/restCommands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* inData, size_t inSize) {
  if (inSize == 0)
    return 0;
  static constexpr int kMethods[] = {restCommands::method_get, restCommands::method_put,
                                     restCommands::method_post, restCommands::method_delete, 4};
  const int method = kMethods[inData[0] % 5];
  const std::string_view path(reinterpret_cast<const char*>(inData + 1), inSize - 1);
  restCommands::Resolution result;
  if (restCommands::resolve(method, path, result)) {
    qfFuzzAccepted();
    if (result.command.empty() || method == 4)
      __builtin_trap();
    for (const auto& [name, value] : result.arguments)
      if (name.empty() || name.front() == '~')
        __builtin_trap();
  }
  return 0;
}
