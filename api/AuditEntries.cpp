// GET /api/audit: the most recent entries of the audit log, newest first, as
// one JSON array of the logged objects. GET /api/audit?before=CURSOR pages
// back, across the rotated files; an answer with older entries names the next
// page in `Link: </api/audit?before=CURSOR>; rel="next"`.
//
// The cursor is the store's own text (see ca::Store::ReadAuditPage).
#include <boost/json/parse.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/api.h"
#include "api/json.h"
#include "ca/ca.h"
#include "utils/utils.h"

namespace vantro::api {
namespace {

constexpr size_t kEntries = 100;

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
  const std::optional<std::string> beforeText = r.QueryValue("before");
  std::optional<std::string_view> before;
  if (beforeText) before = *beforeText;
  FlushAuditSummaries();
  auto page = ca::Files().ReadAuditPage(before, kEntries);
  if (!page && page.error().kind() == ErrorKind::kInvalidInput) {
    return http::Error(w, page.error().text(), 400);
  }
  if (!page) return ErrorAnswer(w, page.error());
  json::Writer out;
  out.BeginArray();
  for (const std::string& line : page->lines) WriteEntry(out, line);
  out.EndArray();
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Cache-Control", "no-store");
  if (page->older) {
    w.Header().Set("Link", "</api/audit?before=" + *page->older + ">; rel=\"next\"");
  }
  w.Write(out.str());
}

}  // namespace vantro::api
