/*
 * Typed reads of JSON members, with errors that name the offending key. The getters go through
 * Lookup, which separates three cases: the parent is not an object (throws), the member is missing
 * or null (fallback), or the member is there and its type is then checked. BuildPattern uses the
 * same helpers to turn a pattern object into a Pattern, and checks its text as UTF-8 first.
 */
#include "platform/tokenizers/json_config.h"

#include "platform/tokenizers/unicode_text.h"

namespace tokenizers {
namespace {

// Returns false for a null member even though *value has been written, so callers must test the
// result before using the value.
bool Lookup(JsonValue object, std::string_view key, JsonValue* value) {
  simdjson::dom::object o;
  if (object.get_object().get(o) != simdjson::SUCCESS) {
    throw LoadError("expected an object around \"" + std::string(key) + "\"");
  }
  if (o.at_key(key).get(*value) != simdjson::SUCCESS) return false;
  return !value->is_null();
}

// Being noreturn, it lets the getters go straight on to their normal return after a failed type
// check.
[[noreturn]] void WrongType(std::string_view key, const char* expected) {
  throw LoadError("\"" + std::string(key) + "\" must be " + expected);
}

}  // namespace

bool HasMember(JsonValue object, std::string_view key) {
  JsonValue v;
  return Lookup(object, key, &v);
}

std::string GetString(JsonValue object, std::string_view key, std::string_view fallback) {
  JsonValue v;
  if (!Lookup(object, key, &v)) return std::string(fallback);
  std::string_view s;
  if (v.get_string().get(s) != simdjson::SUCCESS) WrongType(key, "a string");
  return std::string(s);
}

bool GetBool(JsonValue object, std::string_view key, bool fallback) {
  JsonValue v;
  if (!Lookup(object, key, &v)) return fallback;
  bool b = false;
  if (v.get_bool().get(b) != simdjson::SUCCESS) WrongType(key, "a boolean");
  return b;
}

int64_t GetInt(JsonValue object, std::string_view key, int64_t fallback) {
  JsonValue v;
  if (!Lookup(object, key, &v)) return fallback;
  int64_t i = 0;
  if (v.get_int64().get(i) != simdjson::SUCCESS) WrongType(key, "an integer");
  return i;
}

// A null "type" counts as missing, while a number such as 5 passes HasMember and is then refused
// by GetString.
std::string GetType(JsonValue object, std::string_view section) {
  if (!HasMember(object, "type")) {
    throw LoadError(std::string(section) + " without \"type\"");
  }
  return GetString(object, "type", "");
}

std::unique_ptr<Pattern> BuildPattern(JsonValue object, std::string_view key) {
  JsonValue p;
  if (!Lookup(object, key, &p)) {
    throw LoadError("missing \"" + std::string(key) + "\"");
  }
  // String wins if both members are present. HasMember also throws when the pattern is a bare
  // string instead of an object.
  if (HasMember(p, "String")) {
    std::string s = GetString(p, "String", "");
    RequireUtf8(s, "pattern");
    return Pattern::Literal(std::move(s));
  }
  if (HasMember(p, "Regex")) {
    const std::string r = GetString(p, "Regex", "");
    // Must come before Pattern::Regex, which compiles with PCRE2_NO_UTF_CHECK and so relies on
    // valid input.
    RequireUtf8(r, "pattern");
    std::string error;
    auto pattern = Pattern::Regex(r, &error);
    if (pattern == nullptr) throw LoadError(error);
    return pattern;
  }
  throw LoadError("\"" + std::string(key) + "\" must hold String or Regex");
}

void RequireUtf8(std::string_view text, std::string_view what) {
  if (!IsValidUtf8(text)) {
    throw LoadError(std::string(what) + " is not valid UTF-8");
  }
}

}  // namespace tokenizers
