// The end-to-end suite's look into an install directory's update record, read on its own
// terms (plain JSON, not the launcher's reader):
//
//   tarn-e2e-state check INSTALL   "none", or "pending N" when a record exists and every
//                                  entry it still needs is there: a backup file, or, once a
//                                  rollback has started, the restored file in place; for the
//                                  write-ahead record of an install not finished, "intent N"
//                                  when every entry is in the backup or still in its place;
//                                  status 1 and the missing entries otherwise, 2 when
//                                  unreadable
//   tarn-e2e-state age INSTALL S   rewrites the record's applied_at to S seconds ago
//   tarn-e2e-state tree DIR        every file and link below DIR (launcher.log at the top
//                                  aside), one a line, in byte order: "./path type mode
//                                  value", type f, l or another find(1) %y letter, mode in
//                                  octal as find's %m, value the SHA-256 of a file's content
//                                  or a link's target (empty otherwise)
//   tarn-e2e-state look INSTALL    both at once: "record-status: S", the check's lines each
//                                  after "record: ", then the tree
//   tarn-e2e-state snap [-skip P] PATH...
//                                  every entry of the PATHs, the PATHs themselves and
//                                  directories included, in byte order: "path type mode size
//                                  mtime value" (mtime in ns); entries below P left out
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using nlohmann::json;

const char* const kStateName = ".tarn-update-state.json";

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool readState(const std::string& install, json& doc) {
  std::ifstream in(install + "/" + kStateName, std::ios::binary);
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  doc = json::parse(text.str());
  return true;
}

// A member looked up the way the launcher matches keys: exact name, else any letter case.
const json* member(const json& doc, const std::string& key) {
  if (!doc.is_object()) return nullptr;
  if (auto it = doc.find(key); it != doc.end()) return &*it;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    std::string k = it.key();
    for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (k == key) return &*it;
  }
  return nullptr;
}

int check(const std::string& install, std::ostream& out = std::cout) {
  json doc;
  if (!readState(install, doc)) {
    out << "none\n";
    return 0;
  }
  const json* dir = member(doc, "backup_dir");
  const json* map = member(doc, "file_map");
  const json* started = member(doc, "rollback_started");
  const json* missingList = member(doc, "rollback_missing");
  const json* inProgress = member(doc, "install_in_progress");
  const bool intent = inProgress != nullptr && inProgress->is_boolean() && inProgress->get<bool>();
  if (dir == nullptr || !dir->is_string()) {
    out << "record without backup_dir\n";
    return 1;
  }
  std::string backup = dir->get<std::string>();
  if (backup.empty() || backup[0] != '/') backup = install + "/" + backup;
  const bool resumed = started != nullptr && started->is_boolean() && started->get<bool>();
  std::set<std::string> missingAtStart;
  if (missingList != nullptr && missingList->is_array()) {
    for (const auto& k : *missingList) missingAtStart.insert(k.get<std::string>());
  }
  int entries = 0, bad = 0;
  if (map != nullptr && map->is_object()) {
    for (auto it = map->begin(); it != map->end(); ++it) {
      ++entries;
      const std::string target = it.value().get<std::string>();
      if (exists(backup + "/" + it.key())) continue;
      if ((resumed && !missingAtStart.contains(it.key())) || intent) {
        if (exists(target)) continue;
      }
      out << "missing backup " << backup << "/" << it.key() << " for " << target << "\n";
      ++bad;
    }
  }
  if (bad > 0) return 1;
  out << (intent ? "intent " : "pending ") << entries
            << (resumed ? " (rollback started)" : "") << "\n";
  return 0;
}

int age(const std::string& install, long seconds) {
  json doc;
  if (!readState(install, doc)) {
    std::cerr << "no update record in " << install << "\n";
    return 1;
  }
  const std::time_t t =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) - seconds;
  std::tm utc{};
  gmtime_r(&t, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
  doc["applied_at"] = stamp;
  const std::string path = install + "/" + kStateName;
  const std::string tmp = path + ".e2e-age";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << doc.dump(2);
    if (!out) return 1;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0 ? 0 : 1;
}

std::string sha256Hex(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  char buf[1 << 16];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    EVP_DigestUpdate(ctx, buf, static_cast<size_t>(in.gcount()));
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    static const char* const digits = "0123456789abcdef";
    hex += digits[md[i] >> 4];
    hex += digits[md[i] & 15];
  }
  return hex;
}

char typeLetter(mode_t mode) {
  if (S_ISREG(mode)) return 'f';
  if (S_ISLNK(mode)) return 'l';
  if (S_ISDIR(mode)) return 'd';
  if (S_ISFIFO(mode)) return 'p';
  if (S_ISSOCK(mode)) return 's';
  if (S_ISCHR(mode)) return 'c';
  if (S_ISBLK(mode)) return 'b';
  return 'U';
}

// The lines of every entry below `root` (and `root` itself when `withRoot`), in byte order;
// `line` formats one entry, an empty result leaves it out.
template <class Line>
std::vector<std::string> walk(const std::string& root, bool withRoot, const Line& line) {
  namespace fs = std::filesystem;
  std::vector<std::string> lines;
  std::error_code ec;
  auto add = [&](const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
    std::string l = line(path, st);
    if (!l.empty()) lines.push_back(std::move(l));
  };
  if (withRoot && fs::exists(fs::symlink_status(root, ec))) add(root);
  if (fs::is_directory(fs::symlink_status(root, ec))) {
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      add(it->path().string());
    }
    if (ec) throw std::runtime_error("cannot walk " + root + ": " + ec.message());
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string octal(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string valueOf(const std::string& path, const struct stat& st) {
  if (S_ISREG(st.st_mode)) return sha256Hex(path);
  if (S_ISLNK(st.st_mode)) return std::filesystem::read_symlink(path).string();
  return "";
}

std::vector<std::string> treeLines(const std::string& root) {
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) return {};
  return walk(root, false, [&](const std::string& path, const struct stat& st) {
    const std::string rel = "." + path.substr(root.size());
    if (rel == "./launcher.log" || S_ISDIR(st.st_mode)) return std::string();
    return rel + ' ' + typeLetter(st.st_mode) + ' ' + octal(st.st_mode) + ' ' +
           valueOf(path, st);
  });
}

int tree(const std::string& root) {
  std::string out;
  for (const std::string& l : treeLines(root)) out += l + '\n';
  std::cout << out;
  return 0;
}

int look(const std::string& install) {
  std::ostringstream record;
  const int status = check(install, record);
  std::string out = "record-status: " + std::to_string(status) + "\n";
  std::istringstream lines(record.str());
  for (std::string l; std::getline(lines, l);) out += "record: " + l + "\n";
  for (const std::string& l : treeLines(install)) out += l + '\n';
  std::cout << out;
  return 0;
}

int snap(const std::vector<std::string>& roots, const std::string& skip) {
  std::vector<std::string> all;
  for (const std::string& root : roots) {
    auto lines = walk(root, true, [&](const std::string& path, const struct stat& st) {
      if (!skip.empty() && (path == skip || path.starts_with(skip + "/"))) return std::string();
      const long long mtime = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL +
                              st.st_mtim.tv_nsec;
      return path + ' ' + typeLetter(st.st_mode) + ' ' + octal(st.st_mode) + ' ' +
             std::to_string(st.st_size) + ' ' + std::to_string(mtime) + ' ' + valueOf(path, st);
    });
    all.insert(all.end(), lines.begin(), lines.end());
  }
  std::sort(all.begin(), all.end());
  std::string out;
  for (const std::string& l : all) out += l + '\n';
  std::cout << out;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "check" && argc == 3) return check(argv[2]);
    if (cmd == "age" && argc == 4) return age(argv[2], std::stol(argv[3]));
    auto trimmed = [](std::string p) {
      while (p.size() > 1 && p.back() == '/') p.pop_back();
      return p;
    };
    if (cmd == "tree" && argc == 3) return tree(trimmed(argv[2]));
    if (cmd == "look" && argc == 3) return look(trimmed(argv[2]));
    if (cmd == "snap" && argc >= 3) {
      std::string skip;
      int first = 2;
      if (std::string(argv[2]) == "-skip" && argc >= 4) {
        skip = trimmed(argv[3]);
        first = 4;
      }
      std::vector<std::string> roots;
      for (int i = first; i < argc; ++i) roots.push_back(trimmed(argv[i]));
      return snap(roots, skip);
    }
    std::cerr << "usage: tarn-e2e-state check INSTALL | age INSTALL SECONDS | tree DIR | "
                 "look INSTALL | snap [-skip P] PATH...\n";
    return 2;
  } catch (const std::exception& e) {
    std::cerr << "tarn-e2e-state: " << e.what() << "\n";
    return 2;
  }
}
