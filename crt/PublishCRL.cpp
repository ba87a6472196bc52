// The store's CRL, STORE/root/crl.der: the one revocation list. Each change
// signs a whole new CRL with the next number and replaces the file
// atomically, so readers see the old CRL or the new one and a crash never
// loses an earlier revocation.
#include <cerrno>
#include <mutex>

#include "crt/crt.h"
#include "utils/utils.h"

namespace vantro::crt {
namespace {

// Read-modify-write of the CRL file: two revocations at once must not sign
// two CRLs with the same number, nor drop each other's entry.
std::mutex& CrlMutex() {
  static std::mutex m;
  return m;
}

Result<std::optional<CrlContent>> LoadContent() {
  auto der = LoadStoredCRL();
  if (!der) return Fail(der.error());
  if (!*der) return std::optional<CrlContent>();
  auto content = ParseCRL(**der);
  if (!content) return Fail(content.error());
  return std::optional<CrlContent>(std::move(*content));
}

Result<void> SignAndStore(CrlContent crl, const RootCA& root, int64_t now) {
  crl.number += 1;
  crl.thisUpdate = now;
  crl.nextUpdate = now + kCrlLifetimeSeconds;
  auto der = EncodeCRL(crl, *root.cert, root.key.get());
  if (!der) return Fail(der.error());
  auto path = utils::StorePath("root/crl.der");
  if (!path) return Fail(path.error());
  const std::string_view bytes(reinterpret_cast<const char*>(der->data()), der->size());
  return utils::WriteFileAtomically(*path, bytes, 0666, true);
}

}  // namespace

Result<std::optional<Bytes>> LoadStoredCRL() {
  auto path = utils::StorePath("root/crl.der");
  if (!path) return Fail(path.error());
  auto text = utils::ReadWholeFile(*path);
  if (!text) {
    if (text.error() == utils::FileErrorText("open", *path, ENOENT)) {
      return std::optional<Bytes>();
    }
    return Fail(text.error());
  }
  return std::optional<Bytes>(Bytes(text->begin(), text->end()));
}

Result<void> RevokeSerial(const RootCA& root, Span serial, int reason, int64_t now) {
  std::lock_guard lock(CrlMutex());
  auto current = LoadContent();
  if (!current) return Fail(current.error());
  CrlContent crl = current->value_or(CrlContent{});
  for (const RevokedEntry& e : crl.revoked) {
    if (std::equal(e.serial.begin(), e.serial.end(), serial.begin(), serial.end())) {
      return Fail("certificate already revoked", ErrorKind::kAlreadyExists);
    }
  }
  crl.revoked.push_back(RevokedEntry{Bytes(serial.begin(), serial.end()), now, reason});
  return SignAndStore(std::move(crl), root, now);
}

namespace {

// A CRL is re-signed once half of its lifetime is gone; none at all counts as
// stale too, so the published address never stays empty.
bool Stale(const std::optional<CrlContent>& current, int64_t now) {
  if (!current) return true;
  return now >= current->thisUpdate + (current->nextUpdate - current->thisUpdate) / 2;
}

}  // namespace

Result<bool> CrlIsStale(int64_t now) {
  std::lock_guard lock(CrlMutex());
  auto current = LoadContent();
  if (!current) return Fail(current.error());
  return Stale(*current, now);
}

Result<bool> RefreshCrlIfStale(const RootCA& root, int64_t now) {
  std::lock_guard lock(CrlMutex());
  auto current = LoadContent();
  if (!current) return Fail(current.error());
  if (!Stale(*current, now)) return false;
  auto stored = SignAndStore(current->value_or(CrlContent{}), root, now);
  if (!stored) return Fail(stored.error());
  return true;
}

}  // namespace vantro::crt
