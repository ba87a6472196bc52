#include <openssl/crypto.h>

#include "crt/crt.h"
#include "utils/utils.h"

namespace vantro::crt {

Result<void> SavePEMFile(const std::string& filename, std::string_view blockType, Span data) {
  std::string pem = EncodePEM(blockType, data);
  // Private keys are readable by the owner alone, whatever the umask allows.
  const bool isKey = blockType.ends_with("PRIVATE KEY");
  auto written = isKey ? utils::WriteFileAtomically(filename, pem, 0600, false)
                       : utils::WriteFileAtomically(filename, pem, 0666, true);
  OPENSSL_cleanse(pem.data(), pem.size());
  return written;
}

}  // namespace vantro::crt
