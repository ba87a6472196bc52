// The audit log: one JSON line per change to the store or attempt at one,
// appended to the store's audit log (ca::Store keeps and rotates it). A client without any password
// must not be able to fill the disk through it: attempts answered 429 (the client must wait first)
// are only counted, and written as one summary line per address, action and minute; and the file
// rotates by size, keeping a few older ones.
#include <ctime>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "api/api.h"
#include "api/json.h"
#include "auth/auth.h"
#include "ca/ca.h"
#include "config/config.h"
#include "crt/crt.h"
#include "log/log.h"
#include "utils/utils.h"

namespace vantro::api {
namespace {

// Fields are cut to these lengths, so a line stays short and the page's view
// of the last entries reads a bounded stretch of the file.
constexpr size_t kMaxName = 512;
constexpr size_t kMaxError = 512;
// Summaries in the making: one per address and action seen refused with 429
// in the current minute (about 100 bytes each). When full, the oldest is
// written early.
constexpr size_t kMaxPending = 1024;

std::string_view Cut(std::string_view text, size_t max) { return text.substr(0, max); }

int64_t SummarySeconds() { return config::Current().test.auditSummarySeconds.value_or(60); }

int64_t MaxFileBytes() { return config::Current().test.auditMaxBytes.value_or(kAuditMaxFileBytes); }

std::string Line(int64_t time, std::string_view client, const AuditEntry& e, int64_t count = 0) {
  json::Writer w;
  w.BeginObject();
  w.Key("time");
  if (!w.Time(time)) w.Null();
  w.Key("client").String(client);
  w.Key("action").String(e.action);
  w.Key("name").String(Cut(e.name, kMaxName));
  w.Key("serial").String(e.serial);
  w.Key("result").String(e.success ? "success" : "failure");
  w.Key("status").Int(e.status);
  if (count > 0) w.Key("count").Int(count);
  if (!e.success) w.Key("error").String(Cut(e.error, kMaxError));
  // Who acted comes last: readers of the earlier keys keep their order. A
  // line of what nobody logged in did (the open API, a failed login, the
  // root's creation) has none.
  if (count == 0 && !e.user.empty()) w.Key("user").String(Cut(e.user, kMaxName));
  w.EndObject();
  return w.Take();
}

std::mutex mutex;  // guards the files (rotation against appends) and the table

struct Pending {
  int64_t period = 0;  // time / SummarySeconds()
  int64_t count = 0;
  int status = 429;
};
using PendingKey = std::pair<std::string, std::string>;  // client, action

std::map<PendingKey, Pending>& PendingTable() {
  static auto* table = new std::map<PendingKey, Pending>();
  return *table;
}

void AppendLocked(const std::string& line) {
  if (auto appended = ca::Files().AppendAudit(line, MaxFileBytes()); !appended) {
    log::Printf("error writing audit log: " + appended.error());
  }
}

void WriteSummaryLocked(const PendingKey& key, const Pending& p) {
  const std::string error = std::to_string(p.count) +
                            " requests refused with 429 in this minute (counted, not logged "
                            "one by one)";
  AppendLocked(Line(p.period * SummarySeconds(), key.first,
                    {.action = key.second, .success = false, .status = p.status, .error = error},
                    p.count));
}

// Writes the summaries of periods that are over.
void FlushDueLocked(int64_t now) {
  const int64_t period = now / SummarySeconds();
  auto& table = PendingTable();
  for (auto it = table.begin(); it != table.end();) {
    if (it->second.period < period) {
      WriteSummaryLocked(it->first, it->second);
      it = table.erase(it);
    } else {
      ++it;
    }
  }
}

void CountRefusalLocked(std::string client, const AuditEntry& e, int64_t now) {
  auto& table = PendingTable();
  PendingKey key{std::move(client), std::string(e.action)};
  auto it = table.find(key);
  if (it == table.end()) {
    if (table.size() >= kMaxPending) {
      auto oldest = table.begin();
      for (auto i = table.begin(); i != table.end(); ++i) {
        if (i->second.period < oldest->second.period) oldest = i;
      }
      WriteSummaryLocked(oldest->first, oldest->second);
      table.erase(oldest);
    }
    it = table.emplace(std::move(key), Pending{now / SummarySeconds(), 0, e.status}).first;
  }
  ++it->second.count;
}

}  // namespace

void Audit(const http::Request& r, const AuditEntry& entry) {
  const bool kept = ca::Files().KeepsAudit();
  std::lock_guard lock(mutex);
  if (!kept) {
    PendingTable().clear();
    return;
  }
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  FlushDueLocked(now);
  std::string client = auth::ClientAddress(r.remoteAddr);
  if (entry.status == 429) return CountRefusalLocked(std::move(client), entry, now);
  AuditEntry withUser = entry;
  if (withUser.user.empty()) withUser.user = r.user;
  AppendLocked(Line(now, client, withUser));
}

void FlushAuditSummaries() {
  if (!ca::Files().KeepsAudit()) return;
  std::lock_guard lock(mutex);
  FlushDueLocked(static_cast<int64_t>(std::time(nullptr)));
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
