#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/json.h"
#include "ca/ca.h"

namespace vantro::api::json {
namespace {

void WriteList(Writer& w, const std::optional<std::vector<std::string>>& list) {
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const std::string& s : *list) w.String(s);
  w.EndArray();
}

void WriteAttributes(Writer& w, const std::optional<std::vector<crt::NameAttribute>>& names) {
  if (!names) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const crt::NameAttribute& a : *names) {
    w.BeginObject().Key("Type").BeginArray();
    for (uint64_t arc : a.type) w.Uint(arc);
    w.EndArray().Key("Value").String(a.value).EndObject();
  }
  w.EndArray();
}

// The name's list members, in the order of the name's fields.
constexpr std::pair<std::string_view, std::optional<std::vector<std::string>> crt::NameSummary::*>
    kNameLists[] = {
        {"Country", &crt::NameSummary::Country},
        {"Organization", &crt::NameSummary::Organization},
        {"OrganizationalUnit", &crt::NameSummary::OrganizationalUnit},
        {"Locality", &crt::NameSummary::Locality},
        {"Province", &crt::NameSummary::Province},
        {"StreetAddress", &crt::NameSummary::StreetAddress},
        {"PostalCode", &crt::NameSummary::PostalCode},
};

// A record, not a map: members in the order of the name's fields.
void WriteName(Writer& w, const crt::NameSummary& n) {
  w.BeginObject();
  for (const auto& [key, list] : kNameLists) {
    w.Key(key);
    WriteList(w, n.*list);
  }
  w.Key("SerialNumber").String(n.SerialNumber);
  w.Key("CommonName").String(n.CommonName);
  w.Key("Names");
  WriteAttributes(w, n.Names);
  w.Key("ExtraNames").Null();
  w.EndObject();
}

}  // namespace

Result<void> WriteCertSummary(Writer& w, const crt::CertSummary& s) {
  // A map: keys in ascending byte order.
  w.BeginObject();
  w.Key("DNSNames");
  WriteList(w, s.DNSNames);
  // Only for certificates that have addresses: the other eight members stay
  // exactly as readers of the summary know them.
  if (s.IPAddresses) {
    w.Key("IPAddresses");
    WriteList(w, s.IPAddresses);
  }
  w.Key("Issuer");
  WriteName(w, s.Issuer);
  w.Key("KeyUsage").Uint(s.KeyUsage);
  if (!w.Key("NotAfter").Time(s.NotAfter) || !w.Key("NotBefore").Time(s.NotBefore)) {
    return Fail("json: time outside the years 0 to 9999 has no RFC 3339 form");
  }
  w.Key("SerialNumber").Digits(s.SerialNumber);
  w.Key("SignatureAlgorithm").Int(s.SignatureAlgorithm);
  w.Key("Subject");
  WriteName(w, s.Subject);
  // Only for certificates of other profiles than server, after the members
  // every reader knows: a server certificate's summary keeps its bytes.
  if (s.ExtKeyUsage) {
    const auto profile = ca::ProfileOfPurposes(*s.ExtKeyUsage);
    if (profile && *profile != ca::Profile::kServer) {
      w.Key("Profile").String(ca::ProfileName(*profile));
      if (s.EmailAddresses) {
        w.Key("EmailAddresses");
        WriteList(w, s.EmailAddresses);
      }
    }
  }
  w.EndObject();
  return {};
}

std::string ErrorBody(std::string_view text) {
  std::string body = "{\"error\":";
  AppendString(body, text);
  body += '}';
  return body;
}

}  // namespace vantro::api::json
