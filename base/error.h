#pragma once
// Errors are values. An Error carries its full message and, optionally, the error it wraps
// (the cause), so callers can both print the message and ask what went wrong underneath.

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace tarn {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  /// A leaf error from the operating system: `sysCode` is the errno (POSIX) or the
  /// system error code (Windows); `notFound` marks "no such file or directory".
  static Error system(std::string message, int sysCode, bool notFound);
  /// An error whose full text is `message` and which keeps `cause` attached
  /// (the text normally contains the cause's message, as "%w" does).
  static Error wrapping(std::string message, Error cause);
  /// "prefix" + cause.message(), keeping the cause: the common "step: %w" form.
  static Error prefixed(std::string_view prefix, Error cause);

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  /// The system code of the innermost system error in the chain, or 0.
  int sysCode() const;
  /// True when this error or any cause is a "does not exist" system error.
  bool isNotFound() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  int sysCode_ = 0;
  bool notFound_ = false;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

}  // namespace tarn
