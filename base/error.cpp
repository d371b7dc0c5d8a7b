#include "base/error.h"

namespace tarn {

Error Error::system(std::string message, int sysCode, bool notFound) {
  Error e(std::move(message));
  e.sysCode_ = sysCode;
  e.notFound_ = notFound;
  return e;
}

Error Error::wrapping(std::string message, Error cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::prefixed(std::string_view prefix, Error cause) {
  std::string message(prefix);
  message += cause.message();
  return wrapping(std::move(message), std::move(cause));
}

int Error::sysCode() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->sysCode_ != 0) return e->sysCode_;
  }
  return 0;
}

bool Error::isNotFound() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->notFound_) return true;
  }
  return false;
}

}  // namespace tarn
