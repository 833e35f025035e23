#pragma once
// Pieces of the JSON forms of the speech records.
#include "velto/json/json.hpp"

#include <expected>
#include <optional>
#include <string_view>

namespace velto::stt {

// A 32-bit float as its shortest decimal form (the double nearest to the
// shortest text that reads back as the float); null when not finite.
json::Value f32_json(float value);

template <class T>
json::Value optional_json(const std::optional<T>& value) {
  if (!value) return nullptr;
  if constexpr (std::is_same_v<T, float>)
    return f32_json(*value);
  else
    return json::Value(*value);
}

// The tagged form of a `Metadata` variant of `enum_name`: an object payload's
// members beside "kind":"metadata" (a payload member named "kind" wins), null as
// {"kind":"metadata"}; any other payload cannot be written.
std::expected<json::Value, json::Error> metadata_json(const json::Value& payload,
                                                      std::string_view enum_name);

}  // namespace velto::stt
