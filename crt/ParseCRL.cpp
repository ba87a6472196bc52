// Reads back the store's own CRL (RFC 5280, 5.1) for the next signing and for
// the listing's revoked marks. Strict like the certificate parser: anything
// that is not the shape EncodeCRL writes is refused.
#include "crt/internal.h"

namespace vantro::crt {
namespace {

using internal::kCrlNumber;
using internal::kReasonCode;
// DER tag of ENUMERATED, the type inside a reasonCode extension.
constexpr uint8_t kEnumerated = 0x0a;

Result<CrlContent> Malformed() { return Fail("x509: malformed CRL"); }

// Extension ::= SEQUENCE { extnID, critical BOOLEAN DEFAULT FALSE, extnValue }
bool ReadExtension(der::Reader& exts, der::Oid* id, Span* value) {
  der::Reader ext;
  bool critical = false;
  if (!exts.ReadElement(der::kSequence, &ext) || !ext.ReadOid(id)) return false;
  // The flag is read only to step past it to the value; callers never see it.
  if (ext.PeekTag() == der::kBoolean && !ext.ReadBoolean(&critical)) return false;
  return ext.ReadOctetString(value) && ext.ExpectEnd();
}

// Takes one entry off the front of list. On false, e may be half filled, so the caller drops it.
bool ReadEntry(der::Reader& list, RevokedEntry* e) {
  der::Reader entry;
  Span serial;
  if (!list.ReadElement(der::kSequence, &entry) || !entry.ReadIntegerBytes(&serial) ||
      !entry.ReadTime(&e->date)) {
    return false;
  }
  // Copied, because serial only points into the DER being parsed.
  e->serial.assign(serial.begin(), serial.end());
  // Entry extensions are optional: an entry of just serial and date ends here and keeps its
  // default reason.
  if (entry.Empty()) return true;
  der::Reader exts;
  if (!entry.ReadElement(der::kSequence, &exts) || !entry.ExpectEnd()) return false;
  while (!exts.Empty()) {
    der::Oid id;
    Span value;
    if (!ReadExtension(exts, &id, &value)) return false;
    if (id != kReasonCode) continue;
    der::Reader v(value);
    Span code;
    // One content byte exactly: 0a 01 04 gives reason 4, while 0a 02 00 04 is refused.
    if (!v.ReadElement(kEnumerated, &code) || !v.ExpectEnd() || code.size() != 1) return false;
    e->reason = code[0];
  }
  return true;
}

}  // namespace

Result<CrlContent> ParseCRL(Span der) {
  der::Reader in(der), crl, tbs;
  // crl is not checked for its end yet: the signature fields after tbs are read last.
  if (!in.ReadElement(der::kSequence, &crl) || !in.ExpectEnd() ||
      !crl.ReadElement(der::kSequence, &tbs)) {
    return Malformed();
  }
  CrlContent out;
  int64_t version = 0;
  uint8_t tag = 0;
  Span skipped;
  // Version 1 as encoded means v2. The two skipped sequences are the signature algorithm and the
  // issuer, in that order.
  if (!tbs.ReadInt64(&version) || version != 1 || !tbs.ReadElement(der::kSequence, &skipped) ||
      !tbs.ReadElement(der::kSequence, &skipped) || !tbs.ReadTime(&out.thisUpdate) ||
      !tbs.ReadTime(&out.nextUpdate)) {
    return Malformed();
  }
  // The revoked list may be absent; its SEQUENCE tag tells it from the [0] extensions, which must
  // follow either way.
  if (tbs.PeekTag() == der::kSequence) {
    der::Reader list;
    if (!tbs.ReadElement(der::kSequence, &list)) return Malformed();
    while (!list.Empty()) {
      RevokedEntry e;
      if (!ReadEntry(list, &e)) return Malformed();
      out.revoked.push_back(std::move(e));
    }
  }
  der::Reader explicitTag, exts;
  if (!tbs.ReadElement(der::ContextConstructed(0), &explicitTag) ||
      !explicitTag.ReadElement(der::kSequence, &exts) || !explicitTag.ExpectEnd() ||
      !tbs.ExpectEnd()) {
    return Malformed();
  }
  // Tracked apart from out.number, since 0 is a valid CRL number and cannot stand for a missing
  // one.
  bool haveNumber = false;
  while (!exts.Empty()) {
    der::Oid id;
    Span value;
    if (!ReadExtension(exts, &id, &value)) return Malformed();
    if (id != kCrlNumber) continue;
    der::Reader v(value);
    if (!v.ReadInt64(&out.number) || !v.ExpectEnd() || out.number < 0) return Malformed();
    haveNumber = true;
  }
  Span algorithm, signature;
  // Only the shape of the algorithm and signature is checked here; the signature is not verified.
  if (!haveNumber || !crl.ReadAny(&tag, &algorithm) || tag != der::kSequence ||
      !crl.ReadElement(der::kBitString, &signature) || !crl.ExpectEnd()) {
    return Malformed();
  }
  return out;
}

}  // namespace vantro::crt
