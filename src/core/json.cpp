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

namespace {

// Builds the value with the library's own DOM builder while the walk watches every key. The SAX route is used
// rather than a parser callback: the callback parser scans the enclosing array after every element it closes,
// which makes a manifest of 100,000 content files take seconds instead of a fraction of one.
class StrictReader final : public nlohmann::json_sax<Json> {
 public:
  StrictReader(Json& result, const RepeatCheck& counts)
      : m_dom(result, /*allow_exceptions_=*/false), m_counts(counts) {}

  bool null() override { return m_dom.null(); }
  bool boolean(bool value) override { return m_dom.boolean(value); }
  bool number_integer(number_integer_t value) override { return m_dom.number_integer(value); }
  bool number_unsigned(number_unsigned_t value) override { return m_dom.number_unsigned(value); }
  bool number_float(number_float_t value, const string_t& text) override {
    return m_dom.number_float(value, text);
  }
  bool string(string_t& value) override { return m_dom.string(value); }
  bool binary(binary_t& value) override { return m_dom.binary(value); }
  bool start_object(std::size_t size) override {
    m_walk.enter(true);
    return m_dom.start_object(size);
  }
  bool end_object() override {
    m_walk.leave();
    return m_dom.end_object();
  }
  bool start_array(std::size_t size) override {
    m_walk.enter(false);
    return m_dom.start_array(size);
  }
  bool end_array() override {
    m_walk.leave();
    return m_dom.end_array();
  }
  bool key(string_t& name) override {
    if (!m_walk.open.empty()) {
      auto& object = m_walk.open.back();
      object.last_key = name;
      // The first repeat that counts ends the reading: the document is unreadable whatever follows.
      if (!object.keys.insert(name).second && m_counts(m_walk.path, name)) {
        m_duplicate = name;
        return false;
      }
    }
    return m_dom.key(name);
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
    m_error_at = position;
    return false;
  }

  const std::optional<std::string>& duplicate() const { return m_duplicate; }
  std::optional<std::size_t> error_at() const { return m_error_at; }

 private:
  nlohmann::detail::json_sax_dom_parser<Json> m_dom;
  const RepeatCheck& m_counts;
  Walk m_walk;
  std::optional<std::string> m_duplicate;
  std::optional<std::size_t> m_error_at;
};

}  // namespace

Result<Json> parse_strict(std::string_view text, const RepeatCheck& counts) {
  // nlohmann skips a UTF-8 byte order mark; it is not JSON whitespace, so a document starting with one is
  // refused.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("invalid JSON: a byte order mark before the value");
  Json value;
  StrictReader reader(value, counts);
  bool read = false;
  try {
    // Strict: any text after the value is an error. Comments are not JSON.
    read = Json::sax_parse(text.begin(), text.end(), &reader, Json::input_format_t::json, /*strict=*/true,
                           /*ignore_comments=*/false);
  } catch (const Json::exception&) {
    return fail("invalid JSON");
  }
  if (reader.duplicate()) return fail("duplicate field `" + *reader.duplicate() + "`");
  // Only the position: the library's message quotes the text around it, which may hold a password.
  if (reader.error_at()) return fail("invalid JSON at byte " + std::to_string(*reader.error_at()));
  if (!read) return fail("invalid JSON");
  return value;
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
