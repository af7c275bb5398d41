// SPDX-License-Identifier: MIT
#include "core/json.h"

#include <set>
#include <vector>

namespace core {

namespace {

// Follows the parser through the document: the containers that are open, the way from the root to the
// innermost one and the member names seen so far in each open object.
struct Walk {
  struct Open {
    bool object = false;
    std::set<std::string> keys;
    std::string last_key;
  };
  std::vector<Open> open;
  std::vector<PathStep> path;

  void enter(bool object) {
    if (!open.empty()) path.push_back(open.back().object ? PathStep(open.back().last_key) : PathStep());
    open.push_back({object, {}, {}});
  }
  void leave() {
    if (!open.empty()) open.pop_back();
    if (!open.empty()) path.pop_back();
  }
};

}  // namespace

Result<Json> parse_strict(std::string_view text) {
  return parse_strict(text, [](std::span<const PathStep>, std::string_view) { return true; });
}

Result<Json> parse_strict(std::string_view text, const RepeatCheck& counts) {
  // nlohmann keeps the last of two equal keys silently; the parser callback sees every key, so the walk finds
  // repeats and asks whether this one counts.
  Walk walk;
  std::string duplicate;
  auto watch = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        walk.enter(true);
        break;
      case Json::parse_event_t::array_start:
        walk.enter(false);
        break;
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        walk.leave();
        break;
      case Json::parse_event_t::key: {
        if (walk.open.empty()) break;
        auto& object = walk.open.back();
        object.last_key = parsed.get<std::string>();
        const bool repeated = !object.keys.insert(object.last_key).second;
        if (repeated && duplicate.empty() && counts(walk.path, object.last_key)) duplicate = object.last_key;
        break;
      }
      default:
        break;
    }
    return true;
  };
  // nlohmann skips a UTF-8 byte order mark; it is not JSON whitespace, so a document starting with one is
  // refused.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("invalid JSON: a byte order mark before the value");
  try {
    Json value =
        Json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    if (!duplicate.empty()) return fail("duplicate field `" + duplicate + "`");
    return value;
  } catch (const Json::parse_error& e) {
    // Only the position: the library's message quotes the text around it, which may hold a password.
    return fail("invalid JSON at byte " + std::to_string(e.byte));
  } catch (const Json::exception&) {
    return fail("invalid JSON");
  }
}

Presence presence(const Json& object, std::string_view key) {
  if (!object.is_object()) return Presence::absent;
  const auto it = object.find(key);
  if (it == object.end()) return Presence::absent;
  return it->is_null() ? Presence::null : Presence::present;
}

namespace {

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string missing(std::string_view key) {
  return "missing field `" + std::string(key) + "`";
}
std::string wrong_type(std::string_view key, std::string_view expected) {
  return "invalid type for `" + std::string(key) + "`, expected " + std::string(expected);
}

}  // namespace

Result<std::string> get_string(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr) return fail(missing(key));
  if (!value->is_string()) return fail(wrong_type(key, "a string"));
  return value->get<std::string>();
}

Result<std::optional<std::string>> get_optional_string(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr || value->is_null()) return std::optional<std::string>{};
  if (!value->is_string()) return fail(wrong_type(key, "a string or null"));
  return std::optional<std::string>{value->get<std::string>()};
}

Result<bool> get_bool(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr) return fail(missing(key));
  if (!value->is_boolean()) return fail(wrong_type(key, "a boolean"));
  return value->get<bool>();
}

Result<std::optional<bool>> get_optional_bool(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr || value->is_null()) return std::optional<bool>{};
  if (!value->is_boolean()) return fail(wrong_type(key, "a boolean or null"));
  return std::optional<bool>{value->get<bool>()};
}

Result<std::uint64_t> get_u64(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr) return fail(missing(key));
  // nlohmann stores a literal without sign, fraction or exponent that fits 64 bits as number_unsigned; a
  // negative literal is number_integer, and anything else (1.5, 1e3, 2^64) is number_float.
  if (!value->is_number_unsigned()) return fail(wrong_type(key, "an unsigned 64-bit integer"));
  return value->get<std::uint64_t>();
}

Result<std::optional<std::uint64_t>> get_optional_u64(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr || value->is_null()) return std::optional<std::uint64_t>{};
  if (!value->is_number_unsigned()) return fail(wrong_type(key, "an unsigned 64-bit integer or null"));
  return std::optional<std::uint64_t>{value->get<std::uint64_t>()};
}

std::string dump_pretty(const Json& value) {
  return value.dump(2);
}

}  // namespace core
