// The audit log: one JSON line per change to the store or attempt at one,
// appended to STORE/root/audit.log.
#include <sys/stat.h>

#include <ctime>
#include <exception>
#include <string>

#include "api/api.h"
#include "api/json.h"
#include "auth/auth.h"
#include "ca/ca.h"
#include "crt/crt.h"
#include "log/log.h"
#include "utils/utils.h"

namespace vantro::api {
namespace {

// Fields are cut to these lengths, so a line stays short and the page's view
// of the last entries reads a bounded stretch of the file.
constexpr size_t kMaxName = 512;
constexpr size_t kMaxError = 512;

std::string_view Cut(std::string_view text, size_t max) { return text.substr(0, max); }

std::string Line(const http::Request& r, const AuditEntry& e) {
  json::Writer w;
  w.BeginObject();
  w.Key("time");
  if (!w.Time(static_cast<int64_t>(std::time(nullptr)))) w.Null();
  w.Key("client").String(auth::ClientAddress(r.remoteAddr));
  w.Key("action").String(e.action);
  w.Key("name").String(Cut(e.name, kMaxName));
  w.Key("serial").String(e.serial);
  w.Key("result").String(e.success ? "success" : "failure");
  w.Key("status").Int(e.status);
  if (!e.success) w.Key("error").String(Cut(e.error, kMaxError));
  w.EndObject();
  return w.Take();
}

}  // namespace

void Audit(const http::Request& r, const AuditEntry& entry) {
  // Before the root exists there is no log: the store has nothing to protect.
  if (auto appended = ca::Files().AppendAudit(Line(r, entry)); !appended) {
    log::Printf("error writing audit log: " + appended.error());
  }
}

std::string AuditSerial(const std::string& certPath) {
  auto cert = crt::ReadCertificateFile(certPath);
  return cert ? crt::DecimalFromBigEndian((*cert)->serial) : std::string();
}

AuditedWriter::~AuditedWriter() {
  // An exception leaving the handler ends in the engine's 500.
  if (std::uncaught_exceptions() > uncaught_ && status() == 0) aborted_ = true;
  try {
    Record(aborted_ ? "handler aborted" : "");
  } catch (...) {  // nothing may leave a destructor; the log line is lost
  }
}

void AuditedWriter::Write(std::string_view data) {
  // The status is known once the body starts: recorded here, before the
  // body goes out, so the entry is on disk before the answer is complete.
  if (!recorded_) Record(data);
  http::RecordingWriter::Write(data);
}

void AuditedWriter::Record(std::string_view body) {
  if (recorded_) return;
  recorded_ = true;
  // A handler that ends without answering leaves the engine's 200.
  const int status = aborted_ ? 500 : this->status() == 0 ? 200 : this->status();
  const bool success = status < 400;
  std::string_view error;
  if (!success) {
    error = body;
    while (!error.empty() && (error.back() == '\n' || error.back() == '\r')) error.remove_suffix(1);
  }
  Audit(request_, {.action = action_,
                   .name = name,
                   .serial = serial,
                   .success = success,
                   .status = status,
                   .error = error});
}

}  // namespace vantro::api
