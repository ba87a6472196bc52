// The first certificate of a PEM file, split into its fields, for readers that
// only need a field or two (expiry, serial number) and no summary.
#include "crt/crt.h"
#include "utils/utils.h"

namespace vantro::crt {

Result<std::unique_ptr<Certificate>> ReadCertificateFile(const std::string& path) {
  auto text = utils::ReadWholeFile(path);
  if (!text) return Fail(text.error());
  auto block = DecodeFirstPEM(*text);
  if (!block) return Fail(path + ": no PEM block");
  return ParseCertificateDER(block->bytes);
}

}  // namespace vantro::crt
