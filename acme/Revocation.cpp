// Revocation (RFC 8555, section 7.6) and the intermediate's CRL (RFC 5280,
// section 5). Every issued chain is kept under the store's ACME records by its
// serial (lower-case hex) with a record of its account and names. The
// intermediate's signed CRL is its only revocation list (ca::Revoke): a
// revocation re-signs it, and it is re-signed when half of its week is gone.
// A store written before kept the list in revoked.json; its entries move into
// the first CRL (the file is then renamed revoked.json.migrated).
#include <sys/stat.h>

#include <boost/json/serialize.hpp>

#include "acme/acme.h"
#include "acme/internal.h"
#include "log/log.h"
#include "utils/utils.h"

namespace vantro::acme::internal {
namespace {

constexpr int64_t kCrlValidity = 7 * 86400;

// The entries of a revoked.json written before the CRL was the list:
// [{"serial": HEX, "revokedAt": SECONDS, "reason": CODE?}, ...].
std::optional<std::vector<crt::RevokedEntry>> ReadLegacyList() {
  auto path = AcmePath("revoked.json");
  if (!path) return std::nullopt;
  auto text = utils::ReadWholeFile(*path);
  if (!text) return std::nullopt;
  std::vector<crt::RevokedEntry> out;
  auto v = ParseJson(*text);
  if (!v || !v->is_array()) {
    log::Printf("acme: revoked.json is damaged");
    return out;
  }
  for (const auto& e : v->get_array()) {
    if (!e.is_object()) continue;
    const auto& o = e.get_object();
    auto serial = o.find("serial");
    auto at = o.find("revokedAt");
    auto reason = o.find("reason");
    if (serial == o.end() || !serial->value().is_string() || at == o.end() ||
        !at->value().is_int64())
      continue;
    auto bytes = utils::FromHex(serial->value().get_string());
    if (!bytes || bytes->empty()) continue;
    int code = crt::kReasonUnspecified;
    if (reason != o.end() && reason->value().is_int64() &&
        crt::IsReasonCode(reason->value().get_int64())) {
      code = static_cast<int>(reason->value().get_int64());
    }
    out.push_back({std::move(*bytes), at->value().get_int64(), code});
  }
  return out;
}

// The intermediate's first CRL: the entries of an old revoked.json, if any,
// numbered from the current time on, since the CRLs signed before were
// numbered by the second they were made and numbers must keep growing.
Result<void> EnsureCrl(const Issuer& issuer) {
  auto stored = ca::LoadCrl(ca::Files(), ca::CrlOf::kAcme);
  if (!stored) return Fail(stored.error());
  if (*stored) return {};
  crt::CrlContent content;
  const int64_t now = Now();
  content.number = now - 1;
  auto legacy = ReadLegacyList();
  if (legacy) content.revoked = std::move(*legacy);
  auto seeded = ca::SeedCrl(ca::Files(), *issuer.signer, std::move(content), now, kCrlValidity);
  if (!seeded) return Fail(seeded.error());
  if (legacy && *seeded) {
    auto path = AcmePath("revoked.json");
    if (path && ::rename(path->c_str(), (*path + ".migrated").c_str()) != 0) {
      log::Printf("acme: revoked.json moved into the CRL but could not be renamed");
    }
    log::Printf("acme: " + std::to_string(legacy->size()) +
                " revocation(s) of revoked.json moved into the intermediate's CRL");
  }
  return {};
}

struct IssuedRecord {
  Bytes leaf;
  std::string accountId;
  std::vector<Identifier> names;
};

Answer<IssuedRecord> FindIssued(const std::string& serialHex) {
  if (!IsIdText(serialHex)) return Refuse(404, "malformed", "this certificate was not issued here");
  auto pem = AcmePath("certs/" + serialHex + ".pem");
  auto meta = AcmePath("certs/" + serialHex + ".json");
  auto chain = pem ? utils::ReadWholeFile(*pem) : Result<std::string>(Fail(pem.error()));
  auto record = meta ? utils::ReadWholeFile(*meta) : Result<std::string>(Fail(meta.error()));
  if (!chain || !record) return Refuse(404, "malformed", "this certificate was not issued here");
  auto block = crt::DecodeFirstPEM(*chain);
  auto v = ParseJson(*record);
  if (!block || !v || !v->is_object() || !v->get_object().contains("account") ||
      !v->get_object().at("account").is_string()) {
    return Refuse(500, "serverInternal", "the issued certificate's record is damaged");
  }
  IssuedRecord out{
      std::move(block->bytes), std::string(v->get_object().at("account").get_string()), {}};
  if (auto ids = v->get_object().find("identifiers");
      ids != v->get_object().end() && ids->value().is_array()) {
    for (const auto& id : ids->value().get_array()) {
      if (!id.is_object() || !id.get_object().contains("value") ||
          !id.get_object().at("value").is_string())
        continue;
      out.names.push_back({"", std::string(id.get_object().at("value").get_string())});
    }
  }
  return out;
}

bool IsReasonCode(int64_t code) { return code >= 0 && code <= 10 && code != 7; }

}  // namespace

Answer<void> RecordRevocation(const Issuer& issuer, const std::string& serialHex, int reason) {
  auto serial = utils::FromHex(serialHex);
  if (!serial || serial->empty())
    return Refuse(404, "malformed", "this certificate was not issued here");
  auto revoked = EnsureCrl(issuer);
  if (revoked) {
    revoked = ca::Revoke(ca::Files(), *issuer.signer, *serial,
                         reason < 0 ? crt::kReasonUnspecified : reason, Now(), kCrlValidity);
  }
  if (!revoked) {
    if (revoked.error().kind() == ErrorKind::kAlreadyExists) {
      return Refuse(400, "alreadyRevoked", "revoked already");
    }
    log::Printf("acme: " + revoked.error());
    return Refuse(500, "serverInternal", "the revocation could not be stored");
  }
  return {};
}

Result<void> StoreIssued(const IssuedCert& cert, const std::string& accountId,
                         const std::vector<Identifier>& names) {
  if (auto dir = EnsureAcmeDir("certs"); !dir) return dir;
  boost::json::array list;
  for (const Identifier& id : names)
    list.push_back(boost::json::object{{"type", id.type}, {"value", id.value}});
  boost::json::object record{{"account", accountId},
                             {"identifiers", std::move(list)},
                             {"notAfter", cert.notAfter},
                             {"issuedAt", Now()}};
  auto meta = AcmePath("certs/" + cert.serialHex + ".json");
  auto pem = AcmePath("certs/" + cert.serialHex + ".pem");
  if (!meta || !pem) return Fail(meta ? pem.error() : meta.error());
  // The record first: a chain on disk always has its owner beside it.
  if (auto w =
          utils::WriteFileAtomically(*meta, boost::json::serialize(record) + "\n", 0600, false);
      !w)
    return w;
  return utils::WriteFileAtomically(*pem, cert.chainPem, 0666, true);
}

void ServeRevokeCert(http::ResponseWriter& w, http::Request& r) {
  auto caller = Authenticate(r, Signer::kEither);
  if (!caller) return SendProblem(w, r, caller.error());
  auto payload = PayloadObject(*caller);
  if (!payload) return SendProblem(w, r, payload.error());
  auto field = payload->find("certificate");
  if (field == payload->end() || !field->value().is_string()) {
    return SendProblem(w, r, Problem{400, "malformed", "revokeCert needs a certificate"});
  }
  auto der = Base64UrlDecode(field->value().get_string());
  auto cert =
      der ? crt::ParseCertificateDER(*der) : Result<std::unique_ptr<crt::Certificate>>(Fail("x"));
  if (!cert)
    return SendProblem(w, r, Problem{400, "malformed", "the certificate is not DER X.509"});
  int reason = -1;
  if (auto rc = payload->find("reason"); rc != payload->end()) {
    if (!rc->value().is_int64() || !IsReasonCode(rc->value().get_int64())) {
      return SendProblem(
          w, r, Problem{400, "badRevocationReason", "not a reason code of RFC 5280, 5.3.1"});
    }
    reason = static_cast<int>(rc->value().get_int64());
  }
  const std::string serialHex = utils::Hex((*cert)->serial);
  auto issued = FindIssued(serialHex);
  if (!issued) return SendProblem(w, r, issued.error());
  if (issued->leaf != *der)
    return SendProblem(w, r, Problem{404, "malformed", "this certificate was not issued here"});

  // A certificate of ours: every outcome from here on is the audit log's,
  // refusals included (someone tried to revoke it).
  const std::string auditName = AuditName(issued->names, issued->accountId);
  auto refuse = [&](const Problem& p) {
    AuditClient(r, "acme.revokecert", auditName, serialHex, &p);
    SendProblem(w, r, p);
  };
  if (caller->account) {
    if (caller->account->id != issued->accountId) {
      return refuse(
          Problem{403, "unauthorized", "this certificate was ordered by another account"});
    }
  } else {
    auto key = KeyFromJwk(caller->jwk);
    auto spki = key ? SpkiOf(key->get()) : Result<Bytes>(Fail("x"));
    const Span certSpki = (*cert)->subjectPublicKeyInfo;
    if (!spki || !std::equal(spki->begin(), spki->end(), certSpki.begin(), certSpki.end())) {
      return refuse(
          Problem{403, "unauthorized", "the request is not signed by the certificate's key"});
    }
  }

  // The CRL is signed by the intermediate: while it is locked, nothing can
  // be revoked (the CRL could not be served either).
  auto issuer = CurrentIssuer();
  if (!issuer) return refuse(issuer.error());
  if (auto recorded = RecordRevocation(*issuer, serialHex, reason); !recorded) {
    return refuse(recorded.error());
  }
  AuditClient(r, "acme.revokecert", auditName, serialHex, nullptr);
  SendAnswer(w, r, 200, "", "");
}

bool IsRevoked(const std::string& serialHex) {
  auto serial = utils::FromHex(serialHex);
  if (!serial) return false;
  auto listed = ca::IsRevoked(ca::Files(), ca::CrlOf::kAcme, *serial);
  if (listed && *listed) return true;
  // A store not migrated yet (the intermediate has been locked since).
  auto stored = ca::LoadCrl(ca::Files(), ca::CrlOf::kAcme);
  if (stored && !*stored) {
    if (auto legacy = ReadLegacyList()) {
      for (const crt::RevokedEntry& e : *legacy) {
        if (e.serial == *serial) return true;
      }
    }
  }
  return false;
}

void ServeCrl(http::ResponseWriter& w, http::Request& r, const Issuer& issuer) {
  // The stored CRL, re-signed when half of its week is gone: the same bytes
  // for every client in between.
  Result<std::optional<Bytes>> crl = Fail("");
  if (auto ensured = EnsureCrl(issuer); ensured) {
    auto refreshed = ca::RefreshCrlIfStale(ca::Files(), *issuer.signer, Now(), kCrlValidity);
    crl = refreshed ? ca::LoadCrl(ca::Files(), ca::CrlOf::kAcme)
                    : Result<std::optional<Bytes>>(Fail(refreshed.error()));
  } else {
    crl = Fail(ensured.error());
  }
  if (!crl || !*crl) {
    if (!crl) log::Printf("acme: the CRL cannot be signed: " + crl.error());
    return http::Error(w, "the CRL cannot be signed", 500);
  }
  const Bytes& der = **crl;
  w.Header().Set("Content-Type", "application/pkix-crl");
  w.Header().Set("Content-Length", std::to_string(der.size()));
  w.Header().Set("Cache-Control", "max-age=60");
  w.WriteHeader(200);
  if (r.method != "HEAD")
    w.Write(std::string_view(reinterpret_cast<const char*>(der.data()), der.size()));
}

}  // namespace vantro::acme::internal

namespace vantro::acme {

Result<void> RevokeIssued(std::string_view serialHex) {
  const std::string serial(serialHex);
  auto pem = internal::IsIdText(serial) ? internal::AcmePath("certs/" + serial + ".pem")
                                        : Result<std::string>(Fail("bad serial"));
  struct stat st {};
  if (!pem || ::stat(pem->c_str(), &st) != 0) {
    return Fail("no certificate with this serial was issued by ACME", ErrorKind::kNotFound);
  }
  auto issuer = internal::CurrentIssuer();
  if (!issuer) return Fail(issuer.error().detail, ErrorKind::kUnavailable);
  auto recorded = internal::RecordRevocation(*issuer, serial, -1);
  if (!recorded) {
    if (recorded.error().type == "alreadyRevoked") {
      return Fail("revoked already", ErrorKind::kAlreadyExists);
    }
    return Fail(recorded.error().detail);
  }
  return {};
}

}  // namespace vantro::acme
