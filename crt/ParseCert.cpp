/*
 * Turns a PEM certificate, given as a path or as text, into a summary. The path form reads the
 * file and passes its text on; the first step to fail ends the chain.
 */
#include <string>

#include "crt/crt.h"
#include "log/log.h"
#include "utils/utils.h"

namespace vantro::crt {
namespace {

// Every failure of the summary is also one logger line with the same text.
std::unexpected<Error> LoggedFailure(std::string text) {
  // Logged first, since the move below gives text away.
  log::Printf(text);
  return Fail(std::move(text));
}

}  // namespace

Result<CertSummary> ParseCert(const std::string& certPath) {
  auto text = utils::ReadWholeFile(certPath);
  if (!text) return LoggedFailure("Ошибка чтения файла:" + text.error());
  return ParseCertText(*text);
}

Result<CertSummary> ParseCertText(std::string_view text) {
  auto block = DecodeFirstPEM(text);
  if (!block) return LoggedFailure("Не удалось декодировать PEM блок");

  auto cert = ParseCertificateDER(block->bytes);
  if (!cert) return LoggedFailure("Ошибка парсинга сертификата:" + cert.error());
  // One * opens the Result, the other the unique_ptr inside it.
  auto summary = SummarizeCertificate(**cert);
  if (!summary) return LoggedFailure("Ошибка парсинга сертификата:" + summary.error());
  return summary;
}

}  // namespace vantro::crt
