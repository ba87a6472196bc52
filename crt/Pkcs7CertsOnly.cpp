// A "certs-only" PKCS #7 / CMS SignedData (RFC 5652 section 5, RFC 7030
// section 4.1.3): a bag of certificates with no content and no signer, the
// form devices expect for a CA's certificates and for an issued one.
#include <utility>

#include "crt/crt.h"
#include "der/der.h"

namespace vantro::crt {
namespace {

const der::Oid kSignedData = {1, 2, 840, 113549, 1, 7, 2};
const der::Oid kData = {1, 2, 840, 113549, 1, 7, 1};

}  // namespace

Bytes Pkcs7CertsOnly(std::span<const Bytes> certificates) {
  // certificates [0] IMPLICIT SET OF: written as a SET so that the writer
  // puts the encodings in DER order, then given its context tag.
  der::Writer set;
  set.AddSetOf(std::vector<Bytes>(certificates.begin(), certificates.end()));
  Bytes tagged = set.Take();
  tagged[0] = der::ContextConstructed(0);

  der::Writer w;
  w.AddSequence([&](der::Writer& info) {
    info.AddOid(kSignedData);
    info.AddConstructed(der::ContextConstructed(0), [&](der::Writer& explicitContent) {
      explicitContent.AddSequence([&](der::Writer& sd) {
        sd.AddInteger(1);                                   // version: no attribute certificates
        sd.AddConstructed(der::kSet, [](der::Writer&) {});  // digestAlgorithms: none
        sd.AddSequence([&](der::Writer& encap) { encap.AddOid(kData); });  // no eContent
        sd.AddRaw(tagged);
        sd.AddConstructed(der::kSet, [](der::Writer&) {});  // signerInfos: none
      });
    });
  });
  return w.Take();
}

}  // namespace vantro::crt
