#pragma once
// Decoding of one command's arguments by key, with the "invalid args" texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"

namespace corvel {

// Decodes one command's arguments by key; a failure throws the "invalid args" text.
class Args {
 public:
  // `payload` null means the call carried raw bytes instead of JSON. `raw` is the argument text
  // the payload was parsed from, when known (for decoders that must see duplicate keys).
  Args(std::string_view command, const json* payload, std::string_view raw = {})
      : command_(command), payload_(payload), raw_(raw) {}

  int64_t integer(const char* key) const;
  std::optional<uint64_t> opt_unsigned(const char* key) const;
  std::string text(const char* key) const;
  std::optional<std::string> opt_text(const char* key) const;
  std::vector<std::string> texts(const char* key) const;
  std::optional<std::vector<std::string>> opt_texts(const char* key) const;
  bool boolean(const char* key) const;
  std::optional<bool> opt_boolean(const char* key) const;
  std::optional<json> opt_json(const char* key) const;
  json any_json(const char* key) const;

  // The member of a required key (throws the missing-key text), for custom decoders.
  const json& required(const char* key) const;
  // The member of an optional key, or null when missing or null.
  const json* optional(const char* key) const;
  [[noreturn]] void fail(const char* key, const std::string& message) const;
  const std::string& command() const { return command_; }
  std::string_view raw_text() const { return raw_; }

 private:
  std::string command_;
  const json* payload_;
  std::string_view raw_;
};

// The JSON reader's description of a mismatch: "invalid type: string \"3\", expected i64".
std::string type_mismatch(const json& found, const char* expected);

}  // namespace corvel
