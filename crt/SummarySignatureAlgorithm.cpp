// The summary's signature algorithm numbers.
#include <cstdint>
#include <optional>

#include "crt/internal.h"

namespace vantro::crt {
namespace {

const der::Oid kRsaPss = {1, 2, 840, 113549, 1, 1, 10};
const der::Oid kMgf1 = {1, 2, 840, 113549, 1, 1, 8};
using internal::kEd25519;
const der::Oid kSha256 = {2, 16, 840, 1, 101, 3, 4, 2, 1};
const der::Oid kSha384 = {2, 16, 840, 1, 101, 3, 4, 2, 2};
const der::Oid kSha512 = {2, 16, 840, 1, 101, 3, 4, 2, 3};

struct Listed {
  der::Oid oid;
  int number;
};

// Algorithms numbered by their identifier alone.
const Listed kByOid[] = {
    {{1, 2, 840, 113549, 1, 1, 4}, 2},      // md5WithRSAEncryption
    {{1, 2, 840, 113549, 1, 1, 5}, 3},      // sha1WithRSAEncryption
    {{1, 3, 14, 3, 2, 29}, 3},              // sha1WithRSAEncryption (OIW)
    {{1, 2, 840, 113549, 1, 1, 11}, 4},     // sha256WithRSAEncryption
    {{1, 2, 840, 113549, 1, 1, 12}, 5},     // sha384WithRSAEncryption
    {{1, 2, 840, 113549, 1, 1, 13}, 6},     // sha512WithRSAEncryption
    {{1, 2, 840, 10040, 4, 3}, 7},          // dsa-with-sha1
    {{2, 16, 840, 1, 101, 3, 4, 3, 2}, 8},  // dsa-with-sha256
    {{1, 2, 840, 10045, 4, 1}, 9},          // ecdsa-with-SHA1
    {{1, 2, 840, 10045, 4, 3, 2}, 10},      // ecdsa-with-SHA256
    {{1, 2, 840, 10045, 4, 3, 3}, 11},      // ecdsa-with-SHA384
    {{1, 2, 840, 10045, 4, 3, 4}, 12},      // ecdsa-with-SHA512
};

// A hash AlgorithmIdentifier whose parameters are absent or NULL.
std::optional<der::Oid> ReadHash(der::Reader& in) {
  der::Reader alg;
  der::Oid oid;
  if (!in.ReadElement(der::kSequence, &alg) || !alg.ReadOid(&oid)) return std::nullopt;
  if (!alg.Empty() && !alg.ReadNull()) return std::nullopt;
  if (!alg.ExpectEnd()) return std::nullopt;
  return oid;
}

// One explicitly tagged element [n] holding exactly one inner element.
bool ReadExplicit(der::Reader& in, unsigned n, der::Reader* content) {
  return in.ReadElement(der::ContextConstructed(n), content);
}

// RSASSA-PSS-params (RFC 4055 3.1). Only the three profiles of RFC 4055 3.3
// are numbered: hash SHA-256/384/512, MGF1 over the same hash, the salt as
// long as the hash, trailer field 1. The defaults (SHA-1, salt 20) match none.
int PssNumber(uint8_t tag, Span params) {
  if (tag != der::kSequence) return 0;
  der::Reader p(params), box;
  if (!ReadExplicit(p, 0, &box)) return 0;
  auto hash = ReadHash(box);
  if (!hash || !box.ExpectEnd()) return 0;

  der::Reader mgfSeq;
  der::Oid mgfOid;
  if (!ReadExplicit(p, 1, &box) || !box.ReadElement(der::kSequence, &mgfSeq) || !box.ExpectEnd() ||
      !mgfSeq.ReadOid(&mgfOid) || mgfOid != kMgf1) {
    return 0;
  }
  auto mgfHash = ReadHash(mgfSeq);
  if (!mgfHash || !mgfSeq.ExpectEnd() || *mgfHash != *hash) return 0;

  int64_t salt = 0;
  if (!ReadExplicit(p, 2, &box) || !box.ReadInt64(&salt) || !box.ExpectEnd()) return 0;

  bool hasTrailer = false;
  if (!p.ReadOptional(der::ContextConstructed(3), &box, &hasTrailer)) return 0;
  if (hasTrailer) {
    int64_t trailer = 0;
    if (!box.ReadInt64(&trailer) || !box.ExpectEnd() || trailer != 1) return 0;
  }
  if (!p.ExpectEnd()) return 0;

  if (*hash == kSha256 && salt == 32) return 13;
  if (*hash == kSha384 && salt == 48) return 14;
  if (*hash == kSha512 && salt == 64) return 15;
  return 0;
}

}  // namespace

int SignatureAlgorithmNumber(Span algorithmIdentifier) {
  der::Reader in(algorithmIdentifier), alg;
  der::Oid oid;
  if (!in.ReadElement(der::kSequence, &alg) || !alg.ReadOid(&oid)) return 0;
  bool hasParams = !alg.Empty();
  uint8_t tag = 0;
  Span params;
  if (hasParams && (!alg.ReadAny(&tag, &params) || !alg.ExpectEnd())) return 0;

  if (oid == kRsaPss) return hasParams ? PssNumber(tag, params) : 0;
  if (oid == kEd25519) return hasParams ? 0 : 16;
  for (const Listed& l : kByOid) {
    if (l.oid == oid) return l.number;
  }
  return 0;
}

}  // namespace vantro::crt
