// Runs a fuzz target without libFuzzer, with any compiler (linked with one target and its seeds as
// <target>_replay):
//   <target>_replay                    every seed input (the build's smoke test)
//   <target>_replay FILE...            the given inputs (to reproduce a finding)
//   <target>_replay --write-seeds DIR  writes the seed inputs as a corpus for the fuzzer
// Each input is named on standard error before it runs, so that a finding, which aborts, is seen
// with the input that made it.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fuzzing {
// The target's seed inputs.
std::vector<std::string> Seeds();
}

namespace {

void Run(const std::string& name, const std::string& input) {
  std::fprintf(stderr, "running %s\n", name.c_str());
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--write-seeds") == 0) {
    std::vector<std::string> seeds = fuzzing::Seeds();
    for (size_t i = 0; i < seeds.size(); ++i) {
      std::string path = std::string(argv[2]) + "/seed-" + std::to_string(i);
      std::ofstream out(path, std::ios::binary);
      out << seeds[i];
      if (!out) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        return 1;
      }
    }
    std::printf("%zu seeds written to %s\n", seeds.size(), argv[2]);
    return 0;
  }
  if (argc > 1) {
    for (int i = 1; i < argc; ++i) {
      std::ifstream in(argv[i], std::ios::binary);
      if (!in) {
        std::fprintf(stderr, "cannot read %s\n", argv[i]);
        return 1;
      }
      Run(argv[i], std::string(std::istreambuf_iterator<char>(in), {}));
      std::printf("ran %s\n", argv[i]);
    }
    return 0;
  }
  std::vector<std::string> seeds = fuzzing::Seeds();
  for (size_t i = 0; i < seeds.size(); ++i) Run("seed-" + std::to_string(i), seeds[i]);
  std::printf("ran %zu seed inputs\n", seeds.size());
  return 0;
}
