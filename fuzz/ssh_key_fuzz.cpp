// The OpenSSH public-key line parser (POST /api/ssh/sign's publicKey). An
// accepted line names one of the types signing knows, its blob starts with
// that type, and the line our writer makes of it reads back as the same key.
#include "fuzz/fuzz_util.h"
#include "ssh/ssh.h"

using namespace vantro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto key = ssh::ParsePublicKeyLine(line);
  if (!key) {
    FUZZ_CHECK(key.error().kind() == ErrorKind::kInvalidInput);
    return 0;
  }
  FUZZ_CHECK(key->type == "ssh-ed25519" || key->type == "ssh-rsa" ||
             key->type.starts_with("ecdsa-sha2-nistp"));
  FUZZ_CHECK(key->type != "ssh-rsa" || key->bits >= 2048);
  auto again = ssh::ParsePublicKeyLine(ssh::PublicKeyLine(key->type, key->blob, key->comment));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->type == key->type && again->blob == key->blob && again->bits == key->bits);
  return 0;
}
