// Replays a fuzz target's seeds through its entry function, in the ordinary build: every seed
// must pass the target's own checks (a failed check aborts), and at least one must be taken
// whole by the parser the target is for (qfFuzzAccepted).
//
//   <target>_replay <seed folder> [rounds]
//
// With a number of rounds the seeds are run that many times over and the rate is printed
// (a target that keeps state between inputs slows down as the rounds go on).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/qfFuzzAccept.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* inData, size_t inSize);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* ioArgc, char*** ioArgv);

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: %s <seed folder> [rounds]\n", argv[0]);
    return 2;
  }
  const long rounds = argc == 3 ? std::atol(argv[2]) : 0;
  if (LLVMFuzzerInitialize != nullptr)
    LLVMFuzzerInitialize(&argc, &argv);
  std::vector<std::filesystem::path> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(argv[1]))
    if (entry.is_regular_file())
      seeds.push_back(entry.path());
  std::sort(seeds.begin(), seeds.end());
  unsigned accepted = 0;
  for (const auto& seed : seeds) {
    std::ifstream in(seed, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    const unsigned before = qfFuzzAcceptedCount();
    LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    const bool taken = qfFuzzAcceptedCount() != before;
    accepted += taken ? 1 : 0;
    std::printf("%s %s\n", taken ? "accepted" : "refused ", seed.filename().c_str());
  }
  std::printf("%u of %zu seeds accepted by the parser\n", accepted, seeds.size());
  if (rounds > 0) {
    std::vector<std::vector<uint8_t>> inputs;
    for (const auto& seed : seeds) {
      std::ifstream in(seed, std::ios::binary);
      inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const auto start = std::chrono::steady_clock::now();
    for (long round = 0; round < rounds; ++round)
      for (const auto& input : inputs)
        LLVMFuzzerTestOneInput(input.data(), input.size());
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("%.0f inputs a second over %ld rounds\n",
                static_cast<double>(rounds * inputs.size()) / took.count(), rounds);
  }
  if (accepted == 0) {
    std::fprintf(stderr, "no seed reached the parser: the target fuzzes nothing\n");
    return 1;
  }
  return 0;
}
