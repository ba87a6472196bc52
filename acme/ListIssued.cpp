// The certificates ACME issued, read from their records under
// root/acme/certs/, for the administrator: names, account, expiry, revoked.
#include <dirent.h>

#include <algorithm>

#include "acme/acme.h"
#include "acme/internal.h"
#include "utils/utils.h"

namespace vantro::acme {

// Walks the certificate directory and builds one summary per usable JSON record, newest first. The
// serial comes from the file name; the record supplies the other details, and IsRevoked is asked
// separately with that serial. A directory that cannot be opened gives an empty list, while a
// failure to work out its path is returned as an error. Records that cannot be read or parsed are
// passed over, so one bad file doesn't hide the others.
Result<std::vector<IssuedSummary>> ListIssued() {
  std::vector<IssuedSummary> out;
  auto dir = internal::AcmePath("certs");
  if (!dir) return Fail(dir.error());
  DIR* d = ::opendir(dir->c_str());
  if (d == nullptr) return out;  // nothing issued yet
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.ends_with(".json")) continue;
    // Dropping the five characters of ".json" leaves the serial: "0a1b.json" gives "0a1b". It is
    // copied because `name` only views the directory entry, which the next readdir may overwrite.
    std::string serial(name.substr(0, name.size() - 5));
    if (!internal::IsIdText(serial)) continue;
    auto text = utils::ReadWholeFile(*dir + "/" + std::string(name));
    auto v = text ? internal::ParseJson(*text) : std::nullopt;
    if (!v || !v->is_object()) continue;
    const auto& o = v->get_object();
    IssuedSummary s;
    s.serial = serial;
    if (auto a = o.find("account"); a != o.end() && a->value().is_string())
      s.account = a->value().get_string();
    // A missing or wrongly typed member leaves the summary's default in place; the record is still
    // listed.
    if (auto t = o.find("issuedAt"); t != o.end() && t->value().is_int64())
      s.issuedAt = t->value().get_int64();
    if (auto t = o.find("notAfter"); t != o.end() && t->value().is_int64())
      s.notAfter = t->value().get_int64();
    if (auto ids = o.find("identifiers"); ids != o.end() && ids->value().is_array()) {
      for (const auto& id : ids->value().get_array()) {
        if (id.is_object() && id.get_object().contains("value") &&
            id.get_object().at("value").is_string()) {
          s.names.emplace_back(id.get_object().at("value").get_string());
        }
      }
    }
    s.revoked = internal::IsRevoked(serial);
    out.push_back(std::move(s));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const IssuedSummary& a, const IssuedSummary& b) {
    // Equal issue times fall back to the serial, so the result doesn't depend on the order readdir
    // returns files.
    return a.issuedAt != b.issuedAt ? a.issuedAt > b.issuedAt : a.serial < b.serial;
  });
  return out;
}

}  // namespace vantro::acme
