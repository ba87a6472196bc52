// The root CA as an Apple configuration profile (a property list of type
// "Configuration" holding one com.apple.security.root payload), so an iPhone
// or Mac installs it in a few taps. Identifiers and UUIDs derive from the
// root's bytes: downloading again gives the same file, installing it again
// replaces the earlier copy, and a new root is a new profile.
#include <openssl/evp.h>

#include <cstdio>

#include "api/internal.h"
#include "utils/utf8.h"

namespace vantro::api::internal {
namespace {

// Text as XML character data: markup characters escaped, and what XML 1.0
// cannot hold (most control characters, U+FFFE/U+FFFF, broken UTF-8)
// replaced by U+FFFD.
std::string XmlText(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    utf8::Decoded d = utf8::DecodeAt(text, i);
    i += d.len == 0 ? 1 : d.len;
    char32_t cp = d.len == 0 ? utf8::kReplacement : d.cp;
    const bool allowed =
        cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp != 0xFFFE && cp != 0xFFFF);
    if (!allowed) cp = utf8::kReplacement;
    if (cp == '&')
      out += "&amp;";
    else if (cp == '<')
      out += "&lt;";
    else if (cp == '>')
      out += "&gt;";
    else
      utf8::Append(out, cp);
  }
  return out;
}

std::string Base64(crt::Span data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                          static_cast<int>(data.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::string Hex(crt::Span bytes) { return utils::Hex(bytes, true); }

// A name-based UUID of version 8 (RFC 9562, section 5.8, as in its SHA-256
// example): the first 16 bytes of SHA-256(label, DER) with the version and
// variant bits set.
std::string DerivedUuid(std::string_view label, crt::Span der) {
  crt::Bytes input(label.begin(), label.end());
  input.push_back(0);
  input.insert(input.end(), der.begin(), der.end());
  crt::Bytes h = crt::Sha256(input);
  h.resize(16);
  h[6] = static_cast<uint8_t>((h[6] & 0x0F) | 0x80);
  h[8] = static_cast<uint8_t>((h[8] & 0x3F) | 0x80);
  std::string hex = Hex(h);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

}  // namespace

std::string AppleProfile(crt::Span der, std::string_view displayName) {
  const std::string fingerprint = Fingerprint(der);
  const std::string id = "vantro.ca." + Hex(crt::Sha256(der)).substr(0, 16);
  const std::string name = XmlText(displayName.empty() ? "Root CA" : displayName);
  std::string out;
  out.reserve(2 * der.size() + 2048);
  out += R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>PayloadContent</key>
	<array>
		<dict>
			<key>PayloadCertificateFileName</key>
			<string>ca.crt</string>
			<key>PayloadContent</key>
			<data>)";
  out += Base64(der);
  out += R"(</data>
			<key>PayloadDescription</key>
			<string>Adds the root certificate of the home certificate authority</string>
			<key>PayloadDisplayName</key>
			<string>)";
  out += name;
  out += R"(</string>
			<key>PayloadIdentifier</key>
			<string>)";
  out += id + ".root";
  out += R"(</string>
			<key>PayloadType</key>
			<string>com.apple.security.root</string>
			<key>PayloadUUID</key>
			<string>)";
  out += DerivedUuid("root payload", der);
  out += R"(</string>
			<key>PayloadVersion</key>
			<integer>1</integer>
		</dict>
	</array>
	<key>PayloadDescription</key>
	<string>Trust the certificates of this home certificate authority. SHA-256 fingerprint )";
  out += fingerprint;
  out += R"(</string>
	<key>PayloadDisplayName</key>
	<string>)";
  out += name;
  out += R"(</string>
	<key>PayloadIdentifier</key>
	<string>)";
  out += id;
  out += R"(</string>
	<key>PayloadRemovalDisallowed</key>
	<false/>
	<key>PayloadType</key>
	<string>Configuration</string>
	<key>PayloadUUID</key>
	<string>)";
  out += DerivedUuid("profile", der);
  out += R"(</string>
	<key>PayloadVersion</key>
	<integer>1</integer>
</dict>
</plist>
)";
  return out;
}

std::string AppleIdentityProfile(crt::Span p12, crt::Span rootDer, std::string_view name) {
  // Identifiers derive from the identity's bytes: a new certificate (or the
  // same one under another password) is a new profile.
  const std::string id = "vantro.identity." + Hex(crt::Sha256(p12)).substr(0, 16);
  const std::string display = XmlText(name);
  std::string out;
  out.reserve(2 * (p12.size() + rootDer.size()) + 4096);
  out += R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>PayloadContent</key>
	<array>
		<dict>
			<key>PayloadCertificateFileName</key>
			<string>)";
  out += display + ".p12";
  out += R"(</string>
			<key>PayloadContent</key>
			<data>)";
  out += Base64(p12);
  out += R"(</data>
			<key>PayloadDescription</key>
			<string>Adds the certificate and its private key</string>
			<key>PayloadDisplayName</key>
			<string>)";
  out += display;
  out += R"(</string>
			<key>PayloadIdentifier</key>
			<string>)";
  out += id + ".pkcs12";
  out += R"(</string>
			<key>PayloadType</key>
			<string>com.apple.security.pkcs12</string>
			<key>PayloadUUID</key>
			<string>)";
  out += DerivedUuid("identity payload", p12);
  out += R"(</string>
			<key>PayloadVersion</key>
			<integer>1</integer>
		</dict>
		<dict>
			<key>PayloadCertificateFileName</key>
			<string>ca.crt</string>
			<key>PayloadContent</key>
			<data>)";
  out += Base64(rootDer);
  out += R"(</data>
			<key>PayloadDescription</key>
			<string>Adds the root certificate of the home certificate authority</string>
			<key>PayloadDisplayName</key>
			<string>Root CA</string>
			<key>PayloadIdentifier</key>
			<string>)";
  out += id + ".root";
  out += R"(</string>
			<key>PayloadType</key>
			<string>com.apple.security.root</string>
			<key>PayloadUUID</key>
			<string>)";
  out += DerivedUuid("root payload", rootDer);
  out += R"(</string>
			<key>PayloadVersion</key>
			<integer>1</integer>
		</dict>
	</array>
	<key>PayloadDescription</key>
	<string>The certificate )";
  out += display;
  out +=
      R"( with its private key, and the root CA that issued it. The device asks for the password the file was made with.</string>
	<key>PayloadDisplayName</key>
	<string>)";
  out += display;
  out += R"(</string>
	<key>PayloadIdentifier</key>
	<string>)";
  out += id;
  out += R"(</string>
	<key>PayloadRemovalDisallowed</key>
	<false/>
	<key>PayloadType</key>
	<string>Configuration</string>
	<key>PayloadUUID</key>
	<string>)";
  out += DerivedUuid("identity profile", p12);
  out += R"(</string>
	<key>PayloadVersion</key>
	<integer>1</integer>
</dict>
</plist>
)";
  return out;
}

}  // namespace vantro::api::internal
