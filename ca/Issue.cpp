// The one issuance pipeline of server certificates: checked request ->
// issuer's name constraints -> a fresh key on the bounded work pool -> serial
// and validity -> signed by the issuer -> recorded. Web issuance and renewal
// go through here; the handlers only decode, call and answer.
#include "ca/ca.h"
#include "utils/wiped.h"
#include "utils/workpool.h"

namespace vantro::ca {
namespace {

constexpr int64_t kSecondsPerDay = 86400;

std::unexpected<StepFailure> FailAt(Step step, Error error) {
  return std::unexpected(StepFailure{step, std::move(error)});
}

// The pair as the two PEM texts the store keeps; the key text is wiped by the
// caller.
std::expected<StoredPair, PairFailure> EncodePair(const Issued& issued) {
  auto keyFile = crt::MarshalServerKey(issued.key.get());
  if (!keyFile) return std::unexpected(PairFailure{PairPart::kKey, keyFile.error()});
  utils::Wiped keyDer{keyFile->der};
  return StoredPair{crt::EncodePEM("CERTIFICATE", issued.der),
                    crt::EncodePEM(keyFile->label, *keyDer)};
}

// A leaf of an intermediate names that intermediate's CRL and certificate
// (the root's are for the intermediate itself), under the same plain base.
void ApplyIssuerPublication(crt::IssuanceTemplate& tmpl, const Issuer& issuer) {
  if (issuer.Crl().kind() != CrlOf::Kind::kIntermediate) return;
  if (tmpl.crlDistributionPoint.empty() && tmpl.caIssuers.empty()) return;
  const std::string base = crt::DerivePublicBases(crt::PublicSettings::FromEnvironment()).plain;
  if (base.empty()) return;
  tmpl.crlDistributionPoint = base + "/crl/" + issuer.Crl().id() + ".der";
  tmpl.caIssuers = base + "/ca/" + issuer.Crl().id() + ".crt";
}

}  // namespace

Result<ServerProfile> ProfileOf(const model::CreateCertRequest& request, crt::KeyType keyType) {
  ServerProfile profile;
  profile.tmpl = crt::ServerTemplate(request, keyType == crt::KeyType::kEcdsaP256);
  profile.keyType = keyType;
  profile.lifetimeSeconds =
      request.ValidityDays > 0 ? int64_t{request.ValidityDays} * kSecondsPerDay : 0;
  profile.names = request.DNSNames;
  return profile;
}

Result<ServerProfile> RenewalProfileOf(const crt::Certificate& old) {
  auto keyType = crt::KeyTypeOf(old);
  if (!keyType) return Fail(keyType.error());
  auto tmpl = crt::RenewalTemplate(old);
  if (!tmpl) return Fail(tmpl.error());
  ServerProfile profile;
  profile.keyType = *keyType;
  profile.lifetimeSeconds = old.notAfter - old.notBefore;
  profile.tmpl = std::move(*tmpl);
  return profile;
}

StepResult<Issued> IssueServer(const Issuer& issuer, const ServerProfile& profile) {
  if (auto allowed = crt::CheckNameConstraints(issuer.Certificate(), profile.names); !allowed) {
    return FailAt(Step::kNames, allowed.error());
  }
  // Key generation is nearly all of an issuance's cost: it waits on the
  // bounded pool like the root key's decryption; a full queue is kUnavailable.
  auto key = utils::RunOnPool([&] { return crt::GenerateKey(profile.keyType); });
  if (!key) return FailAt(Step::kKey, key.error());

  crt::IssuanceTemplate tmpl = profile.tmpl;
  auto serial = crt::RandomSerial();
  if (!serial) return FailAt(Step::kSign, serial.error());
  tmpl.serialMagnitude = *serial;
  crt::SetValidity(tmpl, profile.lifetimeSeconds);
  ApplyIssuerPublication(tmpl, issuer);
  auto der = issuer.Sign(tmpl, key->get());
  if (!der) return FailAt(Step::kSign, der.error());
  return Issued{std::move(*der), std::move(*key), std::move(*serial)};
}

std::expected<void, PairFailure> RecordNew(Store& store, std::string_view name,
                                           const Issued& issued) {
  auto pair = EncodePair(issued);
  if (!pair) return std::unexpected(pair.error());
  utils::Wiped keyPem{pair->key};
  return store.AddCertificate(name, pair->cert, *keyPem);
}

std::expected<void, PairFailure> RecordRenewal(Store& store, std::string_view name,
                                               const Issued& issued) {
  auto pair = EncodePair(issued);
  if (!pair) return std::unexpected(pair.error());
  utils::Wiped keyPem{pair->key};
  auto replaced = store.ReplaceCertificatePair(name, pair->cert, *keyPem);
  if (!replaced) return std::unexpected(PairFailure{PairPart::kEntry, replaced.error()});
  return {};
}

}  // namespace vantro::ca
