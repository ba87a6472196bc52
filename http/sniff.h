#pragma once
// Content type of a body without a declared type, from its first 512 bytes,
// by the WHATWG MIME Sniffing rules for an unknown type.
#include <string>
#include <string_view>

namespace vantro::http {

[[nodiscard]] std::string SniffContentType(std::string_view data);

}  // namespace vantro::http
