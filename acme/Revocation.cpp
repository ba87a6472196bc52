// Revocation (RFC 8555, section 7.6) and the intermediate's CRL (RFC 5280,
// section 5). Every issued chain is kept under root/acme/certs/ by its serial
// (lower-case hex) with a record of its account and names; revocations are
// one list, root/acme/revoked.json, rewritten atomically. A certificate is
// revoked by the account that ordered it or with its own key (jwk); the CRL
// is signed afresh on each request (one ECDSA signature) and valid a week.
#include <sys/stat.h>

#include <boost/json/serialize.hpp>

#include "acme/acme.h"
#include "acme/internal.h"
#include "log/log.h"
#include "utils/utils.h"

namespace vantro::acme::internal {
namespace {

constexpr int64_t kCrlValidity = 7 * 86400;

std::mutex& RevocationLock() {
  static std::mutex mu;
  return mu;
}

struct Revoked {
  std::string serialHex;
  int64_t at = 0;
  int reason = -1;  // none given
};

std::vector<Revoked> ReadRevokedLocked() {
  std::vector<Revoked> out;
  auto path = AcmePath("revoked.json");
  auto text = path ? utils::ReadWholeFile(*path) : Result<std::string>(Fail(path.error()));
  if (!text) return out;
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
    out.push_back({std::string(serial->value().get_string()), at->value().get_int64(),
                   reason != o.end() && reason->value().is_int64()
                       ? static_cast<int>(reason->value().get_int64())
                       : -1});
  }
  return out;
}

Result<void> WriteRevokedLocked(const std::vector<Revoked>& list) {
  boost::json::array a;
  for (const Revoked& r : list) {
    boost::json::object o{{"serial", r.serialHex}, {"revokedAt", r.at}};
    if (r.reason >= 0) o["reason"] = r.reason;
    a.push_back(std::move(o));
  }
  auto path = AcmePath("revoked.json");
  if (!path) return Fail(path.error());
  return utils::WriteFileAtomically(*path, boost::json::serialize(a) + "\n", 0600, false);
}

std::optional<Bytes> FromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  Bytes out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      return -1;
    };
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return out;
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

Answer<void> RecordRevocation(const std::string& serialHex, int reason) {
  std::lock_guard lock(RevocationLock());
  std::vector<Revoked> list = ReadRevokedLocked();
  for (const Revoked& e : list) {
    if (e.serialHex == serialHex) return Refuse(400, "alreadyRevoked", "revoked already");
  }
  list.push_back({serialHex, Now(), reason});
  if (auto written = WriteRevokedLocked(list); !written) {
    log::Printf("acme: " + written.error());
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
  const std::string serialHex = Hex((*cert)->serial);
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

  if (auto recorded = RecordRevocation(serialHex, reason); !recorded) {
    return refuse(recorded.error());
  }
  AuditClient(r, "acme.revokecert", auditName, serialHex, nullptr);
  CommonHeaders(w, r);
  w.Header().Set("Content-Length", "0");
  w.WriteHeader(200);
}

bool IsRevoked(const std::string& serialHex) {
  std::lock_guard lock(RevocationLock());
  for (const Revoked& e : ReadRevokedLocked()) {
    if (e.serialHex == serialHex) return true;
  }
  return false;
}

void ServeCrl(http::ResponseWriter& w, http::Request& r, const Issuer& issuer) {
  std::vector<Revoked> list;
  {
    std::lock_guard lock(RevocationLock());
    list = ReadRevokedLocked();
  }
  auto algId = crt::SignatureAlgorithmOf(issuer.key.get());
  if (!algId) return http::Error(w, "the CRL cannot be signed", 500);
  const int64_t now = Now();
  der::Writer exts;
  if (auto keyId = crt::SubjectKeyIdOf(*issuer.cert)) {
    der::Writer aki;
    aki.AddSequence([&](der::Writer& s) { s.AddElement(der::ContextPrimitive(0), *keyId); });
    crt::AddExtension(exts, kAuthorityKeyId, false, aki.bytes());
  }
  der::Writer number;
  number.AddInteger(now);  // grows with every second, so later CRLs have larger numbers
  crt::AddExtension(exts, kCrlNumber, false, number.bytes());

  der::Writer tbs;
  bool timesOk = true;
  tbs.AddSequence([&](der::Writer& t) {
    t.AddInteger(1);  // v2
    t.AddRaw(*algId);
    t.AddRaw(issuer.cert->subject);
    timesOk = t.AddTime(now) && t.AddTime(now + kCrlValidity);
    if (!list.empty()) {
      t.AddSequence([&](der::Writer& entries) {
        for (const Revoked& e : list) {
          auto serial = FromHex(e.serialHex);
          if (!serial) continue;
          entries.AddSequence([&](der::Writer& entry) {
            entry.AddUnsignedInteger(*serial);
            timesOk = entry.AddTime(e.at) && timesOk;
            if (e.reason >= 0) {
              entry.AddSequence([&](der::Writer& ext) {
                const Bytes code = {0x0a, 1, static_cast<uint8_t>(e.reason)};  // ENUMERATED
                crt::AddExtension(ext, kReasonCode, false, code);
              });
            }
          });
        }
      });
    }
    t.AddConstructed(der::ContextConstructed(0), [&](der::Writer& e) {
      e.AddSequence([&](der::Writer& seq) { seq.AddRaw(exts.bytes()); });
    });
  });
  auto crl = timesOk ? crt::SignTbs(tbs.bytes(), issuer.key.get()) : Result<Bytes>(Fail("time"));
  if (!crl) return http::Error(w, "the CRL cannot be signed", 500);
  w.Header().Set("Content-Type", "application/pkix-crl");
  w.Header().Set("Content-Length", std::to_string(crl->size()));
  w.Header().Set("Cache-Control", "max-age=60");
  w.WriteHeader(200);
  if (r.method != "HEAD")
    w.Write(std::string_view(reinterpret_cast<const char*>(crl->data()), crl->size()));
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
  auto recorded = internal::RecordRevocation(serial, -1);
  if (!recorded) {
    if (recorded.error().type == "alreadyRevoked")
      return Fail("revoked already", ErrorKind::kAlreadyExists);
    return Fail(recorded.error().detail);
  }
  return {};
}

}  // namespace vantro::acme
