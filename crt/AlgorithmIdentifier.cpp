// AlgorithmIdentifier reading, shared by the certificate and key-file parsers.
#include "crt/internal.h"

namespace vantro::crt::internal {

bool ReadAlgorithmIdentifier(der::Reader& r, AlgorithmIdentifier* out) {
  der::Reader seq;
  Span whole;
  if (!r.ReadElement(der::kSequence, &seq, &whole) || !seq.ReadOid(&out->oid)) return false;
  out->whole = whole;
  out->hasParams = !seq.Empty();
  if (out->hasParams && !seq.ReadAny(nullptr, nullptr, &out->params)) return false;
  out->trailing = !seq.Empty();
  return true;
}

}  // namespace vantro::crt::internal
