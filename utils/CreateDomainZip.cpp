#include <string>

#include "utils/utils.h"
#include "utils/zip.h"

namespace vantro::utils {

Result<std::string> CreateDomainZip(const std::string& certPath, const std::string& keyPath,
                                    std::string_view domain) {
  std::string buffer;
  ZipWriter writer(buffer);
  // The certificate goes first, so its failure is the one reported when both
  // files are unreadable.
  auto added = AddFileToZipWithName(writer, certPath, std::string(domain) + ".crt");
  // No key path: a certificate signed for a request, whose key its holder keeps.
  if (added && !keyPath.empty()) {
    added = AddFileToZipWithName(writer, keyPath, std::string(domain) + ".key");
  }
  auto closed = writer.Close();
  // What was written before a failure is dropped with the buffer: a partial
  // archive never leaves this function.
  if (!added) return Fail(added.error());
  // Writing into memory cannot fail; the close can only refuse an archive too
  // large for the plain (non-ZIP64) fields, which must not be sent either.
  if (!closed) return Fail(closed.error());
  return buffer;
}

}  // namespace vantro::utils
