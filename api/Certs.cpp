// GET /api/certs: every certificate directory of the store with both PEM
// texts and the certificate's summary, as one JSON array. With the query
// keys=false the "key" member is left out: the page never shows keys, and a
// listing of forty certificates should not carry forty private keys.
#include <openssl/rand.h>

#include <map>
#include <string>
#include <vector>

#include "api/api.h"
#include "api/json.h"
#include "ca/ca.h"
#include "crt/crt.h"
#include "log/log.h"
#include "utils/utils.h"

namespace vantro::api {
namespace {

// RFC 4122 version 4 identifiers: 122 random bits, version nibble 4, variant
// bits 10. The random octets are drawn for many identifiers at a time, as a
// listing needs one per entry.
class UuidSource {
 public:
  Result<std::string> Next() {
    if (used_ == kBatch) {
      if (RAND_bytes(random_, sizeof random_) != 1) return Fail("uuid: random source failed");
      used_ = 0;
    }
    unsigned char* b = random_ + 16 * used_++;
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    s.reserve(36);
    for (int i = 0; i < 16; ++i) {
      if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
      s += kHex[b[i] >> 4];
      s += kHex[b[i] & 0x0f];
    }
    return s;
  }

 private:
  static constexpr size_t kBatch = 64;
  unsigned char random_[16 * kBatch];
  size_t used_ = kBatch;
};

struct Entry {
  std::string name, id, cert, key;
  crt::CertSummary summary;
  const crt::RevokedEntry* revoked = nullptr;
};

// The CRL's entries by decimal serial, as the summary shows serials. A CRL
// that cannot be read only loses the marks; the certificates are still listed.
// Every issuer's CRL counts (the root's and each intermediate's): serials are
// 128 random bits, so one list of them is unambiguous.
std::map<std::string, crt::RevokedEntry> RevokedBySerial() {
  std::map<std::string, crt::RevokedEntry> out;
  for (const ca::CrlOf& whose : ca::IssuerCrls(ca::Files())) {
    auto der = ca::LoadCrl(ca::Files(), whose);
    if (!der || !*der) continue;
    auto crl = crt::ParseCRL(**der);
    if (!crl) {
      log::Printf("error reading the CRL: " + crl.error());
      continue;
    }
    for (crt::RevokedEntry& e : crl->revoked) {
      out[crt::DecimalFromBigEndian(e.serial)] = std::move(e);
    }
  }
  return out;
}

// Everything one entry shows; a failure is the text of the error body.
Result<Entry> ReadEntry(const std::string& name, UuidSource& ids, bool withKey) {
  Entry e;
  e.name = name;
  auto id = ids.Next();
  if (!id) return Fail(id.error());
  e.id = std::move(*id);
  // Both files through one open directory: a renewal never shows up as a new
  // certificate beside the old key.
  auto files = ca::Files().ReadCertificatePair(name);
  if (!files) return Fail(files.error());
  e.cert = std::move(files->cert);
  if (withKey) e.key = std::move(files->key);
  auto summary = crt::ParseCertText(e.cert);
  if (!summary) return Fail(summary.error());
  e.summary = std::move(*summary);
  return e;
}

// Appends one entry, keys in byte order. Fails only for a summary time that
// has no RFC 3339 form.
Result<void> WriteEntry(json::Writer& w, const Entry& e, bool withKey) {
  w.BeginObject();
  w.Key("cert").String(e.cert);
  w.Key("certinfo");
  if (auto r = json::WriteCertSummary(w, e.summary); !r) return r;
  w.Key("domain").String(e.name);
  w.Key("href").String("https://" + e.name);
  w.Key("id").String(e.id);
  if (withKey) w.Key("key").String(e.key);
  // Only on a revoked entry, so every other entry keeps its exact bytes.
  if (e.revoked != nullptr) {
    w.Key("revoked").BeginObject();
    w.Key("date");
    if (!w.Time(e.revoked->date)) return Fail("revocation date out of range");
    w.Key("reason").String(crt::ReasonNameOf(e.revoked->reason));
    w.EndObject();
  }
  w.EndObject();
  return {};
}

void List(http::ResponseWriter& w, bool withKey) {
  auto names = ca::Files().ListCertificates();
  if (!names) {
    http::Error(w, names.error(), 500);
    return;
  }

  // Each entry is written as soon as it is read, so the PEM texts are not
  // held twice; the answer is still sent only once it is complete. A
  // serialising failure is kept until every directory has been read, because
  // an unreadable directory takes precedence with its error body.
  json::Writer out;
  UuidSource ids;
  const std::map<std::string, crt::RevokedEntry> revoked = RevokedBySerial();
  std::string serializeError;
  out.BeginArray();
  for (const std::string& name : *names) {
    auto e = ReadEntry(name, ids, withKey);
    if (!e) {
      // One bad directory spoils the whole answer; nothing gathered is sent.
      w.Write(json::ErrorBody(e.error()));
      return;
    }
    if (auto found = revoked.find(e->summary.SerialNumber); found != revoked.end()) {
      e->revoked = &found->second;
    }
    if (&name == &names->front()) {
      // Sized from the first entry: the PEM texts grow by their escaped line
      // feeds, and a summary takes about 2 KB.
      out.Reserve(names->size() * ((e->cert.size() + e->key.size()) * 17 / 16 + 2048));
    }
    if (auto r = WriteEntry(out, *e, withKey); !r && serializeError.empty())
      serializeError = r.error();
  }
  out.EndArray();
  if (!serializeError.empty()) {
    http::Error(w, serializeError, 500);
    return;
  }
  w.Header().Set("Content-Type", "application/json");
  // No entry gives null rather than [], which the page relies on.
  w.Write(names->empty() ? std::string_view("null") : std::string_view(out.str()));
}

}  // namespace

void Certs(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "POST") {
    http::Error(w, "Method not allowed", 405);
    return;
  }
  // Only the exact text "false" drops the keys; API callers keep the
  // documented shape, and a listing that hands out every private key is a
  // key read the audit log records (a HEAD sends none).
  const bool withKey = r.QueryValue("keys") != std::optional<std::string>("false");
  if (!withKey || r.method == "HEAD") return List(w, withKey);
  AuditedWriter audited(w, r, "key.read");
  List(audited, withKey);
}

}  // namespace vantro::api
