// GET /metrics: the store's expiry times and the process's counters in the
// Prometheus text format, for a scraper and its alert rules.
#include "api/metrics.h"

#include <algorithm>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "api/api.h"
#include "ca/ca.h"
#include "crt/crt.h"
#include "utils/utils.h"

namespace vantro::api {
namespace {

// A certificate this close to its end counts as expiring.
constexpr int64_t kExpiringSeconds = 30 * 24 * 3600;

// The stored CRL, or nullopt when there is none yet or it cannot be read (a
// scrape shows what it can rather than failing whole).
std::optional<crt::CrlContent> StoredCrl() {
  auto der = ca::LoadCrl(ca::Files(), ca::CrlOf::kRoot);
  if (!der || !*der) return std::nullopt;
  auto crl = crt::ParseCRL(**der);
  if (!crl) return std::nullopt;
  return std::move(*crl);
}

bool IsListed(const std::optional<crt::CrlContent>& crl, crt::Span serial) {
  if (!crl) return false;
  for (const crt::RevokedEntry& entry : crl->revoked) {
    if (std::ranges::equal(entry.serial, serial)) return true;
  }
  return false;
}

struct StateCounts {
  uint64_t valid = 0, expiring = 0, expired = 0, revoked = 0, unreadable = 0;
};

// The certificate of a listed entry, parsed.
Result<std::unique_ptr<crt::Certificate>> EntryCertificate(const std::string& name) {
  auto text = ca::Files().ReadCertificate(name);
  if (!text) return Fail(text.error());
  auto block = crt::DecodeFirstPEM(*text);
  if (!block) return Fail("no PEM block");
  return crt::ParseCertificateDER(block->bytes);
}

void AppendCertificates(metrics::Text& out, const std::vector<std::string>& names,
                        const std::optional<crt::CrlContent>& crl, int64_t now) {
  out.Family("vantro_certificate_not_after_timestamp_seconds", "gauge",
             "End of validity of each certificate in the store, in Unix seconds.");
  StateCounts counts;
  for (const std::string& name : names) {
    auto cert = EntryCertificate(name);
    if (!cert) {
      ++counts.unreadable;
      continue;
    }
    const int64_t notAfter = (*cert)->notAfter;
    out.Sample("vantro_certificate_not_after_timestamp_seconds",
               metrics::Text::Label("domain", name), std::to_string(notAfter));
    if (IsListed(crl, (*cert)->serial)) {
      ++counts.revoked;
    } else if (notAfter <= now) {
      ++counts.expired;
    } else if (notAfter - now <= kExpiringSeconds) {
      ++counts.expiring;
    } else {
      ++counts.valid;
    }
  }
  out.Family("vantro_certificates", "gauge",
             "Certificates in the store by state: valid, expiring (within 30 days), expired, "
             "revoked, unreadable.");
  const std::pair<std::string_view, uint64_t> states[] = {{"valid", counts.valid},
                                                          {"expiring", counts.expiring},
                                                          {"expired", counts.expired},
                                                          {"revoked", counts.revoked},
                                                          {"unreadable", counts.unreadable}};
  for (const auto& [state, n] : states) {
    out.Sample("vantro_certificates", metrics::Text::Label("state", state), std::to_string(n));
  }
}

// The root's end and the revocation list's next update, each only when there
// is one.
void AppendRootAndCrl(metrics::Text& out, const std::optional<crt::CrlContent>& crl) {
  out.Family("vantro_root_not_after_timestamp_seconds", "gauge",
             "End of validity of the root CA certificate, in Unix seconds.");
  if (auto root = ca::RootCertificate(ca::Files())) {
    out.Sample("vantro_root_not_after_timestamp_seconds", "", std::to_string((*root)->notAfter));
  }
  out.Family("vantro_crl_next_update_timestamp_seconds", "gauge",
             "Next update of the published revocation list, in Unix seconds.");
  if (crl) {
    out.Sample("vantro_crl_next_update_timestamp_seconds", "", std::to_string(crl->nextUpdate));
  }
}

// The revoked entries of every issuer's CRL in one list (the root's times
// kept): a leaf an intermediate revoked counts as revoked too.
std::optional<crt::CrlContent> AllRevoked(std::optional<crt::CrlContent> rootCrl) {
  crt::CrlContent all = rootCrl.value_or(crt::CrlContent{});
  bool any = rootCrl.has_value();
  for (const ca::CrlOf& whose : ca::IssuerCrls(ca::Files())) {
    if (whose == ca::CrlOf::kRoot) continue;
    auto der = ca::LoadCrl(ca::Files(), whose);
    if (!der || !*der) continue;
    auto crl = crt::ParseCRL(**der);
    if (!crl) continue;
    any = true;
    for (crt::RevokedEntry& e : crl->revoked) all.revoked.push_back(std::move(e));
  }
  if (!any) return std::nullopt;
  return all;
}

// The hierarchy: whether the root is offline and its CRL near its end (the
// one thing an offline root must not miss), and each intermediate's end.
void AppendHierarchy(metrics::Text& out, const std::optional<crt::CrlContent>& rootCrl,
                     int64_t now) {
  const bool offline = ca::RootOffline(ca::Files());
  out.Family("vantro_root_offline", "gauge", "1 when the root key is not in the store.");
  out.Sample("vantro_root_offline", "", offline ? "1" : "0");
  out.Family("vantro_root_crl_expiring", "gauge",
             "1 when the root is offline and its CRL ends within 30 days: sign it with the root "
             "key.");
  const bool expiring = offline && rootCrl && rootCrl->nextUpdate - now < kExpiringSeconds;
  out.Sample("vantro_root_crl_expiring", "", expiring ? "1" : "0");
  out.Family("vantro_issuing_locked", "gauge",
             "1 when an issuing intermediate exists and its key is locked.");
  out.Sample("vantro_issuing_locked", "", ca::IssuingState(ca::Files()) == "locked" ? "1" : "0");
  out.Family("vantro_intermediate_not_after_timestamp_seconds", "gauge",
             "End of validity of each issuing intermediate, in Unix seconds.");
  if (auto list = ca::Intermediates(ca::Files())) {
    for (const ca::IntermediateInfo& i : *list) {
      out.Sample("vantro_intermediate_not_after_timestamp_seconds",
                 metrics::Text::Label("id", i.id), std::to_string(i.cert->notAfter));
    }
  }
}

}  // namespace

void Metrics(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return http::Error(w, "Method not allowed", 405);
  auto names = ca::Files().ListCertificates();
  if (!names) return ErrorAnswer(w, names.error());

  const auto crl = StoredCrl();
  const auto now = static_cast<int64_t>(std::time(nullptr));
  metrics::Text out;
  AppendCertificates(out, *names, AllRevoked(crl), now);
  AppendRootAndCrl(out, crl);
  AppendHierarchy(out, crl, now);
  metrics::AppendProcessMetrics(out);
  w.Header().Set("Content-Type", std::string(metrics::kContentType));
  w.Header().Set("Cache-Control", "no-store");
  w.Write(out.str());
}

}  // namespace vantro::api
