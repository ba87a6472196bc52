// GET /api/audit: the most recent entries of the audit log, newest first, as
// one JSON array of the logged objects.
#include <boost/json/parse.hpp>
#include <string>

#include "api/api.h"
#include "api/json.h"
#include "ca/ca.h"
#include "utils/utils.h"

namespace vantro::api {
namespace {

constexpr size_t kEntries = 100;
// A logged line stays well under this (its fields are cut when written); the
// tail is read from the end of the file, never the whole file.
constexpr size_t kMaxLineBytes = 4096;

// One logged object again through the system's writer. Lines that are not an
// object of strings and integers (a torn or hand-edited line) are skipped.
bool WriteEntry(json::Writer& out, std::string_view line) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(line, ec);
  if (ec || !v.is_object()) return false;
  const boost::json::object& o = v.get_object();
  for (const auto& member : o) {
    if (!member.value().is_string() && !member.value().is_int64() && !member.value().is_null()) {
      return false;
    }
  }
  out.BeginObject();
  for (const auto& member : o) {
    out.Key(member.key());
    const boost::json::value& value = member.value();
    if (value.is_string()) {
      out.String(value.get_string());
    } else if (value.is_int64()) {
      out.Int(value.get_int64());
    } else {
      out.Null();
    }
  }
  out.EndObject();
  return true;
}

}  // namespace

void AuditEntries(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") return http::Error(w, "Method not allowed", 405);
  auto lines = ca::Files().ReadAuditTail(kEntries, kEntries * kMaxLineBytes);
  if (!lines) return ErrorAnswer(w, lines.error());
  json::Writer out;
  out.BeginArray();
  for (auto it = lines->rbegin(); it != lines->rend(); ++it) WriteEntry(out, *it);
  out.EndArray();
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  w.Write(out.str());
}

}  // namespace vantro::api
