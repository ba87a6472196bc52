#pragma once
// The one way secrets are wiped: a Wiped holds a buffer (a password, a key's
// DER, a decrypted plaintext), or refers to one that lives elsewhere, and
// overwrites its bytes with OPENSSL_cleanse however the scope is left.
//
//   utils::Wiped der{std::move(*keyDer)};     // owns the bytes
//   utils::Wiped wipe{request.CAKeyPassword}; // wipes a field in place
#include <openssl/crypto.h>

#include <utility>

namespace vantro::utils {

// Overwrites the bytes a string or vector holds now.
template <class Buffer>
void Wipe(Buffer& buffer) {
  if (!buffer.empty()) OPENSSL_cleanse(buffer.data(), buffer.size() * sizeof(buffer[0]));
}

template <class Buffer>
class Wiped {
 public:
  explicit Wiped(Buffer buffer) : value_(std::forward<Buffer>(buffer)) {}
  ~Wiped() { Wipe(value_); }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;

  auto& operator*() { return value_; }
  const auto& operator*() const { return value_; }
  auto* operator->() { return &value_; }

 private:
  Buffer value_;  // a reference when the buffer lives elsewhere
};
// An lvalue is wiped where it lives (Buffer deduces as a reference); an
// rvalue is moved in and owned.
template <class Buffer>
Wiped(Buffer&&) -> Wiped<Buffer>;

}  // namespace vantro::utils
