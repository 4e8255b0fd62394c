// The update agent's ZIP reader on arbitrary files: open must refuse malformed archives with
// its error, and extraction of what it accepts stays inside the target folder.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "fuzz/qfFuzzAccept.h"
#include "lattix/core/qfException.h"
#include "lattix/core/qfInfoLog.h"
#include "qfupdater/uaZipArchive.h"

namespace {

const std::filesystem::path& folder() {
  static const std::filesystem::path theFolder = [] {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("zip-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    return path;
  }();
  return theFolder;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* inData, size_t inSize) {
  qfInfoLog::get().setDestination(0);
  const std::filesystem::path archivePath = folder() / "input.zip";
  const std::filesystem::path target = folder() / "out";
  std::filesystem::remove_all(target);
  std::filesystem::create_directories(target);
  if (std::FILE* file = std::fopen(archivePath.c_str(), "wb")) {
    std::fwrite(inData, 1, inSize, file);
    std::fclose(file);
  }
  try {
    uaZipArchive archive;
    archive.open(archivePath.string());
    archive.extractAll(target.string());
    qfFuzzAccepted();
  } catch (const qfException& e) {
    if (e.errorValue() != uaZipArchive::kErrMalformed)
      __builtin_trap();
  }
  // Nothing may appear beside the archive and the target folder.
  for (const auto& entry : std::filesystem::directory_iterator(folder()))
    if (entry.path() != archivePath && entry.path() != target)
      __builtin_trap();
  return 0;
}
