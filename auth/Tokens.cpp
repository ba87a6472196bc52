// API tokens for scripts: "vt_" and 256 random bits. Only the SHA-256 of the
// text is stored: with that much randomness nobody can search for a token
// from its digest, so a slow password KDF would only slow every request.
// Tokens are held here after the first read; "last used" reaches the store
// at most once a minute per token, so a busy script does not rewrite the file
// on every request.
#include <openssl/crypto.h>

#include <algorithm>
#include <mutex>

#include "auth/auth.h"
#include "auth/internal.h"
#include "ca/ca.h"
#include "log/log.h"
#include "utils/utils.h"

namespace vantro::auth {
namespace {

constexpr int64_t kLastUsedResolution = 60;

std::mutex mutex;
std::optional<std::vector<ca::TokenRecord>>& Cache() {
  static auto* cache = new std::optional<std::vector<ca::TokenRecord>>();
  return *cache;
}

Result<std::vector<ca::TokenRecord>*> LoadedLocked() {
  auto& cache = Cache();
  if (!cache) {
    auto read = ca::Files().ListTokens();
    if (!read) return Fail(read.error());
    cache = std::move(*read);
  }
  return &*cache;
}

std::string DigestHex(std::string_view token) {
  const std::string raw = internal::Sha256(token);
  return utils::Hex(std::span(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()));
}

TokenInfo InfoOf(const ca::TokenRecord& t) {
  return TokenInfo{t.name,    t.owner,   ParseRole(t.role).value_or(Role::kViewer),
                   t.created, t.expires, t.lastUsed};
}

}  // namespace

Result<std::string> CreateToken(std::string_view owner, std::string_view name, Role role,
                                int days) {
  if (!IsAccountName(name)) {
    return Fail("invalid token name: 1 to 64 of A-Z a-z 0-9 . _ @ -", ErrorKind::kInvalidInput);
  }
  if (days < 1 || days > 3650) {
    return Fail("days must be between 1 and 3650", ErrorKind::kInvalidInput);
  }
  std::string token = std::string(kTokenPrefix) + internal::RandomHex(32);
  ca::TokenRecord t;
  t.name = name;
  t.role = RoleName(role);
  t.owner = owner;
  t.digest = DigestHex(token);
  t.created = internal::Now();
  t.expires = t.created + int64_t{days} * 86400;
  std::lock_guard lock(mutex);
  auto all = LoadedLocked();
  if (!all) return Fail(all.error());
  if (std::any_of((*all)->begin(), (*all)->end(), [&](const auto& x) { return x.name == name; })) {
    return Fail("token already exists", ErrorKind::kAlreadyExists);
  }
  if ((*all)->size() >= kMaxTokens) return Fail("too many tokens", ErrorKind::kForbidden);
  if (auto put = ca::Files().PutToken(t); !put) {
    Cache().reset();
    return Fail(put.error());
  }
  (*all)->push_back(t);
  return token;
}

Result<std::vector<TokenInfo>> ListTokens(std::optional<std::string_view> owner) {
  std::lock_guard lock(mutex);
  auto all = LoadedLocked();
  if (!all) return Fail(all.error());
  std::vector<TokenInfo> out;
  for (const auto& t : **all) {
    if (!owner || t.owner == *owner) out.push_back(InfoOf(t));
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

Result<void> DeleteToken(std::string_view name, std::optional<std::string_view> owner) {
  std::lock_guard lock(mutex);
  auto all = LoadedLocked();
  if (!all) return Fail(all.error());
  auto it =
      std::find_if((*all)->begin(), (*all)->end(), [&](const auto& t) { return t.name == name; });
  if (it == (*all)->end()) return Fail("token not found", ErrorKind::kNotFound);
  if (owner && it->owner != *owner) {
    return Fail("forbidden: the token is another account's; role admin required",
                ErrorKind::kForbidden);
  }
  // Gone from memory first: the token stops working now even if the file
  // cannot be rewritten.
  (*all)->erase(it);
  if (auto removed = ca::Files().RemoveToken(name); !removed) {
    Cache().reset();
    return removed;
  }
  return {};
}

std::optional<Principal> CheckToken(std::string_view token) {
  if (!token.starts_with(kTokenPrefix) || token.size() != kTokenPrefix.size() + 64) {
    return std::nullopt;
  }
  const std::string digest = DigestHex(token);
  const int64_t now = internal::Now();
  std::lock_guard lock(mutex);
  auto all = LoadedLocked();
  if (!all) return std::nullopt;
  for (auto& t : **all) {
    if (t.digest.size() != digest.size() ||
        CRYPTO_memcmp(t.digest.data(), digest.data(), digest.size()) != 0) {
      continue;
    }
    if (now >= t.expires) return std::nullopt;
    auto role = ParseRole(t.role);
    if (!role) return std::nullopt;
    return Principal{"token:" + t.name, *role, true};
  }
  return std::nullopt;
}

void NoteTokenUse(std::string_view user) {
  if (!user.starts_with("token:")) return;
  const std::string_view name = user.substr(6);
  const int64_t now = internal::Now();
  std::lock_guard lock(mutex);
  auto all = LoadedLocked();
  if (!all) return;
  for (auto& t : **all) {
    if (t.name != name || now - t.lastUsed < kLastUsedResolution) continue;
    t.lastUsed = now;
    if (auto put = ca::Files().PutToken(t); !put) {
      log::Printf("auth: token last use not recorded: " + put.error().text());
    }
  }
}

}  // namespace vantro::auth
