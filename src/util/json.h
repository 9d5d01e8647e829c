#pragma once
// JSON in one place: decoding that never throws and encoding with the wire rules.
//
// Text is read and written the way the service's Go encoder and decoder do it, so that what
// comes back from the service round-trips unchanged.
//
// Decoding: malformed text and documents nested deeper than kMaxJsonDepth are ordinary
// errors. Each byte of invalid UTF-8 in a string and each unpaired UTF-16 surrogate escape
// reads as U+FFFD instead of failing the document. Typed field readers leave a field
// untouched when its value has the wrong type, so one bad key never costs the others.
//
// Encoding: map-like objects (nlohmann::json) come out with ascending keys, records built as
// nlohmann::ordered_json keep their declared order; "<", ">", "&", U+2028 and U+2029 are
// written as \u escapes; each invalid UTF-8 byte is written as \ufffd, never thrown;
// floating-point numbers take the shortest form that reads back the same (5, 0.1, 1e+21,
// 1e-7), in plain notation for magnitudes from 1e-6 up to 1e21.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "util/error.h"

namespace quillnet {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

inline constexpr int kMaxJsonDepth = 512;

// Parses a whole document. Errors have kind kMalformed.
Result<Json> parseJson(std::string_view text);
Result<OrderedJson> parseOrderedJson(std::string_view text);

// Parses the first JSON value of `text` and ignores what follows it (request bodies).
Result<Json> parseFirstJsonValue(std::string_view text);

// Compact text, no line end.
std::string encodeJson(const Json& value);
std::string encodeJson(const OrderedJson& value);
// Compact text followed by one line end: the form of control API replies.
std::string encodeReply(const Json& value);
std::string encodeReply(const OrderedJson& value);
// Two-space indentation, a space after each colon, no final line end: the form of saved files.
std::string encodeIndented(const Json& value);
std::string encodeIndented(const OrderedJson& value);
// Pieces of the indented form, for writers that put a large document together as text
// instead of building the whole tree first: `value` as encodeIndented writes it when it
// stands `level` levels deep (each line break inside it is followed by 2 × level spaces),
// and a text as a quoted string. They throw only when memory runs out.
void appendIndented(std::string& out, const Json& value, int level);
void appendQuoted(std::string& out, std::string_view text);

// Typed readers of one key of an object. Each returns true and stores the value when `obj`
// is an object holding `key` with a value of the right type; otherwise `out` is untouched.
// A list or map is taken only when every element has the right type.
bool readString(const Json& obj, std::string_view key, std::string& out);
bool readBool(const Json& obj, std::string_view key, bool& out);
bool readInt(const Json& obj, std::string_view key, int64_t& out);
bool readInt(const Json& obj, std::string_view key, int& out);
bool readStringList(const Json& obj, std::string_view key, std::vector<std::string>& out);
bool readStringMap(const Json& obj, std::string_view key, std::map<std::string, std::string>& out);
bool readIntList(const Json& obj, std::string_view key, std::vector<int64_t>& out);
bool readIntMap(const Json& obj, std::string_view key, std::map<std::string, int64_t>& out);

// Lists that were never set are written as null.
Json stringListOrNull(const std::vector<std::string>& list);

}  // namespace quillnet
