// Revocation: the signed CRL of each issuer is its only revocation list. Each
// change signs a whole new CRL with the next number and the store replaces it
// atomically, so readers see the old CRL or the new one and a crash never
// loses an earlier revocation.
#include <algorithm>
#include <mutex>

#include "ca/ca.h"

namespace vantro::ca {
namespace {

// Read-modify-write of a CRL: two revocations at once must not sign two CRLs
// with the same number, nor drop each other's entry.
std::mutex& CrlMutex() {
  static std::mutex m;
  return m;
}

Result<std::optional<crt::CrlContent>> LoadContent(Store& store, CrlOf whose) {
  auto der = store.ReadCrl(whose);
  if (!der) return Fail(der.error());
  if (!*der) return std::optional<crt::CrlContent>();
  auto content = crt::ParseCRL(**der);
  if (!content) return Fail(content.error());
  return std::optional<crt::CrlContent>(std::move(*content));
}

Result<void> SignAndStore(Store& store, crt::CrlContent crl, const Issuer& issuer, int64_t now,
                          int64_t lifetime) {
  crl.number += 1;
  crl.thisUpdate = now;
  crl.nextUpdate = now + lifetime;
  auto der = issuer.SignCrl(crl);
  if (!der) return Fail(der.error());
  return store.WriteCrl(issuer.Crl(), *der);
}

// A CRL is re-signed once half of its lifetime is gone; none at all counts as
// stale too, so the published address never stays empty.
bool Stale(const std::optional<crt::CrlContent>& current, int64_t now) {
  if (!current) return true;
  return now >= current->thisUpdate + (current->nextUpdate - current->thisUpdate) / 2;
}

bool Listed(const crt::CrlContent& crl, Span serial) {
  return std::any_of(crl.revoked.begin(), crl.revoked.end(), [&](const crt::RevokedEntry& e) {
    return std::equal(e.serial.begin(), e.serial.end(), serial.begin(), serial.end());
  });
}

}  // namespace

Result<std::optional<Bytes>> LoadCrl(Store& store, CrlOf whose) { return store.ReadCrl(whose); }

Result<void> Revoke(Store& store, const Issuer& issuer, Span serial, int reason, int64_t now,
                    int64_t lifetime) {
  std::lock_guard lock(CrlMutex());
  auto current = LoadContent(store, issuer.Crl());
  if (!current) return Fail(current.error());
  crt::CrlContent crl = current->value_or(crt::CrlContent{});
  if (Listed(crl, serial)) return Fail("certificate already revoked", ErrorKind::kAlreadyExists);
  crl.revoked.push_back(crt::RevokedEntry{Bytes(serial.begin(), serial.end()), now, reason});
  return SignAndStore(store, std::move(crl), issuer, now, lifetime);
}

Result<bool> SeedCrl(Store& store, const Issuer& issuer, crt::CrlContent content, int64_t now,
                     int64_t lifetime) {
  std::lock_guard lock(CrlMutex());
  auto current = store.ReadCrl(issuer.Crl());
  if (!current) return Fail(current.error());
  if (*current) return false;
  auto stored = SignAndStore(store, std::move(content), issuer, now, lifetime);
  if (!stored) return Fail(stored.error());
  return true;
}

Result<bool> IsRevoked(Store& store, CrlOf whose, Span serial) {
  std::lock_guard lock(CrlMutex());
  auto current = LoadContent(store, whose);
  if (!current) return Fail(current.error());
  return current->has_value() && Listed(**current, serial);
}

Result<bool> CrlIsStale(Store& store, CrlOf whose, int64_t now) {
  std::lock_guard lock(CrlMutex());
  auto current = LoadContent(store, whose);
  if (!current) return Fail(current.error());
  return Stale(*current, now);
}

Result<bool> RefreshCrlIfStale(Store& store, const Issuer& issuer, int64_t now, int64_t lifetime) {
  std::lock_guard lock(CrlMutex());
  auto current = LoadContent(store, issuer.Crl());
  if (!current) return Fail(current.error());
  if (!Stale(*current, now)) return false;
  auto stored = SignAndStore(store, current->value_or(crt::CrlContent{}), issuer, now, lifetime);
  if (!stored) return Fail(stored.error());
  return true;
}

Result<void> ResignCrl(Store& store, const Issuer& issuer, int64_t now, int64_t lifetime) {
  std::lock_guard lock(CrlMutex());
  auto current = LoadContent(store, issuer.Crl());
  if (!current) return Fail(current.error());
  return SignAndStore(store, current->value_or(crt::CrlContent{}), issuer, now, lifetime);
}

}  // namespace vantro::ca
