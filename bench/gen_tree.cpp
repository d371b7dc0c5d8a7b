// Generates a realistic app build tree laid out like an install directory: many small
// text and script files, mid-sized binaries and a few large assets, with content that
// compresses like real files do (not random bytes). Deterministic for a given seed.
//
//   gen_tree OUT_DIR [TOTAL_MB=400] [FILES=5000] [SEED=1] [CHANGE_EVERY=0]
//
// CHANGE_EVERY=N gives the next release of the same tree: every Nth file (the first, the
// N+1st, ...) gets new content of the same kind and size, every other file stays byte for
// byte what the same seed gives without it. The changed files' paths, relative to OUT_DIR,
// are listed on standard output before the summary line.

#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

const char* kWords[] = {"const",  "return", "function",  "import", "export", "default", "class",
                        "this",   "value",  "index",     "update", "render", "props",   "state",
                        "config", "module", "require",   "async",  "await",  "string",  "number",
                        "object", "launch", "component", "window", "null",   "true",    "false"};

std::string textContent(std::mt19937_64& rng, size_t size) {
  std::string s;
  s.reserve(size + 128);
  std::uniform_int_distribution<size_t> word(0, std::size(kWords) - 1);
  std::uniform_int_distribution<int> len(3, 12);
  int indent = 0;
  while (s.size() < size) {
    s.append(static_cast<size_t>(indent) * 2, ' ');
    const int n = len(rng);
    for (int i = 0; i < n; ++i) {
      s += kWords[word(rng)];
      s += (i % 4 == 3) ? "(" : " ";
    }
    s += fmt::format("{};\n", rng() % 100000);
    indent = static_cast<int>((indent + (rng() % 3) - 1 + 6) % 6);
  }
  s.resize(size);
  return s;
}

// Machine-code-like bytes: short repeated instruction patterns, tables and some noise.
std::string binaryContent(std::mt19937_64& rng, size_t size) {
  std::string s;
  s.reserve(size + 64);
  s += "MZ\x90";
  std::vector<std::string> patterns;
  for (int i = 0; i < 64; ++i) {
    std::string p;
    const size_t n = 4 + rng() % 12;
    for (size_t k = 0; k < n; ++k) p += static_cast<char>(rng() & 0xFF);
    patterns.push_back(p);
  }
  while (s.size() < size) {
    const uint64_t r = rng();
    if (r % 10 < 7) {
      s += patterns[r % patterns.size()];
    } else if (r % 10 < 9) {
      for (int k = 0; k < 8; ++k) s += static_cast<char>((rng() >> 8) & 0xFF);
    } else {
      s.append(16 + r % 48, '\0');
    }
  }
  s.resize(size);
  return s;
}

struct Root {
  const char* dir;
  const char* ext;
  bool text;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s OUT_DIR [TOTAL_MB] [FILES] [SEED] [CHANGE_EVERY]\n", argv[0]);
    return 2;
  }
  const std::filesystem::path out = argv[1];
  const uint64_t totalBytes = (argc > 2 ? std::stoull(argv[2]) : 400) << 20;
  const size_t files = argc > 3 ? std::stoul(argv[3]) : 5000;
  const uint64_t seed = argc > 4 ? std::stoull(argv[4]) : 1;
  const size_t changeEvery = argc > 5 ? std::stoul(argv[5]) : 0;
  std::mt19937_64 rng(seed);

  const Root roots[] = {{"components/agent/src", ".py", true},
                        {"frontend/dist", ".js", true},
                        {"components/officecli", ".dll", false},
                        {"build/runtime", ".dll", false},
                        {"build/shell", ".exe", false},
                        {"skills", ".md", true},
                        {"tools", ".json", true}};
  // A few large assets take a third of the total; the rest is spread over small files
  // with a long-tailed size distribution.
  const size_t largeCount = 6;
  const uint64_t largeBytes = totalBytes / 3;
  const uint64_t smallBudget = totalBytes - largeBytes;
  std::lognormal_distribution<double> sizeDist(9.0, 1.4);
  std::vector<double> weights;
  double sum = 0;
  for (size_t i = 0; i + largeCount < files; ++i) {
    weights.push_back(sizeDist(rng));
    sum += weights.back();
  }
  uint64_t written = 0;
  for (size_t i = 0; i < files; ++i) {
    const Root& root = roots[i % std::size(roots)];
    const bool large = i >= files - largeCount;
    const uint64_t size = large ? largeBytes / largeCount
                                : static_cast<uint64_t>(weights[i] / sum * double(smallBudget));
    const auto path = out / root.dir / fmt::format("pkg{:02}", (i / 7) % 40) /
                      fmt::format("sub{}", (i / 280) % 5) /
                      fmt::format("file{:05}{}", i, large ? ".pak" : root.ext);
    std::filesystem::create_directories(path.parent_path());
    const bool text = root.text && !large;
    std::string data = text ? textContent(rng, size) : binaryContent(rng, size);
    if (changeEvery > 0 && i % changeEvery == 0) {
      // A stream of its own, so the files after this one come out as without the change.
      std::mt19937_64 next(seed * 0x9E3779B97F4A7C15ULL + i + 1);
      data = text ? textContent(next, size) : binaryContent(next, size);
      std::printf("%s\n", std::filesystem::relative(path, out).c_str());
    }
    std::ofstream(path, std::ios::binary)
        .write(data.data(), static_cast<std::streamsize>(data.size()));
    written += data.size();
  }
  std::printf("%zu files, %.1f MB in %s\n", files, double(written) / 1e6, out.c_str());
  return 0;
}
