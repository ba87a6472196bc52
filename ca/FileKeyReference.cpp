// The file store's record of a root whose key is on a token: root.keyref in
// place of root.key (ca/internal.h has the layout).
#include <cerrno>

#include "ca/internal.h"
#include "utils/utils.h"

namespace vantro::ca::internal {

Result<std::optional<std::string>> ReadRootKeyReferenceFile() {
  auto path = utils::StorePath(kRootKeyRef);
  if (!path) return Fail(path.error());
  auto text = utils::ReadWholeFile(*path);
  if (!text) {
    // No reference, and the store's own trouble (a path component that is
    // not a directory) is left for the root certificate's reading to name.
    if (text.error().errnum() == ENOENT || text.error().errnum() == ENOTDIR) {
      return std::optional<std::string>();
    }
    return Fail(text.error());
  }
  return std::optional<std::string>(std::move(*text));
}

namespace {

// The root directory with its certificate and, when reference is not empty,
// the key reference; the certificate last, since a root counts as existing
// once it is there.
Result<void> CreateRootFiles(std::string_view certPem, std::string_view reference) {
  // As CreateRoot: the directory guards against an existing root, and a
  // failure removes what was made.
  if (auto dir = utils::CheckExistsOrCreateDir(kRootDir); !dir) return dir;
  auto certPath = utils::StorePath(kRootCert);
  auto refPath = utils::StorePath(kRootKeyRef);
  Result<void> written = !certPath  ? Fail(certPath.error())
                         : !refPath ? Fail(refPath.error())
                                    : utils::WriteFileAtomically(*refPath, reference, 0600, false);
  // The certificate last: a root counts as existing once it is there.
  if (written) written = utils::WriteFileAtomically(*certPath, certPem, 0666, true);
  if (!written) {
    if (auto rootDir = utils::StorePath(kRootDir)) (void)utils::RemoveAll(*rootDir);
  }
  return written;
}

}  // namespace

Result<void> CreateRootOnTokenFiles(std::string_view certPem, std::string_view reference) {
  if (reference.empty()) return Fail("the key reference is empty");
  return CreateRootFiles(certPem, reference);
}

Result<void> CreateRootWithoutKeyFiles(std::string_view certPem) {
  return CreateRootFiles(certPem, "");
}

Result<void> RemoveNewRootFiles() {
  auto rootDir = utils::StorePath(kRootDir);
  if (!rootDir) return Fail(rootDir.error());
  return utils::RemoveAll(*rootDir);
}

}  // namespace vantro::ca::internal
