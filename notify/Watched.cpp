// The one list of things whose end would break clients. Every kind of object
// the check knows is added here, so a new issuer is one more source, not a
// second check.
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "acme/acme.h"
#include "crt/crt.h"
#include "log/log.h"
#include "notify/internal.h"
#include "notify/notify.h"
#include "utils/utils.h"

namespace vantro::notify {
namespace {

std::mutex sourcesMu;
std::vector<Source>& Sources() {
  static std::vector<Source> sources;
  return sources;
}

std::string NameOf(const crt::NameSummary& n) { return n.CommonName; }

// A certificate's summary as a watched object of kind.
Watched FromSummary(const crt::CertSummary& c, std::string kind, std::string keyPrefix) {
  Watched w;
  w.kind = std::move(kind);
  w.subject = NameOf(c.Subject);
  if (c.DNSNames) w.names = *c.DNSNames;
  if (c.IPAddresses) w.names.insert(w.names.end(), c.IPAddresses->begin(), c.IPAddresses->end());
  w.end = c.NotAfter;
  w.serial = c.SerialNumber;
  w.issuer = NameOf(c.Issuer);
  w.key = std::move(keyPrefix) + ":" + c.SerialNumber;
  return w;
}

void AddCertificates(ca::Store& store, std::vector<Watched>& out) {
  auto names = store.ListCertificates();
  if (!names) {
    log::Printf("notify: cannot list the certificates: " + names.error());
    return;
  }
  for (const std::string& name : *names) {
    auto pem = store.ReadCertificate(name);
    if (!pem) continue;  // removed meanwhile, or never complete
    auto summary = crt::ParseCertText(*pem);
    if (!summary) continue;  // ParseCertText has logged why
    Watched w = FromSummary(*summary, "certificate", "cert");
    if (w.subject.empty()) w.subject = name;
    out.push_back(std::move(w));
  }
}

std::optional<crt::CertSummary> Root(ca::Store& store) {
  auto pem = store.ReadRootCertificate();
  if (!pem) return std::nullopt;
  auto summary = crt::ParseCertText(*pem);
  if (!summary) return std::nullopt;
  return *summary;
}

void AddIntermediate(std::vector<Watched>& out, int64_t processStart) {
  auto path = ca::AcmeRecordPath("intermediate.crt");
  if (!path) return;
  auto text = utils::ReadWholeFile(*path);
  if (!text) return;  // ACME not enabled
  auto summary = crt::ParseCertText(*text);
  if (!summary) return;
  Watched w = FromSummary(*summary, "intermediate", "acme");
  // With ACME_KEY_PASSWORD_FILE the acme module opens the key itself at its
  // first use, so "locked" until then is no news (a wrong file is logged
  // there); without it the key stays locked until someone logs in with the
  // root password.
  const bool opensItself = !config::Current().acmeKeyPasswordFile.empty();
  if (!opensItself && acme::State() == "locked") {
    // Locked after this start: its CRL cannot be re-signed and ACME issues
    // nothing until someone unlocks it. Once per start (the key names it).
    Watched locked = w;
    locked.locked = true;
    locked.key = "locked:acme:" + summary->SerialNumber + ":" + std::to_string(processStart);
    out.push_back(std::move(locked));
  }
  out.push_back(std::move(w));
}

void AddCrl(ca::Store& store, ca::CrlOf whose, const std::string& issuer,
            std::vector<Watched>& out) {
  auto der = store.ReadCrl(whose);
  if (!der || !*der) return;
  auto content = crt::ParseCRL(**der);
  if (!content) {
    log::Printf("notify: cannot read a CRL: " + content.error());
    return;
  }
  Watched w;
  w.kind = "crl";
  const std::string which = whose == ca::CrlOf::kRoot ? "root" : "acme";
  w.subject = "CRL of " + issuer;
  w.issuer = issuer;
  w.end = content->nextUpdate;
  w.serial = std::to_string(content->number);
  // A CRL signed anew has the next number: its thresholds start over.
  w.key = "crl:" + which + ":" + w.serial;
  out.push_back(std::move(w));
}

}  // namespace

void AddSource(Source source) {
  std::lock_guard lock(sourcesMu);
  Sources().push_back(std::move(source));
}

std::vector<Watched> WatchedObjects(ca::Store& store, int64_t now) {
  std::vector<Watched> out;
  auto root = Root(store);
  if (!root) return out;  // no root, nothing issued yet
  AddCertificates(store, out);
  Watched r = FromSummary(*root, "root", "root");
  const std::string rootName = r.subject;
  out.push_back(std::move(r));
  AddIntermediate(out, internal::ProcessStart());
  AddCrl(store, ca::CrlOf::kRoot, rootName, out);
  AddCrl(store, ca::CrlOf::kAcme, "the ACME intermediate", out);
  std::vector<Source> sources;
  {
    std::lock_guard lock(sourcesMu);
    sources = Sources();
  }
  for (const Source& source : sources) {
    auto more = source(now);
    out.insert(out.end(), std::make_move_iterator(more.begin()),
               std::make_move_iterator(more.end()));
  }
  return out;
}

}  // namespace vantro::notify
