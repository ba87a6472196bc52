// The audit log: one JSON line per change to the store or attempt at one,
// appended to STORE/root/audit.log. A client without any password must not
// be able to fill the disk through it: attempts answered 429 (the client must
// wait first) are only counted, and written as one summary line per address,
// action and minute; and the file rotates by size, keeping a few older ones.
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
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

// Moves the full file to audit.log.1, .1 to .2 and so on; the oldest kept
// file is replaced. Called with the mutex held, before a line that would
// take the file over the limit.
void RotateIfFull(const std::string& path, size_t adding) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_size == 0 ||
      static_cast<int64_t>(st.st_size) + static_cast<int64_t>(adding) <= MaxFileBytes()) {
    return;
  }
  for (int i = kAuditKeptFiles; i >= 1; --i) {
    const std::string from = AuditFilePath(path, i - 1);
    const std::string to = AuditFilePath(path, i);
    if (::rename(from.c_str(), to.c_str()) != 0 && errno != ENOENT) {
      log::Printf("error rotating audit log: " + utils::FileErrorText("rename", from, errno));
    }
  }
}

void AppendLocked(const std::string& path, const std::string& line) {
  RotateIfFull(path, line.size() + 1);
  if (auto appended = utils::AppendLine(path, line); !appended) {
    log::Printf("error writing audit log: " + appended.error());
  }
}

void WriteSummaryLocked(const std::string& path, const PendingKey& key, const Pending& p) {
  const std::string error = std::to_string(p.count) +
                            " requests refused with 429 in this minute (counted, not logged "
                            "one by one)";
  AppendLocked(
      path,
      Line(p.period * SummarySeconds(), key.first,
           {.action = key.second, .success = false, .status = p.status, .error = error}, p.count));
}

// Writes the summaries of periods that are over.
void FlushDueLocked(const std::string& path, int64_t now) {
  const int64_t period = now / SummarySeconds();
  auto& table = PendingTable();
  for (auto it = table.begin(); it != table.end();) {
    if (it->second.period < period) {
      WriteSummaryLocked(path, it->first, it->second);
      it = table.erase(it);
    } else {
      ++it;
    }
  }
}

void CountRefusalLocked(const std::string& path, std::string client, const AuditEntry& e,
                        int64_t now) {
  auto& table = PendingTable();
  PendingKey key{std::move(client), std::string(e.action)};
  auto it = table.find(key);
  if (it == table.end()) {
    if (table.size() >= kMaxPending) {
      auto oldest = table.begin();
      for (auto i = table.begin(); i != table.end(); ++i) {
        if (i->second.period < oldest->second.period) oldest = i;
      }
      WriteSummaryLocked(path, oldest->first, oldest->second);
      table.erase(oldest);
    }
    it = table.emplace(std::move(key), Pending{now / SummarySeconds(), 0, e.status}).first;
  }
  ++it->second.count;
}

// The log's path, or nothing before the root exists: there is no log then,
// as the store has nothing to protect.
std::optional<std::string> LogPath() {
  auto dir = utils::StorePath("root");
  auto path = utils::StorePath(kAuditFile);
  if (!dir || !path) return std::nullopt;
  struct stat st {};
  if (::stat(dir->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return *path;
}

}  // namespace

std::string AuditFilePath(const std::string& path, int generation) {
  return generation == 0 ? path : path + "." + std::to_string(generation);
}

void Audit(const http::Request& r, const AuditEntry& entry) {
  auto path = LogPath();
  std::lock_guard lock(mutex);
  if (!path) {
    PendingTable().clear();
    return;
  }
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  FlushDueLocked(*path, now);
  std::string client = auth::ClientAddress(r.remoteAddr);
  if (entry.status == 429) return CountRefusalLocked(*path, std::move(client), entry, now);
  AuditEntry withUser = entry;
  if (withUser.user.empty()) withUser.user = r.user;
  AppendLocked(*path, Line(now, client, withUser));
}

void FlushAuditSummaries() {
  auto path = LogPath();
  if (!path) return;
  std::lock_guard lock(mutex);
  FlushDueLocked(*path, static_cast<int64_t>(std::time(nullptr)));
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
