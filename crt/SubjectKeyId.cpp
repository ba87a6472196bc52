#include "crt/internal.h"

namespace vantro::crt::internal {

std::optional<Bytes> SubjectKeyIdOf(const Certificate& cert) {
  for (const Extension& ext : cert.extensions) {
    if (ext.id != kSubjectKeyId) continue;
    der::Reader in(ext.value);
    Span id;
    if (!in.ReadOctetString(&id) || !in.ExpectEnd()) return std::nullopt;
    return Bytes(id.begin(), id.end());
  }
  return std::nullopt;
}

}  // namespace vantro::crt::internal
