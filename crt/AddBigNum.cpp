// INTEGER from a non-negative BIGNUM, in place: X.690 8.3, with a 00 octet
// before a leading octet whose top bit is set.
#include "crt/internal.h"

namespace vantro::crt::internal {

void AddBigNum(der::Writer& w, const BIGNUM* bn) {
  w.AddConstructed(der::kInteger, [&](der::Writer& content) {
    const int bits = BN_num_bits(bn);
    const auto bytes = static_cast<size_t>(BN_num_bytes(bn));
    // Zero (no bits) is the single octet 00, as is the pad of a full top octet.
    if (bits % 8 == 0) content.AddSpace(1);
    std::span<uint8_t> digits = content.AddSpace(bytes);
    BN_bn2binpad(bn, digits.data(), static_cast<int>(bytes));
  });
}

}  // namespace vantro::crt::internal
