// GET /metrics: the store's expiry times and the process's counters in the
// Prometheus text format, for a scraper and its alert rules.
#include "api/metrics.h"

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "api/api.h"
#include "crt/crt.h"
#include "der/der.h"
#include "utils/utils.h"

namespace vantro::api {
namespace {

// The revocation list, as the revocation endpoint writes it into the store.
constexpr std::string_view kCrlFile = "root/crl.der";
// A certificate this close to its end counts as expiring.
constexpr int64_t kExpiringSeconds = 30 * 24 * 3600;

// Not-after of the first certificate in a PEM file.
Result<int64_t> NotAfterOfPemFile(const std::string& path) {
  auto cert = crt::ReadCertificateFile(path);
  if (!cert) return Fail(cert.error());
  return (*cert)->notAfter;
}

// nextUpdate of a DER CertificateList (RFC 5280, section 5.1); nullopt when
// the file is missing, unreadable or has none.
std::optional<int64_t> CrlNextUpdate(const std::string& path) {
  auto bytes = utils::ReadWholeFile(path);
  if (!bytes) return std::nullopt;
  der::Span data(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
  der::Reader file(data), list, tbs;
  if (!file.ReadElement(der::kSequence, &list) || !list.ReadElement(der::kSequence, &tbs)) {
    return std::nullopt;
  }
  int64_t version = 0, thisUpdate = 0, nextUpdate = 0;
  der::Span skipped;
  if (tbs.PeekTag() == der::kInteger && !tbs.ReadInt64(&version)) return std::nullopt;
  if (!tbs.ReadElement(der::kSequence, &skipped) ||  // signature
      !tbs.ReadElement(der::kSequence, &skipped) ||  // issuer
      !tbs.ReadTime(&thisUpdate) || !tbs.ReadTime(&nextUpdate)) {
    return std::nullopt;
  }
  return nextUpdate;
}

struct StateCounts {
  uint64_t valid = 0, expiring = 0, expired = 0, unreadable = 0;
};

void AppendCertificates(metrics::Text& out, const std::string& store,
                        const std::vector<std::string>& names, int64_t now) {
  out.Family("vantro_certificate_not_after_timestamp_seconds", "gauge",
             "End of validity of each certificate in the store, in Unix seconds.");
  StateCounts counts;
  for (const std::string& name : names) {
    auto notAfter = NotAfterOfPemFile(store + "/" + name + "/" + name + ".crt");
    if (!notAfter) {
      ++counts.unreadable;
      continue;
    }
    out.Sample("vantro_certificate_not_after_timestamp_seconds",
               metrics::Text::Label("domain", name), std::to_string(*notAfter));
    // Revoked certificates will be counted apart (state "revoked") once the
    // revocation list can be read here; until then they count by their dates.
    if (*notAfter <= now) {
      ++counts.expired;
    } else if (*notAfter - now <= kExpiringSeconds) {
      ++counts.expiring;
    } else {
      ++counts.valid;
    }
  }
  out.Family("vantro_certificates", "gauge",
             "Certificates in the store by state: valid, expiring (within 30 days), expired, "
             "unreadable.");
  const std::pair<std::string_view, uint64_t> states[] = {{"valid", counts.valid},
                                                          {"expiring", counts.expiring},
                                                          {"expired", counts.expired},
                                                          {"unreadable", counts.unreadable}};
  for (const auto& [state, n] : states) {
    out.Sample("vantro_certificates", metrics::Text::Label("state", state), std::to_string(n));
  }
}

// The root's end and the revocation list's next update, each only when the
// file is there.
void AppendRootAndCrl(metrics::Text& out, const std::string& store) {
  out.Family("vantro_root_not_after_timestamp_seconds", "gauge",
             "End of validity of the root CA certificate, in Unix seconds.");
  if (auto notAfter = NotAfterOfPemFile(store + "/root/root.crt")) {
    out.Sample("vantro_root_not_after_timestamp_seconds", "", std::to_string(*notAfter));
  }
  out.Family("vantro_crl_next_update_timestamp_seconds", "gauge",
             "Next update of the published revocation list, in Unix seconds.");
  if (auto next = CrlNextUpdate(store + "/" + std::string(kCrlFile))) {
    out.Sample("vantro_crl_next_update_timestamp_seconds", "", std::to_string(*next));
  }
}

}  // namespace

void Metrics(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return http::Error(w, "Method not allowed", 405);
  auto store = utils::StoreDir();
  if (!store) return ErrorAnswer(w, store.error());
  auto names = utils::CertificateDirectories(*store);
  if (!names) return ErrorAnswer(w, names.error());

  metrics::Text out;
  AppendCertificates(out, *store, *names, static_cast<int64_t>(std::time(nullptr)));
  AppendRootAndCrl(out, *store);
  metrics::AppendProcessMetrics(out);
  w.Header().Set("Content-Type", std::string(metrics::kContentType));
  w.Header().Set("Cache-Control", "no-store");
  w.Write(out.str());
}

}  // namespace vantro::api
