#include "util/json.h"

#include <nlohmann/json.hpp>

namespace quillnet {
namespace {

// Deep nesting would make copying or destroying the tree recurse past the stack, so the
// depth is checked on the raw text before the parser builds anything.
bool nestingWithinLimit(std::string_view text) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (char c : text) {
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
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxJsonDepth) return false;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

template <class J>
Result<J> parseWhole(std::string_view text) {
  if (!nestingWithinLimit(text)) {
    return fail("json: nesting deeper than 512 levels", ErrorKind::kMalformed);
  }
  try {
    J value = J::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) return fail("json: malformed document", ErrorKind::kMalformed);
    return value;
  } catch (const std::exception& e) {
    return fail(std::string("json: ") + e.what(), ErrorKind::kMalformed);
  }
}

// Escapes applied to finished compact or indented text. The characters involved only ever
// occur inside strings, so a plain scan is enough.
std::string applyWireEscapes(std::string text) {
  size_t extra = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<' || c == '>' || c == '&') extra += 5;
    if (static_cast<unsigned char>(c) == 0xE2) extra += 3;
  }
  if (extra == 0) return text;
  std::string out;
  out.reserve(text.size() + extra);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
            static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
             static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
          out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out += c;
        }
    }
  }
  return out;
}

template <class J>
std::string dumpWith(const J& value, int indent) {
  try {
    return applyWireEscapes(value.dump(indent, ' ', false, J::error_handler_t::replace));
  } catch (const std::exception&) {
    return "null";  // unreachable with the replace handler; keeps the no-throw promise
  }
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
  if (!v) return false;
  if (v->is_number_integer()) {
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return false;
    }
    out = v->get<int64_t>();
    return true;
  }
  if (v->is_number_float()) {
    // A JSON number such as 20808.0 is still a whole number; fractions are not integers.
    double d = v->get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d)) && d >= -9.2e18 && d <= 9.2e18) {
      out = static_cast<int64_t>(d);
      return true;
    }
  }
  return false;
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
    if (!readInt(Json{{"v", e}}, "v", n)) return false;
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
    if (!readInt(Json{{"v", e}}, "v", n)) return false;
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
