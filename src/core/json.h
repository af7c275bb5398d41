// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace core {

// Every JSON value the launcher handles keeps its members in insertion order, so records written out
// (config.json, command results) carry the member order their format fixes.
using Json = nlohmann::ordered_json;

// Parses one JSON document strictly: a member that occurs twice in one object, or any text after the value
// (whitespace aside), is an error, and so is a byte order mark before it. The error text says where parsing
// stopped but never quotes the text, which may hold a secret.
[[nodiscard]] Result<Json> parse_strict(std::string_view text);

// One step on the way from a document's root to an object in it: the name of a member, or nullopt for an
// element of an array.
using PathStep = std::optional<std::string>;
// Says whether a repeat of the member `key`, in the object that `path` leads to, makes the document
// unreadable.
using RepeatCheck = std::function<bool(std::span<const PathStep> path, std::string_view key)>;

// As above, except that a repeated member is an error only where `counts` says so: a record reader counts the
// members it reads and ignores repeats among the members it ignores, whatever they hold. Where a member is
// repeated, the value holds the last of them.
[[nodiscard]] Result<Json> parse_strict(std::string_view text, const RepeatCheck& counts);

// What a member of an object holds, so readers can tell "absent" from "null" from "wrong type".
enum class Presence { absent, null, present };

[[nodiscard]] Presence presence(const Json& object, std::string_view key);

// Typed member readers. Each fails with a short description naming the key when the member is missing
// (for the required forms) or has another JSON type; the optional forms read absent and null as nullopt.
[[nodiscard]] Result<std::string> get_string(const Json& object, std::string_view key);
[[nodiscard]] Result<std::optional<std::string>> get_optional_string(const Json& object,
                                                                     std::string_view key);
[[nodiscard]] Result<bool> get_bool(const Json& object, std::string_view key);
[[nodiscard]] Result<std::optional<bool>> get_optional_bool(const Json& object, std::string_view key);
// An unsigned 64-bit integer written as a plain literal: no sign, fraction or exponent.
[[nodiscard]] Result<std::uint64_t> get_u64(const Json& object, std::string_view key);
[[nodiscard]] Result<std::optional<std::uint64_t>> get_optional_u64(const Json& object, std::string_view key);

// Writes JSON text as the launcher's files want it: two-space indentation, no trailing newline.
[[nodiscard]] std::string dump_pretty(const Json& value);

}  // namespace core
