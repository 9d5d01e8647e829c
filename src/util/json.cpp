#include "util/json.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "util/strings.h"

namespace quillnet {
namespace {

// Length of the well-formed UTF-8 sequence that starts at s[i], or 0 when none does. These
// are exactly the sequences Go's decoder and encoder accept: no overlong forms, no
// surrogates, nothing past U+10FFFF. Anything else they take one byte at a time as U+FFFD,
// so a truncated three-byte sequence counts as two bad bytes, not one.
size_t utf8SequenceLength(std::string_view s, size_t i) {
  auto at = [&](size_t k) -> unsigned {
    return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u;
  };
  auto within = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  const unsigned b0 = at(i);
  if (b0 < 0x80) return 1;
  if (within(b0, 0xC2, 0xDF)) return within(at(i + 1), 0x80, 0xBF) ? 2 : 0;
  if (within(b0, 0xE0, 0xEF)) {
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
    return within(at(i + 1), lo, hi) && within(at(i + 2), 0x80, 0xBF) ? 3 : 0;
  }
  if (within(b0, 0xF0, 0xF4)) {
    const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return within(at(i + 1), lo, hi) && within(at(i + 2), 0x80, 0xBF) &&
                   within(at(i + 3), 0x80, 0xBF)
               ? 4
               : 0;
  }
  return 0;
}

// The value of the four hexadecimal digits at s[i], or -1.
int hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    char c = s[k];
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

bool isHighSurrogate(int u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool isLowSurrogate(int u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

// The text the parser is given. The service decodes with Go's encoding/json, which reads
// each byte of invalid UTF-8 and each unpaired UTF-16 surrogate escape as U+FFFD where our
// parser rejects the whole document; rewriting those spots first makes one bad character
// cost only itself. The same pass enforces the nesting limit: deep nesting would make
// copying or destroying the tree recurse past the stack, so it is refused before the parser
// builds anything.
class ParseInput {
 public:
  explicit ParseInput(std::string_view text) : text_(text) { scan(); }

  bool tooDeep() const { return tooDeep_; }
  std::string_view text() const { return repaired_ ? std::string_view(out_) : text_; }

 private:
  void scan() {
    int depth = 0;
    bool inString = false;
    size_t i = 0;
    while (i < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[i]);
      if (c >= 0x80) {
        // Outside strings any such byte stays a syntax error, repaired or not.
        size_t n = utf8SequenceLength(text_, i);
        if (n == 0) {
          replace(i, 1, "\xEF\xBF\xBD");
          n = 1;
        }
        i += n;
        continue;
      }
      if (inString) {
        if (c == '"') {
          inString = false;
        } else if (c == '\\') {
          i += escapeLength(i);
          continue;
        }
        ++i;
        continue;
      }
      if (c == '"') {
        inString = true;
      } else if (c == '[' || c == '{') {
        if (++depth > kMaxJsonDepth) {
          tooDeep_ = true;
          return;
        }
      } else if (c == ']' || c == '}') {
        --depth;
      }
      ++i;
    }
    if (repaired_) out_.append(text_.substr(copied_));
  }

  // Length of the escape at text_[i] (a backslash inside a string); an unpaired surrogate
  // escape is rewritten as \ufffd, which has the same length. A pair is kept for the parser.
  size_t escapeLength(size_t i) {
    if (i + 1 >= text_.size() || text_[i + 1] != 'u') return 2;
    const int u = hex4(text_, i + 2);
    if (!isHighSurrogate(u) && !isLowSurrogate(u)) return 2;
    if (isHighSurrogate(u) && text_.substr(i + 6, 2) == "\\u" &&
        isLowSurrogate(hex4(text_, i + 8))) {
      return 12;
    }
    replace(i, 6, "\\ufffd");
    return 6;
  }

  // Copies on the first repair only: well-formed text, the usual case, is parsed in place.
  void replace(size_t at, size_t length, std::string_view with) {
    if (!repaired_) {
      out_.reserve(text_.size() + 64);
      repaired_ = true;
    }
    out_.append(text_.substr(copied_, at - copied_));
    out_.append(with);
    copied_ = at + length;
  }

  std::string_view text_;
  std::string out_;
  size_t copied_ = 0;
  bool repaired_ = false;
  bool tooDeep_ = false;
};

template <class J>
Result<J> parseWhole(std::string_view text) {
  try {
    ParseInput input(text);
    if (input.tooDeep()) {
      return fail("json: nesting deeper than 512 levels", ErrorKind::kMalformed);
    }
    std::string_view t = input.text();
    J value = J::parse(t.begin(), t.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return fail("json: malformed document", ErrorKind::kMalformed);
    return value;
  } catch (const std::exception& e) {
    return fail(std::string("json: ") + e.what(), ErrorKind::kMalformed);
  }
}

// The encoder writes what Go's encoding/json writes for the same value, since the page and
// the cores were made against the service's output: HTML-safe escapes, U+2028 and U+2029
// escaped for JavaScript, each invalid UTF-8 byte as \ufffd, and floating-point numbers in
// Go's shortest form (5 rather than 5.0).
class Writer {
 public:
  Writer(std::string& out, int indent) : out_(out), indent_(indent) {}

  template <class J>
  void value(const J& v, int level) {
    using value_t = typename J::value_t;
    switch (v.type()) {
      case value_t::boolean:
        out_ += v.template get<bool>() ? "true" : "false";
        break;
      case value_t::number_integer:
        integer(v.template get<int64_t>());
        break;
      case value_t::number_unsigned:
        integer(v.template get<uint64_t>());
        break;
      case value_t::number_float:
        floating(v.template get<double>());
        break;
      case value_t::string:
        quoted(v.template get_ref<const std::string&>());
        break;
      case value_t::array: {
        if (v.empty()) {
          out_ += "[]";
          break;
        }
        out_ += '[';
        bool first = true;
        for (const auto& e : v) {
          separate(first, level + 1);
          value(e, level + 1);
        }
        lineBreak(level);
        out_ += ']';
        break;
      }
      case value_t::object: {
        if (v.empty()) {
          out_ += "{}";
          break;
        }
        out_ += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          separate(first, level + 1);
          quoted(it.key());
          out_ += indent_ >= 0 ? ": " : ":";
          value(it.value(), level + 1);
        }
        lineBreak(level);
        out_ += '}';
        break;
      }
      default:  // null, and the binary and discarded kinds that never reach the wire
        out_ += "null";
        break;
    }
  }

 private:
  void separate(bool& first, int level) {
    if (!first) out_ += ',';
    first = false;
    lineBreak(level);
  }

  void lineBreak(int level) {
    if (indent_ < 0) return;
    out_ += '\n';
    out_.append(static_cast<size_t>(indent_ * level), ' ');
  }

  template <class N>
  void integer(N n) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, r.ptr);
  }

  // Go's rule: the shortest digits that read back as the same double, in plain decimal
  // notation unless the magnitude is below 1e-6 or at least 1e21, where it uses an exponent
  // without zero padding (1e-7, 1e+21). The digits come from the scientific form because
  // the fixed form of a large value would print its exact binary expansion, not the shortest
  // digits followed by zeros.
  void floating(double d) {
    if (!std::isfinite(d)) {
      out_ += "null";  // JSON has no spelling for these; Go refuses to encode them at all
      return;
    }
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
    const bool negative = sci.front() == '-';
    if (negative) sci.remove_prefix(1);
    const size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
      if (c != '.') digits += c;
    }
    std::string_view expText = sci.substr(e + 1);
    if (expText.front() == '+') expText.remove_prefix(1);
    int exp = 0;
    std::from_chars(expText.data(), expText.data() + expText.size(), exp);

    if (negative) out_ += '-';
    const double magnitude = std::fabs(d);
    if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
      out_ += digits[0];
      if (digits.size() > 1) {
        out_ += '.';
        out_.append(digits, 1);
      }
      out_ += exp < 0 ? "e-" : "e+";
      out_ += std::to_string(exp < 0 ? -exp : exp);
      return;
    }
    const int point = exp + 1;  // digits before the decimal point
    const auto count = static_cast<int>(digits.size());
    if (point <= 0) {
      out_ += "0.";
      out_.append(static_cast<size_t>(-point), '0');
      out_ += digits;
    } else if (point >= count) {
      out_ += digits;
      out_.append(static_cast<size_t>(point - count), '0');
    } else {
      out_.append(digits, 0, static_cast<size_t>(point));
      out_ += '.';
      out_.append(digits, static_cast<size_t>(point));
    }
  }

 public:
  void quoted(std::string_view s) {
    out_ += '"';
    size_t start = 0;  // first byte not yet copied
    auto flush = [&](size_t upTo) { out_.append(s.substr(start, upTo - start)); };
    size_t i = 0;
    while (i < s.size()) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x80) {
        const char* esc = nullptr;
        switch (c) {
          case '"':
            esc = "\\\"";
            break;
          case '\\':
            esc = "\\\\";
            break;
          case '\n':
            esc = "\\n";
            break;
          case '\r':
            esc = "\\r";
            break;
          case '\t':
            esc = "\\t";
            break;
          case '\b':
            esc = "\\b";
            break;
          case '\f':
            esc = "\\f";
            break;
          case '<':
            esc = "\\u003c";
            break;
          case '>':
            esc = "\\u003e";
            break;
          case '&':
            esc = "\\u0026";
            break;
          default:
            break;
        }
        if (esc || c < 0x20) {
          flush(i);
          if (esc) {
            out_ += esc;
          } else {
            out_ += "\\u00";
            appendHexByte(out_, c, HexCase::kLower);
          }
          start = i + 1;
        }
        ++i;
        continue;
      }
      const size_t n = utf8SequenceLength(s, i);
      if (n == 0) {
        flush(i);
        out_ += "\\ufffd";
        start = ++i;
        continue;
      }
      // U+2028 and U+2029 end a line inside a JavaScript string literal.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        flush(i);
        out_ += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        start = i + 3;
      }
      i += n;
    }
    flush(s.size());
    out_ += '"';
  }

 private:
  std::string& out_;
  int indent_;
};

template <class J>
std::string dumpWith(const J& value, int indent) {
  std::string out;
  try {
    Writer(out, indent).value(value, 0);
  } catch (const std::exception&) {
    return "null";  // only allocation can fail here; keeps the no-throw promise
  }
  return out;
}

// Whole-number reading shared by the scalar, list and map readers.
bool intFrom(const Json& v, int64_t& out) {
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(v.get<uint64_t>());
    return true;
  }
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_float()) {
    // A JSON number such as 20808.0 is still a whole number; fractions are not integers.
    // The range is checked before converting, since converting a double outside int64 is
    // undefined; both bounds (-2^63 and 2^63) are exact doubles.
    const double d = v.get<double>();
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0 && std::trunc(d) == d) {
      out = static_cast<int64_t>(d);
      return true;
    }
  }
  return false;
}

}  // namespace

Result<Json> parseJson(std::string_view text) {
  return parseWhole<Json>(text);
}
Result<OrderedJson> parseOrderedJson(std::string_view text) {
  return parseWhole<OrderedJson>(text);
}

Result<Json> parseFirstJsonValue(std::string_view text) {
  // Find where the first value ends by scanning with the same rules as the nesting check;
  // the parser itself insists on a single value.
  size_t i = 0;
  while (i < text.size() &&
         (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r'))
    ++i;
  if (i == text.size()) return fail("json: empty body", ErrorKind::kMalformed);
  size_t end = text.size();
  if (text[i] == '{' || text[i] == '[') {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (size_t j = i; j < text.size(); ++j) {
      char c = text[j];
      if (inString) {
        if (escaped) {
          escaped = false;
        } else if (c == '\\') {
          escaped = true;
        } else if (c == '"') {
          inString = false;
        }
        continue;
      }
      if (c == '"') {
        inString = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) {
          end = j + 1;
          break;
        }
      }
    }
  }
  return parseWhole<Json>(text.substr(i, end - i));
}

std::string encodeJson(const Json& value) {
  return dumpWith(value, -1);
}
std::string encodeJson(const OrderedJson& value) {
  return dumpWith(value, -1);
}
std::string encodeReply(const Json& value) {
  return dumpWith(value, -1) + "\n";
}
std::string encodeReply(const OrderedJson& value) {
  return dumpWith(value, -1) + "\n";
}
std::string encodeIndented(const Json& value) {
  return dumpWith(value, 2);
}
std::string encodeIndented(const OrderedJson& value) {
  return dumpWith(value, 2);
}
void appendIndented(std::string& out, const Json& value, int level) {
  Writer(out, 2).value(value, level);
}
void appendQuoted(std::string& out, std::string_view text) {
  Writer(out, 2).quoted(text);
}

namespace {
const Json* field(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end()) return nullptr;
  return &*it;
}
}  // namespace

bool readString(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = field(obj, key);
  if (!v || !v->is_string()) return false;
  out = v->get_ref<const std::string&>();
  return true;
}

bool readBool(const Json& obj, std::string_view key, bool& out) {
  const Json* v = field(obj, key);
  if (!v || !v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

bool readInt(const Json& obj, std::string_view key, int64_t& out) {
  const Json* v = field(obj, key);
  return v && intFrom(*v, out);
}

bool readInt(const Json& obj, std::string_view key, int& out) {
  int64_t wide = 0;
  if (!readInt(obj, key, wide) || wide < INT32_MIN || wide > INT32_MAX) return false;
  out = static_cast<int>(wide);
  return true;
}

bool readStringList(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  const Json* v = field(obj, key);
  if (!v || !v->is_array()) return false;
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const auto& e : *v) {
    if (!e.is_string()) return false;
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return true;
}

bool readStringMap(const Json& obj, std::string_view key, std::map<std::string, std::string>& out) {
  const Json* v = field(obj, key);
  if (!v || !v->is_object()) return false;
  std::map<std::string, std::string> m;
  for (const auto& [k, e] : v->items()) {
    if (!e.is_string()) return false;
    m.emplace(k, e.get<std::string>());
  }
  out = std::move(m);
  return true;
}

bool readIntList(const Json& obj, std::string_view key, std::vector<int64_t>& out) {
  const Json* v = field(obj, key);
  if (!v || !v->is_array()) return false;
  std::vector<int64_t> list;
  for (const auto& e : *v) {
    int64_t n = 0;
    if (!intFrom(e, n)) return false;
    list.push_back(n);
  }
  out = std::move(list);
  return true;
}

bool readIntMap(const Json& obj, std::string_view key, std::map<std::string, int64_t>& out) {
  const Json* v = field(obj, key);
  if (!v || !v->is_object()) return false;
  std::map<std::string, int64_t> m;
  for (const auto& [k, e] : v->items()) {
    int64_t n = 0;
    if (!intFrom(e, n)) return false;
    m.emplace(k, n);
  }
  out = std::move(m);
  return true;
}

Json stringListOrNull(const std::vector<std::string>& list) {
  if (list.empty()) return nullptr;
  return Json(list);
}

}  // namespace quillnet
