#pragma once
// crt: certificate work. PEM files, the certificate encoder, RSA keys, the root
// key file, root creation and loading, server issuance, the summary.
//
// Several people add to this header: add declarations with small edits in the
// section that owns them; never rewrite the file wholesale.
#include <openssl/evp.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "der/der.h"
#include "model/model.h"
#include "utils/openssl_ptr.h"
#include "utils/result.h"
#include "utils/utils.h"

namespace vantro::crt {

using der::Bytes;
using der::Span;

// ---- OpenSSL ownership -----------------------------------------------------

using PKey = utils::PKeyPtr;

// ---- PEM ---------------------------------------------------------------------

// Decoding is utils' (the TLS listener reads PEM files too).
using utils::DecodeFirstPEM;
using utils::PemBlock;

// One PEM block: BEGIN line, base64 in 64-character lines, END line, each line
// ended by "\n".
[[nodiscard]] std::string EncodePEM(std::string_view label, Span data);
// Writes one PEM block to filename, atomically. Keys (labels ending in
// "PRIVATE KEY") get mode 0600 exactly; other files 0666 less the umask.
[[nodiscard]] Result<void> SavePEMFile(const std::string& filename, std::string_view blockType,
                                       Span data);

// ---- RSA keys ----------------------------------------------------------------

// A fresh RSA key with public exponent 65537, pair-checked before it is
// returned. The one place that chooses the generator.
[[nodiscard]] Result<PKey> GenerateRSAKey(int bits);
// PKCS #1 RSAPrivateKey DER of an RSA key.
[[nodiscard]] Result<Bytes> MarshalPKCS1PrivateKey(EVP_PKEY* key);

// ---- Server keys ---------------------------------------------------------------

// The key types a server certificate may have; the request's "keytype" texts.
enum class KeyType { kRsa2048, kRsa4096, kEcdsaP256 };
// "rsa2048" (also for an absent or empty value), "rsa4096", "ecdsa-p256".
[[nodiscard]] Result<KeyType> ParseKeyType(std::string_view text);
// RSA through GenerateRSAKey, ECDSA through OpenSSL's generator.
[[nodiscard]] Result<PKey> GenerateKey(KeyType type);
// SEC 1 ECPrivateKey DER (RFC 5915) of an EC key, with its curve and public key.
[[nodiscard]] Result<Bytes> MarshalECPrivateKey(EVP_PKEY* key);
// A server key file's content: PKCS #1 "RSA PRIVATE KEY" or SEC 1 "EC PRIVATE KEY".
struct KeyFileContent {
  std::string label;
  Bytes der;  // secret: the caller wipes it
};
[[nodiscard]] Result<KeyFileContent> MarshalServerKey(EVP_PKEY* key);

// ---- X.509 reading -----------------------------------------------------------

struct Extension {
  der::Oid id;
  bool critical = false;
  Span value;  // the extnValue OCTET STRING's content
};

// A certificate split into its fields; every Span points into `der`.
struct Certificate {
  Bytes der;
  Span tbs;                 // whole TBSCertificate element
  Span serial;              // INTEGER content bytes (two's complement)
  Span signatureAlgorithm;  // whole outer AlgorithmIdentifier element
  Span issuer;              // whole Name element
  Span subject;             // whole Name element
  int64_t notBefore = 0;    // Unix seconds
  int64_t notAfter = 0;
  Span subjectPublicKeyInfo;  // whole SPKI element
  std::vector<Extension> extensions;
  Span signature;  // signatureValue BIT STRING bytes
};

// Parses one DER certificate with nothing after it. Failures carry the
// parser's text (e.g. "x509: malformed certificate").
[[nodiscard]] Result<std::unique_ptr<Certificate>> ParseCertificateDER(Span der);
// The first PEM block of a file as a certificate. Failures: the file error
// text, "PATH: no PEM block", or the parser's text.
[[nodiscard]] Result<std::unique_ptr<Certificate>> ReadCertificateFile(const std::string& path);

// ---- Certificate encoding ----------------------------------------------------

struct IssuanceTemplate {
  Bytes serialMagnitude;  // big-endian magnitude
  bool serialNegative = false;
  std::vector<std::string> country, province, locality, streetAddress, postalCode;
  std::vector<std::string> organization, organizationalUnit;
  std::string commonName;
  std::string serialNumberAttribute;
  int64_t notBefore = 0;  // Unix seconds, already cut to whole seconds
  int64_t notAfter = 0;
  unsigned keyUsage = 0;  // bit n of RFC 5280 as value 1 << n
  std::vector<der::Oid> extKeyUsage;
  bool isCA = false;  // basicConstraints present with cA TRUE
  int pathLen = -1;   // with isCA: its pathLenConstraint, when not negative
  std::vector<std::string> dnsNames;
  std::vector<Bytes> ipAddresses;           // subjectAltName iPAddress entries: 4 or 16 octets
  std::vector<std::string> emailAddresses;  // subjectAltName rfc822Name entries
  // nameConstraints (critical) when either is not empty: permitted dNSName
  // subtrees, and iPAddress subtrees as address followed by mask (8 or 32 octets).
  std::vector<std::string> permittedDNSDomains;
  std::vector<Bytes> permittedIPRanges;
  // Where relying parties fetch the CRL and the issuer's certificate (URIs);
  // each extension is written only when its URI is set.
  std::string crlDistributionPoint, caIssuers;
  // A leaf for a key the subject holds elsewhere (an ACME CSR): its
  // SubjectPublicKeyInfo as received, written unchanged, and the subject key
  // given to EncodeCertificate may be null.
  Bytes subjectPublicKeyInfo;
  // For a leaf (isCA false): a critical basicConstraints with cA FALSE, and a
  // subjectKeyIdentifier (SHA-1 of the key bits) as a CA gets.
  bool leafBasicConstraints = false;
  bool leafKeyId = false;
};

// The template's distribution point and caIssuers under the plain base that
// PUBLIC_URL gives (DerivePublicBases: BASE/crl.der, BASE/ca.crt); nothing
// when it is unset or empty.
void ApplyPublicUrl(IssuanceTemplate& tmpl);

// Encodes and signs. parent == nullptr means self-signed by signerKey.
//
// This is also the function to sign with any CA: the subject key may be RSA or
// ECDSA (P-256, P-384; a public key alone is enough), and the signer RSA
// (sha256WithRSAEncryption) or ECDSA (ecdsa-with-SHA256 on P-256, SHA-384 on
// P-384). The signer must be the key parent certifies.
[[nodiscard]] Result<Bytes> EncodeCertificate(const IssuanceTemplate& tmpl, EVP_PKEY* subjectKey,
                                              const Certificate* parent, EVP_PKEY* signerKey);

// ---- Signing blocks for issuers that write their own TBSCertificate -----------
// (acme's intermediate, leaves and CRL). EncodeCertificate and EncodeCRL are
// built on the same functions, so there is one signing scheme and one check.

// The AlgorithmIdentifier DER a signature by signer carries: RSA keys sign
// with sha256WithRSAEncryption (NULL parameters, RFC 4055, 5), ECDSA keys with
// ecdsa-with-SHA256 on P-256 and ecdsa-with-SHA384 on P-384 (no parameters,
// RFC 5758, 3.2). Other keys fail.
[[nodiscard]] Result<Bytes> SignatureAlgorithmOf(EVP_PKEY* signer);
// SEQUENCE { tbs, signatureAlgorithm, signatureValue } (RFC 5280, 4.1.1 and
// 5.1.1): signs tbs (which must name SignatureAlgorithmOf(signer)) and checks
// the signature against the signer's public key before returning it.
[[nodiscard]] Result<Bytes> SignTbs(Span tbs, EVP_PKEY* signer);
// Extension ::= SEQUENCE { extnID, critical DEFAULT FALSE, extnValue }; value
// is the extension's DER, written as the OCTET STRING's content.
void AddExtension(der::Writer& exts, const der::Oid& id, bool critical, Span value);
// Method 1 of RFC 5280, 4.2.1.2: SHA-1 of the subjectPublicKey BIT STRING of
// a whole SubjectPublicKeyInfo element.
[[nodiscard]] Result<Bytes> KeyIdentifier(Span spki);
// The certificate's subjectKeyIdentifier octets, if it has one.
[[nodiscard]] std::optional<Bytes> SubjectKeyIdOf(const Certificate& cert);

// ---- Root key file -----------------------------------------------------------

// PKCS #8 PrivateKeyInfo, or EncryptedPrivateKeyInfo (PBES2, PBKDF2-HMAC-SHA256,
// AES-256-CBC) when the password is not empty.
[[nodiscard]] Result<Bytes> EncodeRootKey(EVP_PKEY* key, std::string_view password);
// Any of RSA, ECDSA, Ed25519, X25519; texts "pkcs8: ..." and "scrypt: ...".
[[nodiscard]] Result<PKey> DecodeRootKey(Span der, std::string_view password);
// DecodeRootKey on the bounded work pool (utils/workpool.h), as every check of
// the root password does it: deriving the key is the expensive part, so a
// flood of attempts waits there instead of taking a thread and a core each.
// A full queue fails at once with kUnavailable, "server busy, try again later".
// The last successful decryption is reused for 5 seconds when the same bytes
// come with the same password (a request's Basic credentials, then its
// signature), never for another password.
[[nodiscard]] Result<PKey> DecodeRootKeyOnPool(Span der, std::string_view password);
// PrivateKeyInfo of an RSA key: rsaEncryption with NULL parameters around a
// two-prime RSAPrivateKey, refused when the key fails the consistency test.
[[nodiscard]] Result<Bytes> MarshalPKCS8PrivateKey(EVP_PKEY* key);
// PrivateKeyInfo of RSA, ECDSA (P-224, P-256, P-384, P-521), Ed25519 or X25519;
// bytes after the structure are ignored. Texts "x509: ...".
[[nodiscard]] Result<PKey> ParsePKCS8PrivateKey(Span der);

// ---- Root CA and issuance ----------------------------------------------------

// unixSeconds plus whole calendar years in local time: same month, day and time
// of day, 29 February becoming 1 March. 64-bit throughout, so it works past
// 2038 and for any int32 number of years on 32-bit machines too.
[[nodiscard]] int64_t AddYearsLocal(int64_t unixSeconds, int64_t years);

// The root's two files (PEM texts; key is a secret the caller wipes): a fresh
// RSA-4096 key, its self-signed certificate and the key file under the
// request's password. Writes nothing (ca::CreateRoot stores them).
struct RootFiles {
  std::string cert, key;
};
[[nodiscard]] Result<RootFiles> EncodeRootKeyCertificate(const model::CreateRootCertRequest& data);
// The root's self-signed certificate (DER) for a key made elsewhere (a key on
// a token: only its public half and its signature are used).
[[nodiscard]] Result<Bytes> EncodeRootCertificate(const model::CreateRootCertRequest& data,
                                                  EVP_PKEY* key);
// The refusals of a root request that need no key: negative ValidityYears, a
// permitted domain that is not a host name.
[[nodiscard]] Result<void> CheckRootRequest(const model::CreateRootCertRequest& data);

struct RootCA {
  std::unique_ptr<Certificate> cert;
  PKey key;
};
[[nodiscard]] Result<RootCA> LoadRootCertAndKey(const std::string& certFile,
                                                const std::string& keyFile,
                                                std::string_view password);

// The serial number is 128 random bits; the validity is certdata.ValidityDays
// days, or one calendar year when that is 0; an EC key gets keyUsage
// digitalSignature alone (RFC 8813), an RSA key keyEncipherment too. dns
// entries that are IP literals become iPAddress names.
[[nodiscard]] IssuanceTemplate ServerTemplate(const model::CreateCertRequest& certdata, bool ecKey);
// notBefore now, notAfter lifetimeSeconds later, or one calendar year when it is 0.
void SetValidity(IssuanceTemplate& tmpl, int64_t lifetimeSeconds);
[[nodiscard]] Result<Bytes> CreateServerCert(const Certificate& caCert, EVP_PKEY* caKey,
                                             EVP_PKEY* serverKey,
                                             const model::CreateCertRequest& certdata);

// 16 random octets, never all zero: a positive 128-bit serial number.
[[nodiscard]] Result<Bytes> RandomSerial();

// ---- Key purposes (extendedKeyUsage, RFC 5280, 4.2.1.12) ------------------------

inline const der::Oid kServerAuth{1, 3, 6, 1, 5, 5, 7, 3, 1};
inline const der::Oid kClientAuth{1, 3, 6, 1, 5, 5, 7, 3, 2};
inline const der::Oid kCodeSigning{1, 3, 6, 1, 5, 5, 7, 3, 3};
inline const der::Oid kEmailProtection{1, 3, 6, 1, 5, 5, 7, 3, 4};
inline const der::Oid kAnyExtendedKeyUsage{2, 5, 29, 37, 0};
// "serverAuth", "clientAuth", "codeSigning", "emailProtection" and back;
// nullopt / "" for others.
[[nodiscard]] std::optional<der::Oid> KeyPurposeOf(std::string_view name);
[[nodiscard]] std::string KeyPurposeName(const der::Oid& oid);
// The root's purposes when the request names none: serverAuth, clientAuth.
[[nodiscard]] std::vector<der::Oid> DefaultRootPurposes();

// ---- Names of a creation request -----------------------------------------------

// The 4 or 16 octets of an IPv4 (dotted quad) or IPv6 literal.
[[nodiscard]] std::optional<Bytes> ParseIPAddress(std::string_view text);
// The one host-name check of the project (web issuance, permitted domains,
// ACME identifiers): labels of letters, digits, "-" and (unless refused) "_",
// 1-63 octets each, 253 in all, no label starting or ending with "-", a last
// label that is not all digits (neither a name nor an address), and an
// optional leading "*." when wildcard is true.
struct HostNameRules {
  bool wildcard = true;
  bool underscore = true;  // ACME identifiers are LDH names: false
};
[[nodiscard]] bool IsHostName(std::string_view name, HostNameRules rules = {});
// Everything about a creation request that can be refused before the root key
// is decrypted and a key is generated: at least one dns entry; no entry the
// certificate encoder refuses (internal failure with the encoder's text, for
// the caller's "error creating server certificate" path); every entry a host
// name or IP literal; keytype; validitydays 1-825 (0: absent). Returns the key
// type. Refusals other than the encoder's are kInvalidInput.
[[nodiscard]] Result<KeyType> CheckCertRequest(const model::CreateCertRequest& request);
// The validitydays rule of CheckCertRequest alone: 1-825, 0 meaning absent
// unless the body named it. kInvalidInput.
[[nodiscard]] Result<void> CheckValidityDays(int32_t days, bool given);
// An e-mail address a certificate may carry as rfc822Name: one "@", a local
// part of printable ASCII without spaces, quotes or angle brackets, and a
// domain that is a host name: a mailbox as mail servers route it, without
// the quoted forms certificate names leave out.
[[nodiscard]] bool IsEmailAddress(std::string_view address);
// Refuses (kInvalidInput) a dns entry outside the CA certificate's permitted
// nameConstraints subtrees, per name type (RFC 5280, 4.2.1.10).
[[nodiscard]] Result<void> CheckNameConstraints(const Certificate& caCert,
                                                const std::vector<std::string>& names);
// The permitted dNSName and iPAddress subtrees of a CA certificate's
// nameConstraints (addresses followed by their masks); nullopt when it has
// none. For a subordinate CA that inherits them.
struct PermittedNames {
  std::vector<std::string> dns;
  std::vector<Bytes> ip;
};
[[nodiscard]] Result<std::optional<PermittedNames>> PermittedNamesOf(const Certificate& caCert);
// The private address ranges a constrained root permits (RFC 1918, loopback,
// link-local, unique local), each as address followed by mask.
[[nodiscard]] std::vector<Bytes> PrivateIPRanges();

// ---- Revocation (CRL) --------------------------------------------------------

// CRLReason codes (RFC 5280, 5.3.1) the API accepts.
inline constexpr int kReasonUnspecified = 0;
inline constexpr int kReasonKeyCompromise = 1;
inline constexpr int kReasonSuperseded = 4;
inline constexpr int kReasonCessationOfOperation = 5;
// "keyCompromise" -> 1 and back; nullopt / "" for names and codes not listed.
[[nodiscard]] std::optional<int> ReasonCodeOf(std::string_view name);
[[nodiscard]] std::string_view ReasonNameOf(int code);
// A CRLReason of RFC 5280, 5.3.1 (0-10 but the unused 7): what a CRL may
// carry (ACME clients may give any of them).
[[nodiscard]] bool IsReasonCode(int64_t code);

struct RevokedEntry {
  Bytes serial;      // INTEGER content bytes, as in the certificate
  int64_t date = 0;  // revocationDate, Unix seconds
  int reason = kReasonUnspecified;
};

// What a CRL says; the store keeps no other revocation list than the signed
// CRL itself, so the list and what clients see can never disagree.
struct CrlContent {
  int64_t number = 0;  // cRLNumber
  int64_t thisUpdate = 0;
  int64_t nextUpdate = 0;
  std::vector<RevokedEntry> revoked;
};

// A v2 CRL (RFC 5280, 5.1) signed by the issuer's key with the scheme its
// certificates use (sha256WithRSAEncryption for an RSA root): issuer is the
// issuer's subject, authorityKeyIdentifier its key identifier, and every entry
// but an unspecified one carries its reason code.
[[nodiscard]] Result<Bytes> EncodeCRL(const CrlContent& crl, const Certificate& issuer,
                                      EVP_PKEY* issuerKey);
// Reads back a CRL as EncodeCRL writes it (number, times, entries, reasons).
// The signature is not checked: the file is the store's own.
[[nodiscard]] Result<CrlContent> ParseCRL(Span der);

// The CRL's lifetime: nextUpdate is thisUpdate plus this.
inline constexpr int64_t kCrlLifetimeSeconds = 90 * 24 * 3600;

// Storing, revoking and refreshing CRLs is ca's (ca/ca.h).

// A successor of a server certificate: same subject, DNS names and IP
// addresses, key usage and lifetime, the given new key, a new random serial,
// the current PUBLIC_URL publication points.
// The successor's template without serial and validity.
[[nodiscard]] Result<IssuanceTemplate> RenewalTemplate(const Certificate& old);
[[nodiscard]] Result<Bytes> RenewServerCert(const Certificate& caCert, EVP_PKEY* caKey,
                                            EVP_PKEY* newKey, const Certificate& old);
// Generates a key of the same type and size as the certificate's public key
// (RSA 2048, RSA 4096 or ECDSA P-256). kInvalidInput for a type issuance never
// makes.
[[nodiscard]] Result<PKey> GenerateKeyLike(const Certificate& cert);
// The key type of a certificate's public key, refused as GenerateKeyLike does.
[[nodiscard]] Result<KeyType> KeyTypeOf(const Certificate& cert);
// ---- Per-certificate files -----------------------------------------------------

// The project's one private-key reader. kExact, for the store's own keys:
// "RSA PRIVATE KEY" (PKCS #1), "EC PRIVATE KEY" (SEC 1) or "PRIVATE KEY"
// (PKCS #8, the algorithms ParsePKCS8PrivateKey knows), the label deciding the
// form. kAnyLabel, for key files other tools wrote (the TLS listener's): any
// label ending in "PRIVATE KEY", the content tried as PKCS #1, PKCS #8 (any
// algorithm OpenSSL reads) and SEC 1 in turn, since such files are often
// labelled loosely.
enum class KeyLabel { kExact, kAnyLabel };
[[nodiscard]] Result<PKey> ParsePrivateKey(const PemBlock& block,
                                           KeyLabel label = KeyLabel::kExact);
// A DER certificate as an OpenSSL object; null when malformed or followed by
// other bytes.
[[nodiscard]] utils::X509Ptr ParseX509(Span der);
// The certificate names issuer's subject as its issuer and verifies under
// issuer's key.
[[nodiscard]] bool IsIssuedBy(Span certDer, Span issuerDer);
// PKCS #12 with key, certificate (friendly name `name`) and root, encrypted
// with password: AES-256-CBC, PBKDF2-HMAC-SHA256 and an HMAC-SHA256 MAC, or
// with legacy 3DES (pbeWithSHAAnd3-KeyTripleDES-CBC) and an HMAC-SHA1 MAC.
// An empty password or one holding NUL is invalid input.
[[nodiscard]] Result<Bytes> CreatePKCS12(EVP_PKEY* key, Span certDer, Span rootDer,
                                         const std::string& name, const std::string& password,
                                         bool legacy);
// The same with the issuing chain, the issuer first and the root last.
[[nodiscard]] Result<Bytes> CreatePKCS12(EVP_PKEY* key, Span certDer,
                                         const std::vector<Bytes>& chainDers,
                                         const std::string& name, const std::string& password,
                                         bool legacy);
// SHA-256 digest (empty only if the library fails).
[[nodiscard]] Bytes Sha256(Span data);

// ---- Certificate summary -----------------------------------------------------

// Decimal digits of a non-negative big-endian integer of any length (a
// serial number as the summary and the audit log show it).
[[nodiscard]] std::string DecimalFromBigEndian(Span magnitude);

struct NameAttribute {
  der::Oid type;
  std::string value;
};

struct NameSummary {
  std::optional<std::vector<std::string>> Country, Organization, OrganizationalUnit, Locality,
      Province, StreetAddress, PostalCode;
  std::string SerialNumber;
  std::string CommonName;
  std::optional<std::vector<NameAttribute>> Names;
};

struct CertSummary {
  std::optional<std::vector<std::string>> DNSNames;
  std::optional<std::vector<std::string>> IPAddresses;     // iPAddress names, as text
  std::optional<std::vector<std::string>> EmailAddresses;  // rfc822Name names
  std::optional<std::vector<der::Oid>> ExtKeyUsage;        // when the extension is present
  NameSummary Issuer;
  unsigned KeyUsage = 0;
  int64_t NotAfter = 0;  // Unix seconds
  int64_t NotBefore = 0;
  std::string SerialNumber;  // decimal digits
  int SignatureAlgorithm = 0;
  NameSummary Subject;
};

// Reads certPath and summarises its first PEM block; failures are logged and
// returned with the Russian texts.
[[nodiscard]] Result<CertSummary> ParseCert(const std::string& certPath);
// The same for a certificate file's text already read.
[[nodiscard]] Result<CertSummary> ParseCertText(std::string_view text);

// The steps of ParseCert after the certificate is split into its fields.
// Failures carry "x509: ..." texts (a name value of an unsupported string type
// or one breaking its type's character rules, a malformed extension).
[[nodiscard]] Result<CertSummary> SummarizeCertificate(const Certificate& cert);
[[nodiscard]] Result<NameSummary> SummarizeName(Span name);
// The summary's number for a whole AlgorithmIdentifier element; 0 for any
// algorithm or parameters it does not list.
[[nodiscard]] int SignatureAlgorithmNumber(Span algorithmIdentifier);

// ---- Public addresses ----------------------------------------------------------

// Where the CA is reached from outside. `acme` is the base ACME clients are
// sent to (https whenever the server speaks TLS); `plain` the http base of
// the publication points written into certificates (CRL distribution points,
// caIssuers), which a relying party fetches before it trusts the CA's HTTPS.
// Both without a trailing slash, and printable ASCII only (an IA5String
// takes nothing else): other bytes of PUBLIC_URL are percent-encoded.
struct PublicBases {
  std::string acme;
  std::string plain;
};
struct PublicSettings {
  std::string publicUrl;   // PUBLIC_URL
  bool tls = false;        // ENABLE_TLS=true
  std::string serverPort;  // SERVER_PORT
  std::string plainPort;   // PLAIN_HTTP_PORT (only with TLS)
  [[nodiscard]] static PublicSettings FromEnvironment();
};
// From PUBLIC_URL when it is set; otherwise from a host the caller has
// checked (a name or an address, IPv6 in brackets) and the port the request
// named (may be empty).
//  - an https PUBLIC_URL is the ACME base; with TLS and PLAIN_HTTP_PORT its
//    host on that port is the plain base (else the plain base is the same
//    https address, as no plain listener exists);
//  - an http PUBLIC_URL is the plain base; with TLS the ACME base is https
//    on its host and SERVER_PORT (the request's port when that is empty).
[[nodiscard]] PublicBases DerivePublicBases(const PublicSettings& settings,
                                            std::string_view host = "", std::string_view port = "");

// ---- PKCS #7 certificate bags (EST) --------------------------------------------

// A certs-only SignedData ContentInfo (no content, no signers) holding these
// DER certificates, in DER order: what EST answers carry.
[[nodiscard]] Bytes Pkcs7CertsOnly(std::span<const Bytes> certificates);

}  // namespace vantro::crt
