#pragma once
// Every setting of the process, read and checked once at start into one typed
// record. A bad value refuses the start with a line that names the setting;
// nothing falls back silently to a default. Modules read their part through
// Current() instead of the environment, so a request never parses a setting
// and a test hands its own configuration in instead of changing the process's
// environment.
//
// To add a setting: a field in Config (with its default), one line in
// config/Read.cpp calling the reader for its type, a row in the README's
// settings table. A module that owns a setting keeps its own checks there.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vantro::config {

// Switches for the test suites only: they shrink limits, skip address checks
// or kill the process at a chosen step so that tests can reach states that
// would otherwise take hours or a real attacker. Production never sets them;
// each keeps its production default when unset.
struct TestSwitches {
  std::optional<std::chrono::seconds> sessionIdle;  // VANTRO_TEST_SESSION_IDLE_SECONDS
  std::optional<std::chrono::seconds> sessionMax;   // VANTRO_TEST_SESSION_MAX_SECONDS
  bool remoteClients = false;  // VANTRO_TEST_REMOTE_CLIENTS: loopback counts as remote
  std::optional<int64_t> auditSummarySeconds;  // VANTRO_TEST_AUDIT_SUMMARY_SECONDS
  std::optional<int64_t> auditMaxBytes;        // VANTRO_TEST_AUDIT_MAX_BYTES
  std::optional<size_t> poolWorkers;           // VANTRO_TEST_POOL_WORKERS (only shrinks)
  std::optional<size_t> poolQueue;             // VANTRO_TEST_POOL_QUEUE (only shrinks)
  int killAtReplaceStep = 0;                   // VANTRO_TEST_HOOK_KILL_AT_REPLACE_STEP
  std::string notifyClockFile;  // VANTRO_TEST_HOOK_NOTIFY_CLOCK_FILE: seconds added to the
                                // expiry check's clock, read at each check
};

struct Config {
  // The store.
  std::string certsPath;  // CERTS_PATH; empty: store operations refuse

  // The listeners.
  std::string serverAddress;  // SERVER_ADDRESS
  std::string serverPort;     // SERVER_PORT, as written (the listener checks it)
  bool enableTls = false;     // ENABLE_TLS
  std::string certFile;       // CERT_FILE
  std::string keyFile;        // KEY_FILE
  std::string plainHttpPort;  // PLAIN_HTTP_PORT, digits only (empty: no plain listener)
  std::string allowedHosts;   // ALLOWED_HOSTS, as written
  std::string publicUrl;      // PUBLIC_URL, as written

  // The engine's deadlines and cap; unset keeps the engine's defaults.
  std::optional<std::chrono::milliseconds> headTimeout;       // HEAD_TIMEOUT
  std::optional<std::chrono::milliseconds> idleTimeout;       // IDLE_TIMEOUT
  std::optional<std::chrono::milliseconds> handshakeTimeout;  // TLS_HANDSHAKE_TIMEOUT
  std::optional<std::chrono::milliseconds> progressTimeout;   // PROGRESS_TIMEOUT
  std::optional<size_t> maxConnections;                       // MAX_CONNECTIONS

  // Access.
  bool requireLogin = true;        // REQUIRE_LOGIN
  bool setupFromLoopback = false;  // SETUP_FROM_LOOPBACK
  std::string metricsToken;        // METRICS_TOKEN

  // ACME.
  std::string acmeKeyPasswordFile;        // ACME_KEY_PASSWORD_FILE
  int64_t acmeCertDays = 90;              // ACME_CERT_DAYS, 1-825
  std::string acmeHttp01Port = "80";      // ACME_HTTP01_PORT
  std::string acmeTlsAlpn01Port = "443";  // ACME_TLSALPN01_PORT
  bool acmeEabRequired = false;           // ACME_EAB_REQUIRED
  std::string acmeDnsResolver;            // ACME_DNS_RESOLVER
  std::string acmeValidationHost;         // ACME_VALIDATION_HOST (tests)

  // SSH certificates.
  std::string sshKeyPasswordFile;  // SSH_KEY_PASSWORD_FILE

  // The issuing intermediate's key password, and where systemd puts
  // credentials (read by ca::UnlockIssuingAtStart, which checks the file).
  std::string issuingKeyPasswordFile;  // ISSUING_KEY_PASSWORD_FILE
  std::string credentialsDirectory;    // CREDENTIALS_DIRECTORY (set by systemd)

  // Keys on a PKCS #11 token, as written; ca::ConfigurePkcs11 checks them at
  // start (the module loads, the URIs parse, the PIN file is readable).
  std::string pkcs11Module;   // PKCS11_MODULE
  std::string pkcs11PinFile;  // PKCS11_PIN_FILE
  std::string rootKeyUri;     // ROOT_KEY_URI
  std::string issuingKeyUri;  // ISSUING_KEY_URI

  // Expiry notices, as written; notify::ReadSettings parses and checks them
  // at start (durations, thresholds, URLs, addresses).
  struct Notify {
    std::string checkInterval;     // NOTIFY_CHECK_INTERVAL
    std::string days;              // NOTIFY_DAYS
    std::string webhookUrl;        // NOTIFY_WEBHOOK_URL
    std::string webhookFormat;     // NOTIFY_WEBHOOK_FORMAT
    std::string smtpUrl;           // NOTIFY_SMTP_URL
    std::string smtpInsecure;      // NOTIFY_SMTP_INSECURE
    std::string smtpUser;          // NOTIFY_SMTP_USER
    std::string smtpPasswordFile;  // NOTIFY_SMTP_PASSWORD_FILE
    std::string emailFrom;         // NOTIFY_EMAIL_FROM
    std::string emailTo;           // NOTIFY_EMAIL_TO
  } notify;

  TestSwitches test;
};

// A setting's value, or nothing when it is unset.
using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

// Reads and checks every setting; the failure is one line naming the first
// setting whose value is refused. An empty value counts as unset.
[[nodiscard]] std::expected<Config, std::string> Read(const Lookup& lookup);
// Read() over the process environment (where LoadEnv put vantro.conf).
[[nodiscard]] std::expected<Config, std::string> ReadEnvironment();

// The configuration in force. Install() is called once at start, before any
// thread exists, and the record is never written again while the server runs:
// a const reference is then safe to read from every thread without a lock,
// and saves handing the record through every call down to the few functions
// that need one field. Until Install() is called it holds the defaults.
// Unit tests install their own between cases.
void Install(Config config);
[[nodiscard]] const Config& Current();

}  // namespace vantro::config
