#pragma once
// Helpers shared by the ssh files; not part of the module's surface.
#include "ssh/ssh.h"
#include "utils/openssl_ptr.h"

namespace vantro::ssh::internal {

// A random 64-bit serial, never zero (OpenSSH reads zero as "no serial"), and
// a 32-octet nonce (it makes the signed bytes unpredictable to the subject).
[[nodiscard]] Result<uint64_t> RandomSerial();
[[nodiscard]] Result<Bytes> RandomNonce();

}  // namespace vantro::ssh::internal
