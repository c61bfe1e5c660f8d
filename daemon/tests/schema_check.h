// A checker for the part of JSON Schema the channel schemas use (type,
// const, properties, required, additionalProperties, items, minimum,
// maximum), so tests can hold real messages against their schemas.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace roverd::testing {

// Walks a JSON value and its schema together and stops at the first mismatch. schemaMismatch tests
// type, const, number limits, object members and array items in that order, and calls itself for
// nested values with a path that grows from $. hasType settles the type names for it, and a name
// it does not know matches nothing. An empty result means a match, so a nested text that is not
// empty is passed straight up.
inline bool hasType(const nlohmann::json &value, const std::string &type) {
  if (type == "object") return value.is_object();
  if (type == "array") return value.is_array();
  if (type == "string") return value.is_string();
  if (type == "boolean") return value.is_boolean();
  if (type == "null") return value.is_null();
  if (type == "integer") return value.is_number_integer();
  if (type == "number") return value.is_number();
  return false;
}

// Empty when value matches schema, else the path and what is wrong.
inline std::string schemaMismatch(const nlohmann::json &schema, const nlohmann::json &value,
                                  const std::string &path = "$") {
  // The type may be one name or a list of names, where one fit is enough: ["string", "null"]
  // accepts null.
  if (auto t = schema.find("type"); t != schema.end()) {
    bool ok = false;
    if (t->is_string()) ok = hasType(value, t->get<std::string>());
    else
      for (const auto &one : *t) ok = ok || hasType(value, one.get<std::string>());
    if (!ok) return path + ": " + value.dump() + " is not of type " + t->dump();
  }
  if (auto c = schema.find("const"); c != schema.end() && *c != value)
    return path + ": " + value.dump() + " is not " + c->dump();
  // Both limits are inclusive, so a minimum of 0 accepts 0 and refuses -1.
  if (value.is_number()) {
    if (auto lo = schema.find("minimum"); lo != schema.end() && value.get<double>() < lo->get<double>())
      return path + ": below the minimum";
    if (auto hi = schema.find("maximum"); hi != schema.end() && value.get<double>() > hi->get<double>())
      return path + ": above the maximum";
  }
  if (value.is_object()) {
    if (auto req = schema.find("required"); req != schema.end())
      for (const auto &key : *req)
        if (!value.contains(key.get<std::string>())) return path + ": no key " + key.dump();
    // Looked up with contains first, because operator[] on a const json must not be given a key
    // that is absent.
    const nlohmann::json *props = schema.contains("properties") ? &schema["properties"] : nullptr;
    const nlohmann::json *extra =
        schema.contains("additionalProperties") ? &schema["additionalProperties"] : nullptr;
    for (const auto &[key, v] : value.items()) {
      std::string where = path + "." + key;
      if (props != nullptr && props->contains(key)) {
        std::string m = schemaMismatch((*props)[key], v, where);
        if (!m.empty()) return m;
      } else if (extra != nullptr) {
        std::string m = schemaMismatch(*extra, v, where);
        if (!m.empty()) return m;
      } else {
        // Stricter than JSON Schema, which allows unlisted keys when additionalProperties is
        // absent.
        return where + ": not in the schema";
      }
    }
  }
  if (value.is_array() && schema.contains("items"))
    for (size_t i = 0; i < value.size(); ++i) {
      std::string m = schemaMismatch(schema["items"], value[i], path + "[" + std::to_string(i) + "]");
      if (!m.empty()) return m;
    }
  return {};
}

}  // namespace roverd::testing
