#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace kestro {

// A member of a JSON object; none when the value is no object or has no such key.
inline const nlohmann::json* jsonMember(const nlohmann::json& object, const std::string& key) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// A member's text; none when it is missing or not a string.
inline std::optional<std::string> jsonString(const nlohmann::json& object, const std::string& key) {
    const nlohmann::json* value = jsonMember(object, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

}  // namespace kestro
