// Decodes a request body into one of the request records.
//
// Boost.JSON's basic_parser gives parse events instead of a document tree, so
// the decoder keeps only what lands in a field: an unknown key's value, however
// large or deep, streams past without being stored, and the body is read in
// pieces and never held whole. The parser checks the syntax of the whole first
// value; type mismatches are noted as they occur and reported only when the
// value turned out to be well-formed, so broken JSON is always called broken
// JSON.
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/body.h"
#include "utils/wiped.h"
#include "utils/workpool.h"

namespace vantro::api {
namespace {

namespace json = boost::json;

// Deep enough for any request a person or program sends on purpose (10,000
// levels, an ignored key may carry such a value), and a bound on the stack the
// parser may use.
constexpr size_t kMaxDepth = 12000;

// The parser descends recursively, also when it resumes after a piece of
// input ran out: about 100 bytes of stack per level, under the sanitizers
// several times that. Request threads have small stacks (256 KiB), so a piece
// that takes the parser deeper than kInlineDepth is handed to the bounded work
// pool, whose workers have deep stacks; the usual shallow body never leaves
// the request's thread, and no thread is made per request.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kInlineDepth = 24;
#else
constexpr size_t kInlineDepth = 256;
#endif

// API request bodies are small records; anything longer is refused (413)
// while it streams in, before it costs memory or time.
constexpr uint64_t kMaxBody = 1 << 20;

// Body pieces handed to the parser.
constexpr size_t kChunkSize = 16384;

// Keys longer than this cannot match any field (the longest JSON key has 19
// letters; a case-folded letter takes at most 3 bytes), so a longer key is not
// collected further.
constexpr size_t kMaxKeyBytes = 64;

// Memory that held request text (passwords among it) is wiped before it is
// given back.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <class U>
  explicit WipingAllocator(const WipingAllocator<U>&) {}
  T* allocate(size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, size_t n) {
    OPENSSL_cleanse(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  friend bool operator==(const WipingAllocator&, const WipingAllocator&) { return true; }
};
using Scratch = std::vector<char, WipingAllocator<char>>;

void Wipe(std::string& s) {
  utils::Wipe(s);
  s.clear();
}

// ---- UTF-8 repair ------------------------------------------------------------

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Walks text by the UTF-8 decoder of the WHATWG Encoding standard, handing
// every well-formed sequence to emit unchanged and every maximal ill-formed
// subpart as U+FFFD.
template <class Emit>
void WalkUTF8(std::string_view text, Emit&& emit) {
  size_t i = 0;
  while (i < text.size()) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      emit(text.substr(i, 1));
      ++i;
      continue;
    }
    int need = 0;
    unsigned char lower = 0x80, upper = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      if (lead == 0xE0) lower = 0xA0;
      if (lead == 0xED) upper = 0x9F;  // no UTF-16 surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      if (lead == 0xF0) lower = 0x90;
      if (lead == 0xF4) upper = 0x8F;  // nothing above U+10FFFF
    } else {
      emit(kReplacement);
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool complete = true;
    for (int k = 0; k < need; ++k, ++j) {
      unsigned char c = j < text.size() ? static_cast<unsigned char>(text[j]) : 0;
      if (j >= text.size() || c < lower || c > upper) {
        complete = false;
        break;
      }
      lower = 0x80;
      upper = 0xBF;
    }
    // An offending byte is not consumed: it may begin the next sequence.
    emit(complete ? text.substr(i, j - i) : kReplacement);
    i = j;
  }
}

// Replaces target's content with text, ill-formed UTF-8 repaired. The target is
// sized once, so no copy of the text is left behind in a freed buffer.
void StoreRepaired(std::string& target, std::string_view text) {
  size_t size = 0;
  WalkUTF8(text, [&](std::string_view piece) { size += piece.size(); });
  Wipe(target);
  target.reserve(size);
  WalkUTF8(text, [&](std::string_view piece) { target.append(piece); });
}

// ---- Key matching ------------------------------------------------------------

// Letter case is compared by Unicode simple case folding. Field keys are ASCII,
// and the only non-ASCII letters that fold to ASCII letters are KELVIN SIGN (k)
// and LATIN SMALL LETTER LONG S (s).
std::string FoldKey(std::string_view key) {
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (key.substr(i).starts_with("\xE2\x84\xAA")) {
      out += 'k';
      i += 2;
    } else if (key.substr(i).starts_with("\xC5\xBF")) {
      out += 's';
      i += 1;
    } else {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

// ---- Fields --------------------------------------------------------------------

using Target = std::variant<std::string*, std::vector<std::string>*, int32_t*, bool*>;

struct Field {
  std::string_view key;
  Target target;
  // Set when the body gave the field a value (null counts as absent), for a
  // field whose zero is not the same as leaving it out.
  bool* given = nullptr;
};

std::string_view Expected(const Target& t) {
  if (std::holds_alternative<std::string*>(t)) return "a string";
  if (std::holds_alternative<std::vector<std::string>*>(t)) return "an array of strings";
  if (std::holds_alternative<bool*>(t)) return "a boolean";
  return "a 32-bit integer";
}

// ---- Parse event handler -------------------------------------------------------

enum class Type { Object, Array, String, Number, Bool, Null };

std::string_view Describe(Type t) {
  switch (t) {
    case Type::Object:
      return "an object";
    case Type::Array:
      return "an array";
    case Type::String:
      return "a string";
    case Type::Number:
      return "a number";
    case Type::Bool:
      return "a boolean";
    case Type::Null:
      return "null";
  }
  return "a value";
}

class RecordHandler {
 public:
  static constexpr size_t max_object_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_array_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_key_size = std::numeric_limits<size_t>::max();
  static constexpr size_t max_string_size = std::numeric_limits<size_t>::max();

  explicit RecordHandler(std::span<const Field> fields) : fields_(fields) {}

  // The first type mismatch, if any.
  [[nodiscard]] const std::optional<std::string>& mismatch() const { return mismatch_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  bool on_object_begin(json::error_code&) { return BeginContainer(Type::Object); }
  bool on_array_begin(json::error_code&) { return BeginContainer(Type::Array); }
  bool on_object_end(size_t, json::error_code&) { return EndContainer(); }
  bool on_array_end(size_t, json::error_code&) { return EndContainer(); }

  bool on_key_part(json::string_view s, size_t, json::error_code&) {
    if (skip_ == 0 && key_.size() <= kMaxKeyBytes) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, size_t n, json::error_code& ec) {
    on_key_part(s, n, ec);
    if (skip_ == 0) field_ = Match(key_);
    key_.clear();
    return true;
  }

  bool on_string_part(json::string_view s, size_t, json::error_code&) {
    if (skip_ > 0) return true;
    if (!inString_) BeginString();
    if (collecting_) scratch_.insert(scratch_.end(), s.begin(), s.end());
    return true;
  }
  bool on_string(json::string_view s, size_t n, json::error_code& ec) {
    on_string_part(s, n, ec);
    if (skip_ == 0) EndString();
    return true;
  }

  bool on_number_part(json::string_view s, json::error_code&) {
    NoteNumberText(s);
    return true;
  }
  bool on_int64(int64_t v, json::string_view s, json::error_code&) {
    NoteNumberText(s);
    return Integer(v >= std::numeric_limits<int32_t>::min() &&
                           v <= std::numeric_limits<int32_t>::max()
                       ? std::optional<int32_t>(static_cast<int32_t>(v))
                       : std::nullopt);
  }
  bool on_uint64(uint64_t, json::string_view s, json::error_code&) {
    NoteNumberText(s);
    return Integer(std::nullopt);
  }
  bool on_double(double, json::string_view s, json::error_code&) {
    NoteNumberText(s);
    return Integer(std::nullopt);
  }

  bool on_bool(bool value, json::error_code&) {
    if (skip_ > 0) return true;
    if (Where() == Place::FieldValue && field_ != nullptr) {
      if (auto* flag = std::get_if<bool*>(&field_->target)) {
        **flag = value;
        return true;
      }
    }
    Mismatch(Type::Bool);
    return true;
  }
  bool on_null(json::error_code&) {
    if (skip_ > 0) return true;
    if (Where() == Place::ListElement) {
      // A null element is an empty text, as a null field is an empty field.
      std::get<std::vector<std::string>*>(field_->target)->emplace_back();
    } else if (Where() == Place::FieldValue && field_ != nullptr) {
      Clear(field_->target);
      if (field_->given != nullptr) *field_->given = false;
    }
    return true;
  }

 private:
  enum class Place { Top, FieldValue, ListElement };

  Place Where() const {
    if (!inObject_) return Place::Top;
    return inList_ ? Place::ListElement : Place::FieldValue;
  }

  const Field* Match(std::string_view key) const {
    for (const Field& f : fields_) {
      if (f.key == key) return &f;
    }
    if (key.size() > kMaxKeyBytes) return nullptr;
    std::string folded = FoldKey(key);
    for (const Field& f : fields_) {
      if (FoldKey(f.key) == folded) return &f;
    }
    return nullptr;
  }

  void Note(std::string text) {
    if (!mismatch_) mismatch_ = std::move(text);
  }

  // Records that a value of type got arrived where it does not fit.
  void Mismatch(Type got) {
    switch (Where()) {
      case Place::Top:
        if (got != Type::Object && got != Type::Null) {
          Note("request body must be a JSON object or null, got " + std::string(Describe(got)));
        }
        return;
      case Place::FieldValue:
        if (field_ == nullptr) return;  // unknown key: anything goes
        Note("invalid value for \"" + std::string(field_->key) + "\": expected " +
             std::string(Expected(field_->target)) + ", got " + std::string(Describe(got)));
        return;
      case Place::ListElement:
        Note("invalid element in \"" + std::string(field_->key) + "\": expected a string, got " +
             std::string(Describe(got)));
        return;
    }
  }

  bool BeginContainer(Type type) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    switch (Where()) {
      case Place::Top:
        if (type == Type::Object) {
          inObject_ = true;
          return true;
        }
        break;
      case Place::FieldValue:
        if (type == Type::Array && field_ != nullptr &&
            std::holds_alternative<std::vector<std::string>*>(field_->target)) {
          Clear(field_->target);
          if (field_->given != nullptr) *field_->given = true;
          inList_ = true;
          return true;
        }
        break;
      case Place::ListElement:
        break;
    }
    Mismatch(type);
    skip_ = 1;  // read past it without keeping anything
    return true;
  }

  bool EndContainer() {
    if (skip_ > 0) {
      --skip_;
    } else if (inList_) {
      inList_ = false;
    } else {
      inObject_ = false;
    }
    return true;
  }

  // A string value begins: decide whether it lands somewhere.
  void BeginString() {
    inString_ = true;
    collecting_ = false;
    scratch_.clear();
    switch (Where()) {
      case Place::Top:
        Mismatch(Type::String);
        return;
      case Place::FieldValue:
        if (field_ != nullptr && std::holds_alternative<std::string*>(field_->target)) {
          collecting_ = true;
        } else {
          Mismatch(Type::String);
        }
        return;
      case Place::ListElement:
        collecting_ = true;
        return;
    }
  }

  void EndString() {
    if (collecting_) {
      std::string_view text(scratch_.data(), scratch_.size());
      if (Where() == Place::ListElement) {
        auto* list = std::get<std::vector<std::string>*>(field_->target);
        StoreRepaired(list->emplace_back(), text);
      } else {
        StoreRepaired(*std::get<std::string*>(field_->target), text);
      }
      OPENSSL_cleanse(scratch_.data(), scratch_.size());
    }
    scratch_.clear();
    inString_ = false;
    collecting_ = false;
  }

  void NoteNumberText(json::string_view s) {
    if (s.find_first_of(".eE") != json::string_view::npos) fractionOrExponent_ = true;
  }

  // A number ended; value holds it when it is an integer in the 32-bit range.
  bool Integer(std::optional<int32_t> value) {
    bool fraction = fractionOrExponent_;
    fractionOrExponent_ = false;
    if (skip_ > 0) return true;
    bool intField = Where() == Place::FieldValue && field_ != nullptr &&
                    std::holds_alternative<int32_t*>(field_->target);
    if (!intField) {
      Mismatch(Type::Number);
      return true;
    }
    if (fraction) {
      Note("invalid value for \"" + std::string(field_->key) +
           "\": expected a 32-bit integer, got a number with a fraction or exponent");
    } else if (!value) {
      Note("invalid value for \"" + std::string(field_->key) +
           "\": expected a 32-bit integer, got a number outside its range");
    } else {
      *std::get<int32_t*>(field_->target) = *value;
      if (field_->given != nullptr) *field_->given = true;
    }
    return true;
  }

  static void Clear(const Target& target) {
    if (auto* s = std::get_if<std::string*>(&target)) {
      Wipe(**s);
    } else if (auto* l = std::get_if<std::vector<std::string>*>(&target)) {
      for (std::string& item : **l) Wipe(item);
      (*l)->clear();
    } else if (auto* flag = std::get_if<bool*>(&target)) {
      **flag = false;
    } else {
      *std::get<int32_t*>(target) = 0;
    }
  }

  std::span<const Field> fields_;
  const Field* field_ = nullptr;  // field of the current key; null when unknown
  std::string key_;
  Scratch scratch_;
  size_t skip_ = 0;  // depth inside a value that is being read past
  bool inObject_ = false;
  bool inList_ = false;
  bool inString_ = false;
  bool collecting_ = false;
  bool fractionOrExponent_ = false;
  std::optional<std::string> mismatch_;
};

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Follows the nesting of the JSON text ahead of the parser, without checking
// it, to tell how deep the parser will go in each piece. For well-formed text
// it counts exactly the parser's levels; where the text is broken the parser
// stops at the error, before any level this could miss.
class DepthTracker {
 public:
  // The deepest level the text reaches while the piece is read.
  size_t Scan(std::string_view piece) {
    size_t deepest = depth_;
    for (char c : piece) {
      if (inString_) {
        if (escape_) {
          escape_ = false;
        } else if (c == '\\') {
          escape_ = true;
        } else if (c == '"') {
          inString_ = false;
        }
        continue;
      }
      if (c == '"') {
        inString_ = true;
      } else if (c == '{' || c == '[') {
        deepest = std::max(deepest, ++depth_);
      } else if ((c == '}' || c == ']') && depth_ > 0) {
        --depth_;
      }
    }
    return deepest;
  }
  [[nodiscard]] size_t depth() const { return depth_; }

 private:
  size_t depth_ = 0;
  bool inString_ = false;
  bool escape_ = false;
};

// Runs one parser step here, or on the work pool when it goes deep.
template <class Step>
Result<size_t> Feed(size_t depth, Step&& step) {
  if (depth <= kInlineDepth) return step();
  return utils::RunOnPool([&]() -> Result<size_t> { return step(); });
}

// Feeds the body to the parser until its first value is complete.
Result<void> DecodeHere(http::Body& body, std::span<const Field> fields) {
  json::parse_options options;
  options.max_depth = kMaxDepth;
  options.allow_invalid_utf8 = true;  // repaired per string instead of refused
  json::basic_parser<RecordHandler> parser(options, fields);

  auto buffer = std::make_unique<std::array<char, kChunkSize>>();
  utils::Wiped wipe{*buffer};

  DepthTracker depth;
  bool sawValue = false;
  size_t offset = 0;
  json::error_code ec;
  while (!parser.done()) {
    std::optional<size_t> n = body.Read(*buffer);
    if (!n && body.TooLarge()) return Fail("request body too large", ErrorKind::kTooLarge);
    if (!n) return Fail("error reading request body");
    if (*n == 0) {
      if (!sawValue) return Fail("request body is empty");
      auto end =
          Feed(depth.depth(), [&] { return parser.write_some(false, buffer->data(), 0, ec); });
      if (!end) return Fail(end.error());
      if (ec) return Fail("invalid JSON: unexpected end of body");
      break;
    }
    std::string_view chunk(buffer->data(), *n);
    if (!sawValue) {
      sawValue = std::ranges::any_of(chunk, [](char c) { return !IsJsonSpace(c); });
    }
    auto used = Feed(depth.Scan(chunk),
                     [&] { return parser.write_some(true, chunk.data(), chunk.size(), ec); });
    if (!used) return Fail(used.error());
    if (ec)
      return Fail("invalid JSON at byte " + std::to_string(offset + *used) + ": " + ec.message());
    offset += *used;
  }
  if (const auto& mismatch = parser.handler().mismatch()) return Fail(*mismatch);
  return {};
}

Result<void> Decode(http::Body& body, std::span<const Field> fields) {
  body.SetLimit(kMaxBody);
  return DecodeHere(body, fields);
}

// Decodes into a record built in place: a record moved out afterwards would
// leave a copy of a short password in the moved-from string's inline buffer.
// fieldsOf(record) lists the record's fields; a failure wipes the secret, if
// the record has one.
template <class Record, class FieldsOf>
Result<Record> DecodeRecord(http::Body& body, std::string Record::*secret, FieldsOf fieldsOf) {
  Result<Record> out(std::in_place);
  const auto fields = fieldsOf(*out);
  if (auto ok = Decode(body, fields); !ok) {
    if (secret != nullptr) Wipe((*out).*secret);
    return Fail(ok.error());
  }
  return out;
}

}  // namespace

Result<model::CreateRootCertRequest> DecodeCreateRootCertRequest(http::Body& body) {
  return DecodeRecord(body, &model::CreateRootCertRequest::KeyPassword, [](auto& r) {
    return std::to_array<Field>({
        {"CommonName", &r.CommonName},
        {"Organization", &r.Organization},
        {"OrganizationalUnit", &r.OrganizationalUnit},
        {"Country", &r.Country},
        {"Locality", &r.Locality},
        {"Province", &r.Province},
        {"StreetAddress", &r.StreetAddress},
        {"PostalCode", &r.PostalCode},
        {"ValidityYears", &r.ValidityYears},
        {"KeyPassword", &r.KeyPassword},
        {"PermittedDNSDomains", &r.PermittedDNSDomains},
        {"ExtKeyUsage", &r.ExtKeyUsage, &r.ExtKeyUsageGiven},
        {"KeyURI", &r.KeyURI},
    });
  });
}

Result<model::CreateCertRequest> DecodeCreateCertRequest(http::Body& body) {
  return DecodeRecord(body, &model::CreateCertRequest::CAKeyPassword, [](auto& r) {
    return std::to_array<Field>({
        {"commonname", &r.CommonName},
        {"organizationname", &r.OrganizationName},
        {"organizationunit", &r.OrganizationUnit},
        {"dns", &r.DNSNames},
        {"password", &r.CAKeyPassword},
        {"keytype", &r.KeyType},
        {"validitydays", &r.ValidityDays, &r.ValidityDaysGiven},
        {"profile", &r.Profile},
        {"email", &r.Email},
    });
  });
}

Result<model::SignCertRequest> DecodeSignCertRequest(http::Body& body) {
  return DecodeRecord(body, &model::SignCertRequest::CAKeyPassword, [](auto& r) {
    return std::to_array<Field>({
        {"csr", &r.Csr},
        {"profile", &r.Profile},
        {"validitydays", &r.ValidityDays, &r.ValidityDaysGiven},
        {"password", &r.CAKeyPassword},
        {"dryrun", &r.DryRun},
    });
  });
}

Result<model::DeleteCertRequest> DecodeDeleteCertRequest(http::Body& body) {
  return DecodeRecord<model::DeleteCertRequest>(body, nullptr, [](auto& r) {
    return std::to_array<Field>({{"domain", &r.Domain}});
  });
}

Result<model::LoginRequest> DecodeLoginRequest(http::Body& body) {
  return DecodeRecord(body, &model::LoginRequest::Password, [](auto& r) {
    return std::to_array<Field>({{"password", &r.Password}, {"user", &r.User}, {"code", &r.Code}});
  });
}

Result<model::AccountRequest> DecodeAccountRequest(http::Body& body) {
  return DecodeRecord(body, &model::AccountRequest::Password, [](auto& r) {
    return std::to_array<Field>({
        {"name", &r.Name},
        {"password", &r.Password},
        {"newPassword", &r.NewPassword},
        {"role", &r.Role},
        {"code", &r.Code},
        {"days", &r.Days},
    });
  });
}

Result<model::Pkcs12Request> DecodePkcs12Request(http::Body& body) {
  return DecodeRecord(body, &model::Pkcs12Request::Password, [](auto& r) {
    return std::to_array<Field>({
        {"domain", &r.Domain},
        {"password", &r.Password},
        {"legacy", &r.Legacy},
    });
  });
}

Result<model::RevokeCertRequest> DecodeRevokeCertRequest(http::Body& body) {
  return DecodeRecord(body, &model::RevokeCertRequest::CAKeyPassword, [](auto& r) {
    return std::to_array<Field>({
        {"domain", &r.Domain},
        {"password", &r.CAKeyPassword},
        {"reason", &r.Reason},
    });
  });
}

Result<model::RenewCertRequest> DecodeRenewCertRequest(http::Body& body) {
  return DecodeRecord(body, &model::RenewCertRequest::CAKeyPassword, [](auto& r) {
    return std::to_array<Field>({{"domain", &r.Domain}, {"password", &r.CAKeyPassword}});
  });
}

}  // namespace vantro::api
