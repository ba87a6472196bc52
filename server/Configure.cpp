#include "acme/acme.h"
#include "api/api.h"
#include "ca/ca.h"
#include "http/router.h"
#include "log/log.h"
#include "server/internal.h"
#include "server/server.h"

namespace vantro::server {

// Every route with the access it needs. The guard in front of the router
// reads the level; a handler never checks credentials itself. Roles: viewer
// lists and downloads certificates and chains (never keys); operator also
// issues, signs, renews, revokes and downloads keys; admin does everything
// else (the root, ACME, the SSH CA keys, deletion, people, the audit log).
void Configure() {
  Route("/", api::SpaHandler(api::Frontend()), Access::kPublic);
  // The root certificate is public: a device that is to trust the CA has no
  // session.
  Route("/ca.crt", &api::CaCertDer, Access::kPublic);
  Route("/ca.pem", &api::CaCertPem, Access::kPublic);
  Route("/ca.mobileconfig", &api::CaMobileConfig, Access::kPublic);
  Route("/api/ca", &api::CaInfo, Access::kPublic);
  Route("/api/certs", &api::Certs, Access::kViewer);
  // GET (does a root exist?) is public; POST creates the root, which is open
  // only while there is none.
  Route("/api/certs/root", &api::RootCert, Access::kSetup);
  Route("/api/certs/download/", &api::CertKeyDownloadZip, Access::kOperator);
  Route("/api/certs/fullchain/", &api::CertFullChain, Access::kViewer);
  Route("/api/certs/pkcs12", &api::CertPkcs12, Access::kOperator);
  Route("/api/certs/create", &api::CreateCert, Access::kOperator);
  Route("/api/certs/delete", &api::DeleteCert, Access::kAdmin);
  Route("/api/login", &api::Login, Access::kPublic);
  Route("/api/logout", &api::Logout, Access::kPublic);
  Route("/api/certs/revoke", &api::RevokeCert, Access::kOperator);
  Route("/api/certs/renew", &api::RenewCert, Access::kOperator);
  Route("/api/crl", &api::CrlStatus, Access::kViewer);
  Route("/crl.der", &api::CrlDer, Access::kPublic);
  Route("/crl.pem", &api::CrlPem, Access::kPublic);
  Route("/api/audit", &api::AuditEntries, Access::kAdmin);
  // A session, Basic credentials, or the scraper's bearer token.
  Route("/metrics", &api::Metrics, Access::kAdmin, &api::MetricsBearerAccepted);
  // Enabling ACME decrypts the root key once to sign the intermediate.
  Route("/api/acme/enable", &api::AcmeEnable, Access::kAdmin);
  Route("/api/acme/eab", &api::AcmeEab, Access::kAdmin);
  Route("/api/acme/certs", &api::AcmeCerts, Access::kAdmin);
  // The intermediate key's password, unwrapped with the root password.
  Route("/api/acme/keypassword", &api::AcmeKeyPassword, Access::kAdmin);
  // ACME clients authenticate every request with their account key (JWS);
  // what they issue and revoke goes into the audit log.
  Route("/acme/", &acme::Serve, Access::kPublic);
  acme::SetAuditSink([](const http::Request& r, const acme::AuditRecord& a) {
    api::AuditAcmeClient(r, a.action, a.name, a.serialHex, a.success, a.status, a.error);
  });
  acme::SetHostCheck([](std::string_view host) { return internal::IsAllowedHost(host); });
  // SSH certificates: making the CA keys takes the root password; signing
  // uses the unlocked CA keys; their public halves are for everyone.
  Route("/api/ssh/ca", &api::SshCa, Access::kAdmin);
  Route("/api/ssh/sign", &api::SshSign, Access::kOperator);
  Route("/ssh/user_ca.pub", &api::SshUserCaPub, Access::kPublic);
  Route("/ssh/host_ca.pub", &api::SshHostCaPub, Access::kPublic);
  Route("/ssh/known_hosts", &api::SshKnownHosts, Access::kPublic);
  // Signing a request takes the root password like creation; the identity
  // profile carries a private key like the PKCS #12 download.
  Route("/api/certs/sign", &api::SignCert, Access::kOperator);
  Route("/api/certs/mobileconfig/", &api::CertMobileConfig, Access::kOperator);
  // Accounts and tokens. One's own password, second factor and tokens are
  // for every role (the handlers keep each to their own); the rest is admin.
  Route("/api/users", &api::Users, Access::kAdmin);
  Route("/api/users/delete", &api::UsersDelete, Access::kAdmin);
  Route("/api/users/role", &api::UsersRole, Access::kAdmin);
  Route("/api/users/password", &api::UsersPassword, Access::kViewer);
  Route("/api/users/me", &api::UsersMe, Access::kViewer);
  Route("/api/users/totp", &api::UsersTotp, Access::kViewer);
  Route("/api/users/totp/confirm", &api::UsersTotpConfirm, Access::kViewer);
  Route("/api/users/totp/delete", &api::UsersTotpDelete, Access::kViewer);
  Route("/api/tokens", &api::Tokens, Access::kViewer);
  Route("/api/tokens/delete", &api::TokensDelete, Access::kViewer);
  // Expiry notices: the settings (read-only, no secrets) and the test notice.
  Route("/api/notify", &api::NotifySettings, Access::kAdmin);
  Route("/api/notify/test", &api::NotifyTest, Access::kAdmin);
  // EST (RFC 7030): the CA certificates are public; enrollment carries its
  // own credentials (an enrollment credential as Basic credentials, or for
  // re-enrollment a client certificate of this CA), which its handlers check
  // since they are no administrator's; the credentials are the admin's.
  Route("/.well-known/est/cacerts", &api::EstCaCerts, Access::kPublic);
  Route("/.well-known/est/simpleenroll", &api::EstSimpleEnroll, Access::kPublic);
  Route("/.well-known/est/simplereenroll", &api::EstSimpleReenroll, Access::kPublic);
  Route("/api/est/credentials", &api::EstCredentials, Access::kAdmin);
  Route("/api/est/credentials/delete", &api::EstCredentialsDelete, Access::kAdmin);
  // The issuing hierarchy: creating or revoking an intermediate and the
  // root's own acts take the root password (and the root key file while the
  // root is offline); an intermediate's CRL and certificate are public.
  Route("/api/ca/intermediate", &api::CaIntermediate, Access::kAdmin);
  Route("/api/ca/intermediate/revoke", &api::CaIntermediateRevoke, Access::kAdmin);
  Route("/api/ca/keypassword", &api::CaKeyPassword, Access::kAdmin);
  Route("/api/ca/root/export", &api::CaRootExport, Access::kAdmin);
  Route("/api/ca/root/offline", &api::CaRootOffline, Access::kAdmin);
  Route("/api/ca/root/rekey", &api::CaRootRekey, Access::kAdmin);
  Route("/api/ca/root/crl", &api::CaRootCrl, Access::kAdmin);
  Route("/crl/", &api::IntermediateCrl, Access::kPublic);
  Route("/ca/", &api::IntermediateCert, Access::kPublic);
  // Keys on a PKCS #11 token: a bad token setting refuses the start. Bringing
  // an existing CA makes the root, so it is open, like root creation, only
  // while there is none.
  if (auto pkcs11 = ca::ConfigurePkcs11(); !pkcs11) log::Fatal(pkcs11.error());
  Route("/api/ca/import", &api::CaImport, Access::kSetup);
  Route("/api/ca/subca/request", &api::SubCaRequest, Access::kSetup);
  Route("/api/ca/subca/certificate", &api::SubCaCertificate, Access::kSetup);
}

}  // namespace vantro::server
