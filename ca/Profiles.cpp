// What each profile puts into a certificate. The request names a profile;
// the profile alone decides purposes, key usage and which names are written,
// whether the key is made here or brought in a request.
//
//   profile        extendedKeyUsage        keyUsage                  names
//   server         serverAuth              digitalSignature          DNS, IP
//   server+client  serverAuth, clientAuth    (+ keyEncipherment RSA)   DNS, IP
//   client         clientAuth              same                      common name, e-mail
//   email          emailProtection         same                      e-mail (required)
//   codesign       codeSigning             digitalSignature          common name
#include <algorithm>
#include <array>
#include <utility>

#include "ca/ca.h"
#include "utils/utf8.h"
#include "utils/utils.h"

namespace vantro::ca {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr size_t kMaxCommonName = 64;  // ub-common-name (RFC 5280, appendix A.1)

constexpr std::array<std::pair<std::string_view, Profile>, 5> kNames = {{
    {"server", Profile::kServer},
    {"client", Profile::kClient},
    {"server+client", Profile::kServerClient},
    {"email", Profile::kEmail},
    {"codesign", Profile::kCodeSign},
}};

// Bytes outside printable ASCII as \xNN, so a refused name reads back
// unambiguously and the answer stays text.
std::string Escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f && c != '\\' && c != '"') {
      out += c;
    } else {
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0x0f];
    }
  }
  return out;
}

bool TakesHostNames(Profile p) { return p == Profile::kServer || p == Profile::kServerClient; }

std::vector<der::Oid> PurposesOf(Profile p) {
  switch (p) {
    case Profile::kServer:
      return {crt::kServerAuth};
    case Profile::kServerClient:
      return {crt::kServerAuth, crt::kClientAuth};
    case Profile::kClient:
      return {crt::kClientAuth};
    case Profile::kEmail:
      return {crt::kEmailProtection};
    case Profile::kCodeSign:
      return {crt::kCodeSigning};
  }
  return {};
}

Error Invalid(std::string text) { return Error(std::move(text), ErrorKind::kInvalidInput); }

// A common name that stands for the holder (client, codesign): present,
// short, printable.
Result<void> CheckHolderName(std::string_view name, Profile p) {
  if (name.empty()) {
    return Fail(Invalid("the " + std::string(ProfileName(p)) + " profile needs a common name"));
  }
  const bool control = std::any_of(name.begin(), name.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  if (name.size() > kMaxCommonName || control || !utf8::IsValid(name)) {
    return Fail(
        Invalid("the common name must be 1 to 64 bytes of UTF-8 without control characters"));
  }
  return {};
}

Result<void> CheckEmails(const std::vector<std::string>& emails, Profile p) {
  if (p == Profile::kEmail && emails.empty()) {
    return Fail(Invalid("the email profile needs at least one e-mail address"));
  }
  if (!emails.empty() && p != Profile::kClient && p != Profile::kEmail) {
    return Fail(Invalid("the " + std::string(ProfileName(p)) + " profile takes no e-mail address"));
  }
  for (const std::string& e : emails) {
    if (!crt::IsEmailAddress(e)) {
      return Fail(Invalid("invalid e-mail address \"" + Escaped(e) + "\""));
    }
  }
  return {};
}

// The entry's name by the directory rule, checked to be one path component.
Result<std::string> EntryOf(const crt::IssuanceTemplate& t, const std::vector<std::string>& names) {
  std::string entry = !names.empty()              ? names.front()
                      : !t.commonName.empty()     ? t.commonName
                      : !t.emailAddresses.empty() ? t.emailAddresses.front()
                                                  : std::string();
  if (!utils::IsValidName(entry)) {
    return Fail(Invalid("the certificate's name \"" + entry +
                        "\" is not a valid certificate directory name"));
  }
  return entry;
}

// The template of a profile over a checked request. Server profiles keep
// today's template byte for byte (crt::ServerTemplate).
crt::IssuanceTemplate TemplateOf(const model::CreateCertRequest& request, Profile p, bool ecKey) {
  crt::IssuanceTemplate tmpl = crt::ServerTemplate(request, ecKey);
  tmpl.extKeyUsage = PurposesOf(p);
  if (p == Profile::kCodeSign) tmpl.keyUsage = 0x01;  // digitalSignature
  tmpl.emailAddresses = request.Email;
  return tmpl;
}

// The shared checks of creation and signing for a request already holding
// the names the profile takes. keyTypeChecked: the request's keytype is for
// a key made here.
Result<ServerProfile> Build(const model::CreateCertRequest& request, Profile p, bool ecKey,
                            crt::KeyType keyType) {
  if (auto ok = CheckEmails(request.Email, p); !ok) return Fail(ok.error());
  if (TakesHostNames(p)) {
    // The one validator of names, as creation always did.
    auto checked = crt::CheckCertRequest(request);
    if (!checked) return Fail(checked.error());
  } else {
    if (!request.DNSNames.empty()) {
      return Fail(Invalid("the " + std::string(ProfileName(p)) + " profile takes no DNS names"));
    }
    if (p != Profile::kEmail || !request.CommonName.empty()) {
      if (auto ok = CheckHolderName(request.CommonName, p); !ok) return Fail(ok.error());
    }
    if (auto ok = crt::CheckValidityDays(request.ValidityDays, request.ValidityDaysGiven); !ok) {
      return Fail(ok.error());
    }
  }
  ServerProfile profile;
  profile.tmpl = TemplateOf(request, p, ecKey);
  profile.keyType = keyType;
  profile.lifetimeSeconds =
      request.ValidityDays > 0 ? int64_t{request.ValidityDays} * kSecondsPerDay : 0;
  profile.names = request.DNSNames;
  profile.profile = p;
  auto entry = EntryOf(profile.tmpl, profile.names);
  if (!entry) return Fail(entry.error());
  profile.entry = std::move(*entry);
  return profile;
}

}  // namespace

Result<Profile> ParseProfile(std::string_view text) {
  if (text.empty()) return Profile::kServer;
  for (const auto& [name, p] : kNames) {
    if (name == text) return p;
  }
  return Fail(Invalid("unknown profile \"" + Escaped(text.substr(0, 64)) +
                      "\": use server, client, server+client, email or codesign"));
}

std::string_view ProfileName(Profile profile) {
  for (const auto& [name, p] : kNames) {
    if (p == profile) return name;
  }
  return {};
}

std::optional<Profile> ProfileOfPurposes(const std::vector<der::Oid>& purposes) {
  for (const auto& [name, p] : kNames) {
    std::vector<der::Oid> want = PurposesOf(p);
    if (want.size() == purposes.size() &&
        std::is_permutation(want.begin(), want.end(), purposes.begin())) {
      return p;
    }
  }
  return std::nullopt;
}

Result<ServerProfile> CheckedProfileOf(const model::CreateCertRequest& request) {
  auto p = ParseProfile(request.Profile);
  if (!p) return Fail(p.error());
  auto keyType = crt::ParseKeyType(request.KeyType);
  if (!keyType) return Fail(keyType.error());
  return Build(request, *p, *keyType == crt::KeyType::kEcdsaP256, *keyType);
}

Result<ServerProfile> ProfileForRequest(const CertRequest& csr, Profile profile,
                                        int32_t validityDays, bool validityDaysGiven) {
  if (!csr.publicKey) return Fail("no public key in the request");
  model::CreateCertRequest request;
  request.CommonName = csr.commonName;
  request.ValidityDays = validityDays;
  request.ValidityDaysGiven = validityDaysGiven;
  if (TakesHostNames(profile)) {
    // Without subjectAltName names the common name is the one name, written
    // as a DNS name (or address) as creation writes its names.
    request.DNSNames = csr.dnsNames;
    if (request.DNSNames.empty() && !csr.commonName.empty()) {
      request.DNSNames.push_back(csr.commonName);
    }
    if (request.DNSNames.empty()) {
      return Fail(Invalid("the request names no DNS name or IP address, nor a common name"));
    }
    // A name a certificate cannot carry is the requester's mistake here, not
    // the encoder's failure it is for creation.
    for (const std::string& name : request.DNSNames) {
      if (std::any_of(name.begin(), name.end(), [](char c) { return (c & 0x80) != 0; })) {
        return Fail(
            Invalid("invalid DNS name \"" + Escaped(name) + "\": not a host name or IP address"));
      }
    }
  } else if (profile != Profile::kCodeSign) {
    request.Email = csr.emails;
  }
  if (profile == Profile::kEmail && request.Email.empty()) {
    return Fail(Invalid("the request names no e-mail address for the email profile"));
  }
  const bool ec = EVP_PKEY_get_base_id(csr.publicKey.get()) == EVP_PKEY_EC;
  // The key type only matters for keys made here; the request brings its own.
  return Build(request, profile, ec, crt::KeyType::kRsa2048);
}

}  // namespace vantro::ca
