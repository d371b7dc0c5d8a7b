#pragma once
// Exclusive locks on lock files, held by one holder at a time across processes. The system
// releases a lock when its holder closes it or dies, so a lock can never go stale.

#include <memory>
#include <string>

#include "base/error.h"

namespace tarn {

/// A held lock; destroying it releases the lock. The lock file itself stays: removing it
/// would let a later holder lock a new file while another still holds the old one.
class FileLock {
 public:
  virtual ~FileLock() = default;
  virtual const std::string& path() const = 0;
};

/// Tries once to take the exclusive lock on `path`, creating the file (0644) when it is
/// missing. nullptr, and no error, when another holder (another process, or another
/// FileLock of this process) has it; an error when the file cannot be opened or locked.
/// Programs this process starts never inherit the lock.
Result<std::unique_ptr<FileLock>> tryLockFile(const std::string& path);

}  // namespace tarn
