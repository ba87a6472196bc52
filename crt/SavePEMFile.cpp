#include "crt/crt.h"
#include "utils/utils.h"
#include "utils/wiped.h"

namespace vantro::crt {

Result<void> SavePEMFile(const std::string& filename, std::string_view blockType, Span data) {
  utils::Wiped pem{EncodePEM(blockType, data)};
  // Private keys are readable by the owner alone, whatever the umask allows.
  const bool isKey = blockType.ends_with("PRIVATE KEY");
  return isKey ? utils::WriteFileAtomically(filename, *pem, 0600, false)
               : utils::WriteFileAtomically(filename, *pem, 0666, true);
}

}  // namespace vantro::crt
