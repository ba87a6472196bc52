// The request-body decoder. The first input byte picks the record and the
// size of the pieces the body arrives in; the rest is the body. A body must
// decode the same whatever its pieces; only an object or null may be
// accepted; every decoded text is valid UTF-8.
#include <algorithm>

#include "api/body.h"
#include "crt/crt.h"
#include "fuzz/fuzz_util.h"
#include "utils/utils.h"

using namespace vantro;

namespace {

// A body handed out in pieces of at most `piece` bytes.
class PieceBody final : public http::Body {
 public:
  PieceBody(std::string_view data, size_t piece) : data_(data), piece_(piece) {}
  std::optional<size_t> Read(std::span<char> out) override {
    size_t n = std::min({out.size(), piece_, data_.size()});
    std::copy_n(data_.begin(), n, out.begin());
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
  size_t piece_;
};

bool AllValid(const std::vector<std::string>& list) {
  return std::all_of(list.begin(), list.end(), fuzz::IsValidUTF8);
}

bool Same(const model::CreateRootCertRequest& a, const model::CreateRootCertRequest& b) {
  return a.CommonName == b.CommonName && a.Organization == b.Organization &&
         a.OrganizationalUnit == b.OrganizationalUnit && a.Country == b.Country &&
         a.Locality == b.Locality && a.Province == b.Province &&
         a.StreetAddress == b.StreetAddress && a.PostalCode == b.PostalCode &&
         a.ValidityYears == b.ValidityYears && a.KeyPassword == b.KeyPassword &&
         a.PermittedDNSDomains == b.PermittedDNSDomains;
}
bool Valid(const model::CreateRootCertRequest& a) {
  return fuzz::IsValidUTF8(a.CommonName) && AllValid(a.Organization) &&
         AllValid(a.OrganizationalUnit) && AllValid(a.Country) && AllValid(a.Locality) &&
         AllValid(a.Province) && AllValid(a.StreetAddress) && AllValid(a.PostalCode) &&
         fuzz::IsValidUTF8(a.KeyPassword) && AllValid(a.PermittedDNSDomains);
}

bool Same(const model::CreateCertRequest& a, const model::CreateCertRequest& b) {
  return a.CommonName == b.CommonName && a.OrganizationName == b.OrganizationName &&
         a.OrganizationUnit == b.OrganizationUnit && a.DNSNames == b.DNSNames &&
         a.CAKeyPassword == b.CAKeyPassword && a.KeyType == b.KeyType &&
         a.ValidityDays == b.ValidityDays;
}
// A request the early checks accept has only host names and IP literals, each
// of which is one path component (the first names the directory); a refusal is
// the encoder's text or a request error.
bool NamesChecked(const model::CreateCertRequest& a) {
  auto checked = crt::CheckCertRequest(a);
  if (!checked) {
    return checked.error().kind() == ErrorKind::kInvalidInput ||
           checked.error().ends_with("cannot be encoded as an IA5String");
  }
  return !a.DNSNames.empty() && std::all_of(a.DNSNames.begin(), a.DNSNames.end(), [](auto& n) {
    return (crt::IsHostName(n) || crt::ParseIPAddress(n)) && utils::IsValidName(n);
  });
}
bool Valid(const model::CreateCertRequest& a) {
  return fuzz::IsValidUTF8(a.CommonName) && AllValid(a.OrganizationName) &&
         AllValid(a.OrganizationUnit) && AllValid(a.DNSNames) &&
         fuzz::IsValidUTF8(a.CAKeyPassword) && fuzz::IsValidUTF8(a.KeyType) && NamesChecked(a);
}

bool Same(const model::DeleteCertRequest& a, const model::DeleteCertRequest& b) {
  return a.Domain == b.Domain;
}
bool Valid(const model::DeleteCertRequest& a) { return fuzz::IsValidUTF8(a.Domain); }

bool Same(const model::Pkcs12Request& a, const model::Pkcs12Request& b) {
  return a.Domain == b.Domain && a.Password == b.Password && a.Legacy == b.Legacy;
}
bool Valid(const model::Pkcs12Request& a) {
  return fuzz::IsValidUTF8(a.Domain) && fuzz::IsValidUTF8(a.Password);
}

// The first thing after JSON white space opens an object or is null.
bool StartsObjectOrNull(std::string_view body) {
  size_t i = body.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos) return false;
  return body[i] == '{' || body.substr(i).starts_with("null");
}

// The failure text up to the parser's own detail. Boost.JSON words a syntax
// error differently depending on where the pieces split: a broken literal
// ("nul}") is placed at its first byte when it arrives whole but at the
// offending byte when split, and a lone "\ude00" is called a leading or a
// trailing surrogate. Both are the same refusal; the kind of failure and every
// type or field complaint must not depend on the pieces.
std::string FailureKind(const std::string& text) {
  size_t at = text.find(" at byte ");
  return at == std::string::npos ? text : text.substr(0, at);
}

template <class Decode>
void Check(std::string_view body, size_t piece, Decode decode) {
  PieceBody pieces(body, piece);
  auto result = decode(pieces);
  PieceBody whole(body, body.size() + 1);
  auto again = decode(whole);
  FUZZ_CHECK(result.has_value() == again.has_value());
  if (!result) {
    FUZZ_CHECK(!result.error().empty());
    FUZZ_CHECK(FailureKind(result.error()) == FailureKind(again.error()));
    return;
  }
  FUZZ_CHECK(StartsObjectOrNull(body));
  FUZZ_CHECK(Same(*result, *again));
  FUZZ_CHECK(Valid(*result));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t control = in.TakeByte();
  const size_t piece = 1 + (control >> 2);  // 1 to 64 bytes
  std::string_view body = in.RestText();
  // The PKCS #12 record (the one with a flag field) came later; the other
  // control values keep the record they always chose.
  if (control % 4 == 3) {
    Check(body, piece, [](http::Body& b) { return api::DecodePkcs12Request(b); });
    return 0;
  }
  switch (control % 3) {
    case 0:
      Check(body, piece, [](http::Body& b) { return api::DecodeCreateRootCertRequest(b); });
      break;
    case 1:
      Check(body, piece, [](http::Body& b) { return api::DecodeCreateCertRequest(b); });
      break;
    default:
      Check(body, piece, [](http::Body& b) { return api::DecodeDeleteCertRequest(b); });
      break;
  }
  return 0;
}
