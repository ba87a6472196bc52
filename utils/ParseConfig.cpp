// The configuration file syntax: definitions of the form [export] NAME=VALUE
// (or NAME: VALUE), comments, unquoted / single-quoted / double-quoted values,
// escapes and $NAME references to earlier definitions. Some steps look at
// decoded UTF-8 characters (white space, blanks), the name rules look at single
// bytes taken as ISO 8859-1 characters; each helper says which.
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/utf8.h"
#include "utils/utils.h"

namespace vantro::utils {
namespace {

constexpr char32_t kReplacement = utf8::kReplacement;

struct Decoded {
  char32_t cp;
  size_t len;
};

// Decodes the UTF-8 character at text[i]. A byte that does not start a valid
// sequence decodes alone to U+FFFD.
Decoded DecodeAt(std::string_view text, size_t i) {
  utf8::Decoded d = utf8::DecodeAt(text, i);
  if (d.len == 0) return {kReplacement, 1};
  return {d.cp, d.len};
}

// Blanks separate words on a line; LF is not one of them.
bool IsBlank(char32_t c) {
  return c == 0x09 || c == 0x0B || c == 0x0C || c == 0x0D || c == 0x20 || c == 0x85 || c == 0xA0;
}

// The Unicode White_Space property.
bool IsWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// A name byte read as ISO 8859-1 that is a letter or digit (categories L and
// N), an underscore or a full stop.
bool IsAcceptedNameByte(unsigned char b) {
  if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9')) return true;
  if (b == '_' || b == '.') return true;
  switch (b) {
    case 0xAA:
    case 0xB2:
    case 0xB3:
    case 0xB5:
    case 0xB9:
    case 0xBA:
    case 0xBC:
    case 0xBD:
    case 0xBE:
      return true;
    default:
      break;
  }
  return (b >= 0xC0 && b <= 0xD6) || (b >= 0xD8 && b <= 0xF6) || b >= 0xF8;
}

// Blank bytes are passed over inside a name (and kept in it).
bool IsBlankNameByte(unsigned char b) {
  return b == 0x09 || b == 0x0B || b == 0x0C || b == 0x0D || b == 0x20 || b == 0x85 || b == 0xA0;
}

template <class Pred>
size_t SkipChars(std::string_view text, size_t pos, Pred pred) {
  while (pos < text.size()) {
    Decoded d = DecodeAt(text, pos);
    if (!pred(d.cp)) break;
    pos += d.len;
  }
  return pos;
}

// Length of the decoded character that ends text[0, end), if it is white
// space (or a blank when blanksOnly), else 0. The characters concerned are
// ASCII or the two-byte U+0085 / U+00A0; the longer white space characters
// are covered by decoding backwards up to four bytes.
size_t TrailingSpaceLength(std::string_view text, size_t end, bool blanksOnly) {
  for (size_t len = 1; len <= 4 && len <= end; ++len) {
    Decoded d = DecodeAt(text, end - len);
    if (d.len != len || d.cp == kReplacement) continue;
    return (blanksOnly ? IsBlank(d.cp) : IsWhiteSpace(d.cp)) ? len : 0;
  }
  return 0;
}


// Every byte that is not part of a valid UTF-8 sequence becomes U+FFFD.
std::string ToValidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    Decoded d = DecodeAt(text, i);
    if (d.cp == kReplacement && d.len == 1) {
      utf8::Append(out, kReplacement);
    } else {
      out.append(text.substr(i, d.len));
    }
    i += d.len;
  }
  return out;
}

bool IsPrintable(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c < 0x7F) return true;
  if (c <= 0xA0 || c == 0xAD) return false;  // C1 controls, NBSP, soft hyphen
  if (c == 0x1680 || (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F)) return false;
  if ((c >= 0x205F && c <= 0x206F) || c == 0x3000 || c == 0xFEFF) return false;
  return true;
}

// Double-quoted text with backslash escapes for quotes, backslashes,
// control and other non-printable characters; bytes outside valid UTF-8
// appear as \xNN. Used only inside failure texts.
std::string Quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    Decoded d = DecodeAt(text, i);
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (d.cp == kReplacement && d.len == 1) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else if (d.cp == '"' || d.cp == '\\') {
      out += '\\';
      out += static_cast<char>(d.cp);
    } else if (IsPrintable(d.cp)) {
      out.append(text.substr(i, d.len));
    } else {
      switch (d.cp) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default: {
          bool small = d.cp < 0x10000;
          out += small ? "\\u" : "\\U";
          for (int shift = small ? 12 : 28; shift >= 0; shift -= 4)
            out += kHex[(d.cp >> shift) & 0xF];
        }
      }
    }
    i += d.len;
  }
  out += '"';
  return out;
}

// The byte taken as its ISO 8859-1 character.
std::string Latin1Char(unsigned char b) {
  std::string out;
  utf8::Append(out, b);
  return out;
}

bool IsRefNameChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

// Replaces references: [\]$[(][{][NAME][}], found left to right without
// overlap. The inserted values are not scanned again.
std::string Expand(std::string_view value, const Definitions& table) {
  std::string out;
  out.reserve(value.size());
  size_t i = 0;
  while (i < value.size()) {
    bool escaped = value[i] == '\\' && i + 1 < value.size() && value[i + 1] == '$';
    if (!escaped && value[i] != '$') {
      out += value[i++];
      continue;
    }
    size_t start = i;
    size_t p = i + (escaped ? 2 : 1);
    bool paren = p < value.size() && value[p] == '(';
    if (paren) ++p;
    if (p < value.size() && value[p] == '{') ++p;
    size_t nameStart = p;
    while (p < value.size() && IsRefNameChar(value[p])) ++p;
    std::string_view name = value.substr(nameStart, p - nameStart);
    if (p < value.size() && value[p] == '}') ++p;
    std::string_view ref = value.substr(start, p - start);
    if (escaped) {
      out.append(ref.substr(1));
    } else if (paren) {
      out.append(ref.substr(1));
    } else if (!name.empty()) {
      auto it = table.find(std::string(name));
      if (it != table.end()) out += it->second;
    } else {
      out.append(ref);
    }
    i = p;
  }
  return out;
}

// Backslash pairs in double-quoted values: \n and \r become LF and CR, \$ is
// kept for the expansion, any other partner stands for itself. A lone
// backslash at the end stays.
std::string Unescape(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c != '\\' || i + 1 == raw.size()) {
      out += c;
      continue;
    }
    char partner = raw[++i];
    if (partner == 'n') {
      out += '\n';
    } else if (partner == 'r') {
      out += '\r';
    } else if (partner == '$') {
      out += "\\$";
    } else {
      out += partner;
    }
  }
  return out;
}

std::string ReplaceCrLf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<Definitions> Run() {
    for (;;) {
      pos_ = SkipChars(text_, pos_, IsWhiteSpace);
      if (pos_ == text_.size()) return std::move(table_);
      if (text_[pos_] == '#') {
        size_t lf = text_.find('\n', pos_);
        if (lf == std::string_view::npos) return std::move(table_);
        pos_ = lf;
        continue;
      }
      if (auto r = Definition(); !r) return Fail(r.error());
    }
  }

 private:
  Result<void> Definition() {
    if (auto r = SkipExport(); !r) return r;
    size_t nameStart = pos_;
    for (size_t i = nameStart; i < text_.size(); ++i) {
      unsigned char b = static_cast<unsigned char>(text_[i]);
      if (IsAcceptedNameByte(b) || IsBlankNameByte(b)) continue;
      if (b == '=' || b == ':') {
        std::string_view name = text_.substr(nameStart, i - nameStart);
        while (size_t n = TrailingSpaceLength(name, name.size(), false)) name.remove_suffix(n);
        pos_ = i + 1;
        return Value(std::string(name));
      }
      return Fail("unexpected character " + Quote(Latin1Char(b)) + " in variable name near " +
                  Quote(text_.substr(nameStart)));
    }
    // A last word without a separator: an empty name whose value is the word.
    // It is stored but never reaches the environment.
    return Value("");
  }

  Result<void> SkipExport() {
    constexpr std::string_view kExport = "export";
    if (text_.substr(pos_, kExport.size()) != kExport) return {};
    size_t after = pos_ + kExport.size();
    if (after == text_.size() || !IsBlank(DecodeAt(text_, after).cp)) return {};
    pos_ = SkipChars(text_, after, IsBlank);
    if (pos_ == text_.size()) return Fail("zero length string");
    return {};
  }

  Result<void> Value(std::string name) {
    pos_ = SkipChars(text_, pos_, IsBlank);
    if (pos_ < text_.size() && (text_[pos_] == '"' || text_[pos_] == '\'')) {
      return QuotedValue(std::move(name));
    }
    UnquotedValue(std::move(name));
    return {};
  }

  Result<void> QuotedValue(std::string name) {
    char quote = text_[pos_];
    size_t open = pos_;
    size_t close = open + 1;
    for (; close < text_.size(); ++close) {
      if (text_[close] == quote && text_[close - 1] != '\\') break;
    }
    if (close == text_.size()) {
      size_t lf = text_.find('\n', open);
      size_t end = lf == std::string_view::npos ? text_.size() : lf;
      return Fail("unterminated quoted value " + std::string(text_.substr(open, end - open)));
    }
    // The run of quotes at the end goes first, then the run at the start: this
    // drops the opening quote and any quotes (escaped or not) that stand right
    // before the closing one.
    std::string_view raw = text_.substr(open, close - open);
    while (!raw.empty() && raw.back() == quote) raw.remove_suffix(1);
    while (!raw.empty() && raw.front() == quote) raw.remove_prefix(1);
    std::string value = quote == '"' ? Expand(Unescape(raw), table_) : std::string(raw);
    table_[std::move(name)] = std::move(value);
    pos_ = close + 1;
    return {};
  }

  void UnquotedValue(std::string name) {
    size_t end = text_.find_first_of("\n\r", pos_);
    if (end == std::string_view::npos) end = text_.size();
    std::string decoded = ToValidUtf8(text_.substr(pos_, end - pos_));
    pos_ = end;
    std::string_view value = decoded;
    // Inline comment: the last "#" after a blank, unless it begins the value.
    for (size_t i = value.size(); i-- > 1;) {
      if (value[i] == '#' && TrailingSpaceLength(value, i, true) > 0) {
        value = value.substr(0, i);
        break;
      }
    }
    size_t start = SkipChars(value, 0, IsBlank);
    value.remove_prefix(start);
    size_t stop = value.size();
    while (size_t n = TrailingSpaceLength(value, stop, true)) stop -= n;
    value = value.substr(0, stop);
    std::string expanded = Expand(value, table_);
    table_[std::move(name)] = std::move(expanded);
  }

  std::string_view text_;
  size_t pos_ = 0;
  Definitions table_;
};

}  // namespace

Result<Definitions> ParseConfig(std::string_view text) {
  std::string normalized = ReplaceCrLf(text);
  return Parser(normalized).Run();
}

}  // namespace vantro::utils
