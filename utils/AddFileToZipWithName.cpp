#include <string.h>

#include "utils/utils.h"
#include "utils/zip.h"

namespace vantro::utils {

Result<void> AddFileToZipWithName(ZipWriter& zipWriter, const std::string& filePath,
                                  std::string_view fileName) {
  // Read first: a file that cannot be read starts no member.
  auto content = ReadWholeFile(filePath);
  if (!content) return Fail(content.error());
  auto added = zipWriter.CreateHeader(fileName);
  if (added) added = zipWriter.Write(*content);
  // The content may be a private key; do not leave it in freed memory.
  explicit_bzero(content->data(), content->size());
  return added;
}

}  // namespace vantro::utils
