// Runs a fuzz target's entry point without libFuzzer, so that every preset's
// ctest exercises it: each seed file of the given folders as it is, then a
// fixed number of variations of each (bytes flipped, cut, repeated, spliced
// with another seed) from a fixed random sequence. A target reports a
// broken guarantee by aborting, which fails the test.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

using Bytes = std::vector<uint8_t>;

void run(const Bytes &b) {
  // A copy of exactly the input's size, so a read past it is caught by the
  // address sanitizer where it is on.
  auto *copy = static_cast<uint8_t *>(malloc(b.empty() ? 1 : b.size()));
  if (!b.empty()) memcpy(copy, b.data(), b.size());
  LLVMFuzzerTestOneInput(copy, b.size());
  free(copy);
}

Bytes vary(const std::vector<Bytes> &seeds, const Bytes &seed, std::mt19937 &rng) {
  Bytes b = seed;
  auto pick = [&](size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng() % n); };
  int edits = 1 + static_cast<int>(pick(4));
  for (int i = 0; i < edits; ++i) {
    switch (pick(5)) {
      case 0:
        if (!b.empty()) b[pick(b.size())] ^= static_cast<uint8_t>(1u << pick(8));
        break;
      case 1:
        if (!b.empty()) b.resize(pick(b.size() + 1));
        break;
      case 2:
        if (!b.empty()) {
          size_t at = pick(b.size());
          size_t n = std::min(b.size() - at, 1 + pick(32));
          Bytes part(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
          b.insert(b.begin() + static_cast<long>(pick(b.size() + 1)), part.begin(), part.end());
        }
        break;
      case 3: {
        const Bytes &other = seeds[pick(seeds.size())];
        b.insert(b.end(), other.begin() + static_cast<long>(other.empty() ? 0 : pick(other.size())),
                 other.end());
        break;
      }
      default:
        b.insert(b.begin() + static_cast<long>(pick(b.size() + 1)), static_cast<uint8_t>(rng()));
        break;
    }
  }
  return b;
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<Bytes> seeds;
  std::vector<std::string> names;
  for (int i = 1; i < argc; ++i) {
    DIR *d = opendir(argv[i]);
    if (d == nullptr) {
      fprintf(stderr, "fuzz_replay: %s: cannot open the folder\n", argv[i]);
      return 2;
    }
    while (dirent *e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::string path = std::string(argv[i]) + "/" + e->d_name;
      std::ifstream in(path, std::ios::binary);
      seeds.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      names.push_back(path);
    }
    closedir(d);
  }
  if (seeds.empty()) {
    // A target without seeds yet: variations of the empty input.
    seeds.emplace_back();
    names.emplace_back("(empty)");
  }
  // Sorted, so the variations are the same on every machine.
  std::vector<size_t> order(seeds.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return names[a] < names[b]; });
  std::mt19937 rng(12345);
  for (size_t i : order) {
    run(seeds[i]);
    for (int k = 0; k < 300; ++k) run(vary(seeds, seeds[i], rng));
  }
  printf("%zu seeds and %zu variations ran\n", seeds.size(), seeds.size() * 300);
  return 0;
}
