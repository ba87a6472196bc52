// What ACME clients change (an issued certificate, a revocation) goes into the
// administrator's audit log. acme does not own that log: the server hands in
// its writer at start, and without one nothing is recorded.
#include <atomic>

#include "acme/acme.h"
#include "acme/internal.h"

namespace vantro::acme {
namespace {

std::atomic<AuditSink> sink{nullptr};

}  // namespace

void SetAuditSink(AuditSink writer) { sink.store(writer); }

namespace internal {

std::string AuditName(const std::vector<Identifier>& names, std::string_view accountId) {
  std::string out;
  for (const Identifier& id : names) out += (out.empty() ? "" : " ") + id.value;
  return out + " (account " + std::string(accountId) + ")";
}

void AuditClient(const http::Request& r, std::string_view action, std::string_view name,
                 std::string_view serialHex, const Problem* failure) {
  AuditSink writer = sink.load();
  if (writer == nullptr) return;
  writer(r, AuditRecord{.action = action,
                        .name = name,
                        .serialHex = serialHex,
                        .success = failure == nullptr,
                        .status = failure != nullptr ? failure->status : 200,
                        .error = failure != nullptr ? std::string_view(failure->detail) : ""});
}

}  // namespace internal
}  // namespace vantro::acme
