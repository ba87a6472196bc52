// The text exposition format: families, samples and label quoting.
#include "api/metrics.h"
#include "utils/utf8.h"

namespace vantro::api::metrics {

// Builds the exposition text by appending to one buffer, out_. Family writes a metric's HELP and
// TYPE lines and Sample adds value lines below them, so a family's call comes before those of its
// samples. Sample copies its labels verbatim, so their quoting has to be done beforehand by Label,
// which passes the value through EscapeLabelValue.
std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (size_t i = 0; i < value.size();) {
    size_t len = utf8::DecodeAt(value, i).len;
    // Length 0 means no character decodes here: one byte is replaced and skipped, so the scan
    // still advances.
    if (len == 0) {
      utf8::Append(out, utf8::kReplacement);
      ++i;
      continue;
    }
    char c = value[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.append(value.substr(i, len));
    }
    i += len;
  }
  return out;
}

void Text::Family(std::string_view name, std::string_view type, std::string_view help) {
  // HELP texts are our own constants: no backslash or line feed to escape.
  out_ += "# HELP ";
  out_ += name;
  out_ += ' ';
  out_ += help;
  out_ += "\n# TYPE ";
  out_ += name;
  out_ += ' ';
  out_ += type;
  out_ += '\n';
}

void Text::Sample(std::string_view name, std::string_view labels, std::string_view value) {
  out_ += name;
  // Without labels the braces go too: "up 1", but "up{a="b"} 1" with them.
  if (!labels.empty()) {
    out_ += '{';
    out_ += labels;
    out_ += '}';
  }
  out_ += ' ';
  out_ += value;
  out_ += '\n';
}

std::string Text::Label(std::string_view name, std::string_view value) {
  std::string out(name);
  out += "=\"";
  out += EscapeLabelValue(value);
  out += '"';
  return out;
}

}  // namespace vantro::api::metrics
