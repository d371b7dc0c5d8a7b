#include "tests/support/faulty_fs.h"

#include <fmt/format.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace tarn {

namespace {

using Op = FaultyFileOps::Op;

/// The verb the real implementation puts in front of the path for a failure of `op`.
const char* errorVerb(Op op) {
  switch (op) {
    case Op::Stat:
      return "stat";
    case Op::Lstat:
      return "lstat";
    case Op::ReadDir:
    case Op::ReadFile:
    case Op::WriteFile:
    case Op::OpenAppend:
    case Op::CreateTemp:
      return "open";
    case Op::MkdirAll:
      return "mkdir";
    case Op::Chmod:
      return "chmod";
    case Op::Rename:
      return "rename";
    case Op::Remove:
      return "remove";
    case Op::RemoveAll:
      return "unlinkat";
    case Op::RealPath:
      return "realpath";
    case Op::CreateNew:
      return "open";
    case Op::SyncDir:
      return "sync";
    case Op::SyncFs:
      return "syncfs";
    case Op::Write:
      return "write";
    case Op::Sync:
      return "sync";
    case Op::Close:
      return "close";
    default:
      return "op";
  }
}

std::string systemText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error makeError(const FaultyFileOps::Fault& fault, Op op, const std::string& path,
                const std::string& path2) {
  if (const Error* e = std::get_if<Error>(&fault)) return *e;
  const int err = std::get<int>(fault);
  std::string where = path;
  if (op == Op::Rename) where += " " + path2;
  if (op == Op::CreateTemp) where += "/" + path2;
  return Error::system(fmt::format("{} {}: {}", errorVerb(op), where, systemText(err)), err,
                       err == ENOENT || err == ENOTDIR);
}

class FaultyWritableFile final : public WritableFile {
 public:
  FaultyWritableFile(FaultyFileOps& owner, std::unique_ptr<WritableFile> inner, uint64_t file)
      : owner_(owner), inner_(std::move(inner)), file_(file) {}

  const std::string& path() const override { return inner_->path(); }

  Status write(std::string_view data) override {
    if (auto e = owner_.check(Op::Write, path())) return fail(std::move(*e));
    Status s = inner_->write(data);
    if (s) owner_.noteWrite(file_, data);
    return s;
  }

  Status sync() override {
    if (auto e = owner_.check(Op::Sync, path())) return fail(std::move(*e));
    if (owner_.noteSync(file_)) return {};
    return inner_->sync();
  }

  Status close() override {
    if (auto e = owner_.check(Op::Close, path())) {
      // A failed close still releases the descriptor, as close(2) does.
      (void)inner_->close();
      return fail(std::move(*e));
    }
    return inner_->close();
  }

 private:
  FaultyFileOps& owner_;
  std::unique_ptr<WritableFile> inner_;
  uint64_t file_;
};

namespace fsys = std::filesystem;

std::string normal(const std::string& p) {
  std::string out = fsys::path(p).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string parentOf(const std::string& p) { return fsys::path(p).parent_path().string(); }

bool isChange(Op op) {
  switch (op) {
    case Op::MkdirAll:
    case Op::WriteFile:
    case Op::OpenAppend:
    case Op::CreateTemp:
    case Op::CreateNew:
    case Op::Chmod:
    case Op::Rename:
    case Op::Remove:
    case Op::RemoveAll:
    case Op::SyncDir:
    case Op::SyncFs:
    case Op::Write:
    case Op::Sync:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The model keeps two images of the trees below the roots: `live_`, what the program sees,
// and, implicitly, the durable one: the image at the start plus every change marked durable.
// A power cut replays onto the first image the durable changes and a prefix of the others.
class FaultyFileOps::PowerCutModel {
 public:
  explicit PowerCutModel(std::vector<std::string> roots) {
    for (auto& r : roots) roots_.push_back(normal(r));
    for (const auto& r : roots_) scan(r);
    live_ = initial_;
  }

  bool covers(const std::string& raw) const {
    if (raw.empty()) return false;
    const std::string p = normal(raw);
    for (const auto& r : roots_) {
      if (p == r || p.starts_with(r + "/")) return true;
    }
    return false;
  }

  void mkdirAll(const std::string& raw, uint32_t mode) {
    const std::string p = normal(raw);
    std::vector<std::string> missing;
    for (std::string d = p; covers(d) && !live_.contains(d); d = parentOf(d)) missing.push_back(d);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      record({Kind::Mkdir, *it, {}, 0, mode});
    }
  }

  uint64_t created(const std::string& raw, uint32_t mode) {
    const uint64_t id = nextFile_++;
    current_[id];
    record({Kind::Create, normal(raw), {}, id, mode});
    return id;
  }

  uint64_t opened(const std::string& raw, uint32_t mode) {
    if (auto it = live_.find(normal(raw)); it != live_.end()) return it->second.file;
    return created(raw, mode);
  }

  void wroteWhole(const std::string& raw, std::string_view data, uint32_t mode) {
    const uint64_t id = opened(raw, mode);
    current_[id] = std::string(data);
    chmod(raw, mode);
  }

  void chmod(const std::string& raw, uint32_t mode) {
    const std::string p = normal(raw);
    const auto it = live_.find(p);
    record({Kind::Chmod, p, {}, it == live_.end() ? 0 : it->second.file, mode});
  }

  void rename(const std::string& from, const std::string& to) {
    record({Kind::Rename, normal(from), normal(to)});
  }
  void remove(const std::string& raw) { record({Kind::Remove, normal(raw), {}}); }
  void removeAll(const std::string& raw) {
    if (live_.contains(normal(raw))) record({Kind::RemoveTree, normal(raw), {}});
  }

  void write(uint64_t id, std::string_view data) {
    if (id != 0) current_[id].append(data);
  }

  void sync(uint64_t id) {
    if (id == 0) return;
    durable_[id] = current_[id];
    for (size_t i = 0; i < log_.size(); ++i) {
      if (log_[i].kind == Kind::Chmod && log_[i].file == id) markDurable(i);
    }
  }

  void syncDir(const std::string& raw) {
    const std::string d = normal(raw);
    for (size_t i = 0; i < log_.size(); ++i) {
      const Change& c = log_[i];
      if (c.kind == Kind::Chmod) continue;
      if (parentOf(c.path) == d || (c.kind == Kind::Rename && parentOf(c.path2) == d)) {
        markDurable(i);
      }
    }
  }

  void syncAll() {
    for (Change& c : log_) c.durable = true;
    durable_ = current_;
  }

  size_t unflushed() const {
    return static_cast<size_t>(
        std::count_if(log_.begin(), log_.end(), [](const Change& c) { return !c.durable; }));
  }

  void applyTo(size_t keep) const {
    Image img = initial_;
    size_t kept = 0;
    for (const Change& c : log_) {
      if (!c.durable && kept++ >= keep) continue;
      replay(img, c);
    }
    for (const auto& root : roots_) {
      std::error_code ec;
      if (fsys::exists(fsys::symlink_status(root, ec))) {
        for (const auto& e : fsys::directory_iterator(root)) fsys::remove_all(e.path());
      }
      if (!img.contains(root)) fsys::remove_all(root, ec);
    }
    for (const auto& [path, node] : img) {
      switch (node.type) {
        case FileType::Directory:
          fsys::create_directory(path);
          fsys::permissions(path, static_cast<fsys::perms>(node.mode));
          break;
        case FileType::Symlink:
          fsys::create_symlink(node.link, path);
          break;
        default: {
          const auto data = durable_.find(node.file);
          std::ofstream out(path, std::ios::binary | std::ios::trunc);
          if (data != durable_.end()) out << data->second;
          out.close();
          EXPECT_TRUE(out.good()) << "power cut: cannot write " << path;
          fsys::permissions(path, static_cast<fsys::perms>(node.mode));
        }
      }
    }
  }

  int changes = 0;
  int cutAt = 0;
  bool cut = false;

 private:
  enum class Kind { Mkdir, Create, Chmod, Rename, Remove, RemoveTree };
  struct Node {
    FileType type = FileType::Regular;
    uint64_t file = 0;  // regular files: the content's id
    uint32_t mode = 0;
    std::string link;
  };
  using Image = std::map<std::string, Node>;
  struct Change {
    Kind kind;
    std::string path;
    std::string path2;  // rename target
    uint64_t file = 0;
    uint32_t mode = 0;
    bool durable = false;
  };

  void scan(const std::string& root) {
    std::error_code ec;
    if (!fsys::is_directory(fsys::symlink_status(root, ec))) return;
    add(root);
    for (auto it = fsys::recursive_directory_iterator(root); it != fsys::recursive_directory_iterator();
         ++it) {
      add(it->path().string());
    }
  }

  void add(const std::string& path) {
    const auto st = fsys::symlink_status(path);
    Node n;
    n.mode = static_cast<uint32_t>(st.permissions()) & 07777;
    if (fsys::is_symlink(st)) {
      n.type = FileType::Symlink;
      n.link = fsys::read_symlink(path).string();
    } else if (fsys::is_directory(st)) {
      n.type = FileType::Directory;
    } else {
      n.file = nextFile_++;
      std::ifstream in(path, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      current_[n.file] = durable_[n.file] = text.str();
    }
    initial_[normal(path)] = std::move(n);
  }

  bool parentReady(const Image& img, const std::string& p) const {
    const std::string parent = parentOf(p);
    if (!covers(parent)) return true;
    const auto it = img.find(parent);
    return it != img.end() && it->second.type == FileType::Directory;
  }

  static bool hasChildren(const Image& img, const std::string& p) {
    const auto lo = img.lower_bound(p + "/");
    return lo != img.end() && lo->first.starts_with(p + "/");
  }

  static void eraseTree(Image& img, const std::string& p) {
    img.erase(p);
    for (auto it = img.lower_bound(p + "/"); it != img.end() && it->first.starts_with(p + "/");) {
      it = img.erase(it);
    }
  }

  // Applies `c` to `img` when it still makes sense there (an earlier change it built on may
  // have been lost).
  void replay(Image& img, const Change& c) const {
    switch (c.kind) {
      case Kind::Mkdir:
        if (!img.contains(c.path) && parentReady(img, c.path)) {
          img[c.path] = Node{FileType::Directory, 0, c.mode, {}};
        }
        break;
      case Kind::Create:
        if (!img.contains(c.path) && parentReady(img, c.path)) {
          img[c.path] = Node{FileType::Regular, c.file, c.mode, {}};
        }
        break;
      case Kind::Chmod:
        if (auto it = img.find(c.path); it != img.end() && it->second.file == c.file) {
          it->second.mode = c.mode;
        }
        break;
      case Kind::Rename: {
        if (!img.contains(c.path) || c.path == c.path2 || !parentReady(img, c.path2)) break;
        if (auto to = img.find(c.path2); to != img.end()) {
          if (to->second.type == FileType::Directory) break;
          img.erase(to);
        }
        std::vector<std::pair<std::string, Node>> moved;
        moved.emplace_back(c.path2, img[c.path]);
        for (auto it = img.lower_bound(c.path + "/");
             it != img.end() && it->first.starts_with(c.path + "/"); ++it) {
          moved.emplace_back(c.path2 + it->first.substr(c.path.size()), it->second);
        }
        eraseTree(img, c.path);
        for (auto& [p, n] : moved) {
          if (covers(p)) img[p] = std::move(n);
        }
        break;
      }
      case Kind::Remove:
        if (img.contains(c.path) && !hasChildren(img, c.path)) img.erase(c.path);
        break;
      case Kind::RemoveTree:
        eraseTree(img, c.path);
        break;
    }
  }

  // A change reaches the device with the earlier ones it stands on: no device holds a
  // directory's removal without its entries', or an entry without its directory, or a new
  // file at a name without the move that cleared that name.
  void markDurable(size_t i) {
    if (log_[i].durable) return;
    log_[i].durable = true;
    for (size_t j = 0; j < i; ++j) {
      if (!log_[j].durable && related(log_[j], log_[i])) markDurable(j);
    }
  }

  static bool related(const Change& a, const Change& b) {
    const auto near = [](const std::string& x, const std::string& y) {
      return !x.empty() && !y.empty() &&
             (x == y || x.starts_with(y + "/") || y.starts_with(x + "/"));
    };
    return near(a.path, b.path) || near(a.path, b.path2) || near(a.path2, b.path) ||
           near(a.path2, b.path2);
  }

  void record(Change c) {
    replay(live_, c);
    log_.push_back(std::move(c));
  }

  std::vector<std::string> roots_;
  Image initial_;
  Image live_;
  std::vector<Change> log_;
  std::map<uint64_t, std::string> current_;
  std::map<uint64_t, std::string> durable_;
  uint64_t nextFile_ = 1;
};

FaultyFileOps::FaultyFileOps(FileOps& inner) : inner_(inner) {}
FaultyFileOps::~FaultyFileOps() = default;

void FaultyFileOps::trackPowerCut(std::vector<std::string> roots) {
  std::lock_guard lock(mu_);
  model_ = std::make_unique<PowerCutModel>(std::move(roots));
}

void FaultyFileOps::cutPowerAt(int n) {
  std::lock_guard lock(mu_);
  if (model_) model_->cutAt = n;
}

int FaultyFileOps::changesSoFar() const {
  std::lock_guard lock(mu_);
  return model_ ? model_->changes : 0;
}

size_t FaultyFileOps::unflushedChanges() const {
  std::lock_guard lock(mu_);
  return model_ ? model_->unflushed() : 0;
}

void FaultyFileOps::applyPowerCut(size_t keep) {
  std::lock_guard lock(mu_);
  if (!model_) return;
  model_->applyTo(keep);
  model_.reset();
}

void FaultyFileOps::noteWrite(uint64_t file, std::string_view data) {
  std::lock_guard lock(mu_);
  if (model_) model_->write(file, data);
}

bool FaultyFileOps::noteSync(uint64_t file) {
  std::lock_guard lock(mu_);
  if (!model_) return false;
  model_->sync(file);
  return true;
}

const char* FaultyFileOps::opName(Op op) {
  switch (op) {
    case Op::Stat:
      return "stat";
    case Op::Lstat:
      return "lstat";
    case Op::ReadDir:
      return "readDir";
    case Op::ReadFile:
      return "readFile";
    case Op::MkdirAll:
      return "mkdirAll";
    case Op::WriteFile:
      return "writeFile";
    case Op::OpenAppend:
      return "openAppend";
    case Op::CreateTemp:
      return "createTemp";
    case Op::Chmod:
      return "chmod";
    case Op::Rename:
      return "rename";
    case Op::Remove:
      return "remove";
    case Op::RemoveAll:
      return "removeAll";
    case Op::RealPath:
      return "realPath";
    case Op::CreateNew:
      return "createNew";
    case Op::SyncDir:
      return "syncDir";
    case Op::SyncFs:
      return "syncFs";
    case Op::Write:
      return "write";
    case Op::Sync:
      return "sync";
    case Op::Close:
      return "close";
    case Op::Inspect:
      return "inspect";
    case Op::Any:
      return "any";
  }
  return "?";
}

void FaultyFileOps::failNth(Op op, int n, Fault fault) {
  std::lock_guard lock(mu_);
  rules_.push_back({op, n, n, std::nullopt, -1, std::move(fault)});
}

void FaultyFileOps::failFrom(Op op, int n, Fault fault) {
  std::lock_guard lock(mu_);
  rules_.push_back({op, n, 0, std::nullopt, -1, std::move(fault)});
}

void FaultyFileOps::failPath(Op op, std::string pathSuffix, Fault fault) {
  failPathTimes(op, std::move(pathSuffix), -1, std::move(fault));
}

void FaultyFileOps::failPathTimes(Op op, std::string pathSuffix, int times, Fault fault) {
  std::lock_guard lock(mu_);
  rules_.push_back({op, 0, 0, std::move(pathSuffix), times, std::move(fault)});
}

void FaultyFileOps::setBeforeCall(std::function<void(const Call&)> hook) {
  std::lock_guard lock(mu_);
  beforeCall_ = std::move(hook);
}

void FaultyFileOps::reset() {
  std::lock_guard lock(mu_);
  rules_.clear();
  log_.clear();
  std::fill(std::begin(counts_), std::end(counts_), 0);
  failures_ = 0;
}

void FaultyFileOps::clearRules() {
  std::lock_guard lock(mu_);
  rules_.clear();
}

bool FaultyFileOps::matchesOp(Op rule, Op call) {
  if (rule == Op::Any) return true;
  if (rule == Op::Inspect) return call == Op::Stat || call == Op::Lstat;
  return rule == call;
}

int FaultyFileOps::countLocked(Op op) const {
  int total = 0;
  for (int i = 0; i < static_cast<int>(Op::Inspect); ++i) {
    if (matchesOp(op, static_cast<Op>(i))) total += counts_[i];
  }
  return total;
}

int FaultyFileOps::calls(Op op) const {
  std::lock_guard lock(mu_);
  return countLocked(op);
}

std::vector<FaultyFileOps::Call> FaultyFileOps::callLog() const {
  std::lock_guard lock(mu_);
  return log_;
}

std::vector<std::string> FaultyFileOps::log() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(log_.size());
  for (const auto& c : log_) {
    std::string line = fmt::format("{} {}", opName(c.op), c.path);
    if (!c.path2.empty()) line += " " + c.path2;
    out.push_back(std::move(line));
  }
  return out;
}

int FaultyFileOps::failures() const {
  std::lock_guard lock(mu_);
  return failures_;
}

std::optional<Error> FaultyFileOps::check(Op op, const std::string& path,
                                          const std::string& path2) {
  const Call call{op, path, path2};
  std::function<void(const Call&)> hook;
  {
    std::lock_guard lock(mu_);
    hook = beforeCall_;
  }
  if (hook) hook(call);

  std::lock_guard lock(mu_);
  log_.push_back(call);
  ++counts_[static_cast<int>(op)];
  if (model_ && isChange(op)) {
    if (!model_->cut && (op == Op::SyncFs || model_->covers(path) || model_->covers(path2))) {
      ++model_->changes;
      model_->cut = model_->cutAt > 0 && model_->changes >= model_->cutAt;
    }
    if (model_->cut) {
      ++failures_;
      return makeError(EIO, op, path, path2);
    }
  }
  for (auto& rule : rules_) {
    if (!matchesOp(rule.op, op)) continue;
    if (rule.pathSuffix) {
      if (rule.timesLeft == 0) continue;
      const bool hit = path.ends_with(*rule.pathSuffix) ||
                       (op == Op::Rename && path2.ends_with(*rule.pathSuffix));
      if (!hit) continue;
      if (rule.timesLeft > 0) --rule.timesLeft;
    } else {
      const int n = countLocked(rule.op);
      if (n < rule.from || (rule.to != 0 && n > rule.to)) continue;
    }
    ++failures_;
    return makeError(rule.fault, op, path, path2);
  }
  return std::nullopt;
}

Result<FileInfo> FaultyFileOps::stat(const std::string& path) {
  if (auto e = check(Op::Stat, path)) return fail(std::move(*e));
  return inner_.stat(path);
}

Result<FileInfo> FaultyFileOps::lstat(const std::string& path) {
  if (auto e = check(Op::Lstat, path)) return fail(std::move(*e));
  return inner_.lstat(path);
}

Result<std::vector<DirEntry>> FaultyFileOps::readDir(const std::string& path) {
  if (auto e = check(Op::ReadDir, path)) return fail(std::move(*e));
  return inner_.readDir(path);
}

Result<std::string> FaultyFileOps::readFile(const std::string& path) {
  if (auto e = check(Op::ReadFile, path)) return fail(std::move(*e));
  return inner_.readFile(path);
}

Status FaultyFileOps::mkdirAll(const std::string& path, uint32_t mode) {
  if (auto e = check(Op::MkdirAll, path)) return fail(std::move(*e));
  Status s = inner_.mkdirAll(path, mode);
  std::lock_guard lock(mu_);
  if (s && model_ && model_->covers(path)) model_->mkdirAll(path, mode);
  return s;
}

Status FaultyFileOps::writeFile(const std::string& path, std::string_view data, uint32_t mode) {
  if (auto e = check(Op::WriteFile, path)) return fail(std::move(*e));
  Status s = inner_.writeFile(path, data, mode);
  std::lock_guard lock(mu_);
  if (s && model_ && model_->covers(path)) model_->wroteWhole(path, data, mode);
  return s;
}

Result<std::unique_ptr<WritableFile>> FaultyFileOps::openAppend(const std::string& path,
                                                                uint32_t mode) {
  if (auto e = check(Op::OpenAppend, path)) return fail(std::move(*e));
  auto f = inner_.openAppend(path, mode);
  if (!f) return f;
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (model_ && model_->covers(path)) id = model_->opened(path, mode);
  }
  return std::make_unique<FaultyWritableFile>(*this, std::move(*f), id);
}

Result<std::unique_ptr<WritableFile>> FaultyFileOps::createTemp(const std::string& dir,
                                                                std::string_view pattern) {
  if (auto e = check(Op::CreateTemp, dir, std::string(pattern))) return fail(std::move(*e));
  auto f = inner_.createTemp(dir, pattern);
  if (!f) return f;
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (model_ && model_->covers((*f)->path())) id = model_->created((*f)->path(), 0600);
  }
  return std::make_unique<FaultyWritableFile>(*this, std::move(*f), id);
}

Result<std::unique_ptr<WritableFile>> FaultyFileOps::createNew(const std::string& path,
                                                               uint32_t mode) {
  if (auto e = check(Op::CreateNew, path)) return fail(std::move(*e));
  auto f = inner_.createNew(path, mode);
  if (!f) return f;
  uint64_t id = 0;
  {
    std::lock_guard lock(mu_);
    if (model_ && model_->covers(path)) id = model_->created(path, mode);
  }
  return std::make_unique<FaultyWritableFile>(*this, std::move(*f), id);
}

Status FaultyFileOps::chmod(const std::string& path, uint32_t mode) {
  if (auto e = check(Op::Chmod, path)) return fail(std::move(*e));
  Status s = inner_.chmod(path, mode);
  std::lock_guard lock(mu_);
  if (s && model_ && model_->covers(path)) model_->chmod(path, mode);
  return s;
}

Status FaultyFileOps::rename(const std::string& from, const std::string& to) {
  if (auto e = check(Op::Rename, from, to)) return fail(std::move(*e));
  Status s = inner_.rename(from, to);
  std::lock_guard lock(mu_);
  if (s && model_ && (model_->covers(from) || model_->covers(to))) model_->rename(from, to);
  return s;
}

Status FaultyFileOps::remove(const std::string& path) {
  if (auto e = check(Op::Remove, path)) return fail(std::move(*e));
  Status s = inner_.remove(path);
  std::lock_guard lock(mu_);
  if (s && model_ && model_->covers(path)) model_->remove(path);
  return s;
}

Status FaultyFileOps::removeAll(const std::string& path) {
  if (auto e = check(Op::RemoveAll, path)) return fail(std::move(*e));
  std::lock_guard lock(mu_);
  // Under the lock: the model must see the tree as it was before the removal.
  const bool followed = model_ && model_->covers(path);
  Status s = inner_.removeAll(path);
  if (s && followed) model_->removeAll(path);
  return s;
}

Result<std::string> FaultyFileOps::realPath(const std::string& path) {
  if (auto e = check(Op::RealPath, path)) return fail(std::move(*e));
  return inner_.realPath(path);
}

Status FaultyFileOps::syncDir(const std::string& dir) {
  if (auto e = check(Op::SyncDir, dir)) return fail(std::move(*e));
  {
    std::lock_guard lock(mu_);
    if (model_) {
      model_->syncDir(dir);
      return {};
    }
  }
  return inner_.syncDir(dir);
}

Status FaultyFileOps::syncFileSystems(const std::vector<std::string>& paths) {
  if (auto e = check(Op::SyncFs, paths.empty() ? std::string() : paths.front())) {
    return fail(std::move(*e));
  }
  {
    std::lock_guard lock(mu_);
    if (model_) {
      model_->syncAll();
      return {};
    }
  }
  return inner_.syncFileSystems(paths);
}

}  // namespace tarn
