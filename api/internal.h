#pragma once
// Helpers shared by the api handlers; not part of the module's surface
// (api/api.h).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "crt/crt.h"
#include "utils/result.h"

namespace vantro::api::internal {

// The files of one stored certificate.
struct CertFiles {
  std::string cert;  // STORE/NAME/NAME.crt
  std::string key;   // STORE/NAME/NAME.key
};

enum class NeedKey { kNo, kYes };

// Where the certificate a client names lives, by the rules of the download
// endpoints: no or an empty name is invalid input ("domain parameter is
// required"); a name that is not one path component, or an absent certificate
// file, is "Certificate file not found"; an absent key file (when the key is
// needed) "Key file not found"; no configured store is an internal failure.
// Only absence is "not found": a file that cannot be queried fails when read.
[[nodiscard]] Result<CertFiles> FindCertFiles(const std::optional<std::string>& domain,
                                              NeedKey needKey);

// The text as an HTTP quoted-string for a Content-Disposition file name:
// quotes and backslashes escaped, control characters replaced, so a name can
// neither end the parameter early nor split the header.
[[nodiscard]] std::string Quoted(std::string_view text);

// The first PEM block of a store file, with the text naming the file in its
// failures ("... holds no PEM block").
[[nodiscard]] Result<crt::PemBlock> ReadPemFile(const std::string& path);

// The root CA certificate from the store; "no root CA has been created yet"
// (not found) while there is none.
[[nodiscard]] Result<std::unique_ptr<crt::Certificate>> LoadRootCertificate();

// SHA-256 of the DER as colon-separated upper-case hex pairs.
[[nodiscard]] std::string Fingerprint(crt::Span der);

// The root certificate (DER) as an Apple configuration profile with one
// com.apple.security.root payload; identifiers and UUIDs derive from the
// certificate's bytes, so the same root always gives the same file.
[[nodiscard]] std::string AppleProfile(crt::Span der, std::string_view displayName);

}  // namespace vantro::api::internal
