// The file store's sub-CA request: two files at the store's top level (the
// listing shows directories only), the key 0600 and written first, so a CSR
// on disk always has its key.
#include <unistd.h>

#include <cerrno>

#include "ca/internal.h"
#include "utils/utils.h"

namespace vantro::ca::internal {

Result<void> WriteSubCaRequestFiles(std::string_view keyPem, std::string_view csrPem) {
  auto key = utils::StorePath(kSubCaKey);
  auto csr = utils::StorePath(kSubCaCsr);
  if (!key) return Fail(key.error());
  if (!csr) return Fail(csr.error());
  if (auto ok = utils::WriteFileAtomically(*key, keyPem, 0600, false); !ok) return ok;
  return utils::WriteFileAtomically(*csr, csrPem, 0666, true);
}

Result<std::optional<StoredPair>> ReadSubCaRequestFiles() {
  auto key = utils::StorePath(kSubCaKey);
  auto csr = utils::StorePath(kSubCaCsr);
  if (!key) return Fail(key.error());
  if (!csr) return Fail(csr.error());
  auto csrText = utils::ReadWholeFile(*csr);
  if (!csrText) {
    if (csrText.error().errnum() == ENOENT) return std::optional<StoredPair>();
    return Fail(csrText.error());
  }
  auto keyText = utils::ReadWholeFile(*key);
  if (!keyText) return Fail(keyText.error());
  return std::optional<StoredPair>(StoredPair{std::move(*csrText), std::move(*keyText)});
}

Result<void> RemoveSubCaRequestFiles() {
  for (auto name : {kSubCaCsr, kSubCaKey}) {
    auto path = utils::StorePath(name);
    if (!path) return Fail(path.error());
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
      return Fail(utils::FileError("unlink", *path, errno));
    }
  }
  return {};
}

}  // namespace vantro::ca::internal
