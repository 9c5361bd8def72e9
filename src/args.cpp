/*
 * Decodes the arguments of one command by key from a JSON payload and turns each failure into one
 * error text. The typed readers fetch a member through required() or optional(), check its JSON
 * type and convert it; a mismatch goes through type_mismatch() into fail(), which throws. The
 * required readers reject a missing key, while the opt_ readers answer an empty optional for a
 * missing key, a null member or a payload that is no object.
 */
#include "args.hpp"

#include <limits>

#include "error.hpp"

namespace corvel {

using namespace std::string_literals;

std::string type_mismatch(const json& v, const char* expected) {
  std::string found;
  switch (v.type()) {
    case json::value_t::null:
      found = "null";
      break;
    case json::value_t::boolean:
      found = std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
      break;
    case json::value_t::number_integer:
      found = "integer `" + std::to_string(v.get<int64_t>()) + "`";
      break;
    case json::value_t::number_unsigned:
      found = "integer `" + std::to_string(v.get<uint64_t>()) + "`";
      break;
    case json::value_t::number_float:
      found = "floating point `" + v.dump() + "`";
      break;
    case json::value_t::string:
      found = "string " + dump_compact(v);
      break;
    case json::value_t::array:
      found = "sequence";
      break;
    case json::value_t::object:
      found = "map";
      break;
    default:
      found = "value";
      break;
  }
  return "invalid type: " + found + ", expected " + expected;
}

void Args::fail(const char* key, const std::string& message) const {
  throw Error("invalid args `"s + key + "` for command `" + command_ + "`: " + message);
}

// Rejects in order a raw-bytes call, a payload that is no object and an absent key. fail() throws,
// so each line can rely on the checks above it. A null member counts as present and is returned,
// so text() then reports "invalid type: null, expected a string".
const json& Args::required(const char* key) const {
  if (payload_ == nullptr) {
    fail(key, "command " + command_ + " expected a value for key " + key + " but the IPC call used a bytes payload");
  }
  if (!payload_->is_object()) fail(key, "command " + command_ + " missing required key " + key);
  auto it = payload_->find(key);
  if (it == payload_->end()) fail(key, "command " + command_ + " missing required key " + key);
  return *it;
}

const json* Args::optional(const char* key) const {
  if (payload_ == nullptr || !payload_->is_object()) return nullptr;
  auto it = payload_->find(key);
  if (it == payload_->end() || it->is_null()) return nullptr;
  return &*it;
}

namespace {

// The JSON library's is_number_integer() is true for unsigned values too, so signed ones are
// picked out first. An unsigned value above 9223372036854775807 answers false, which integer()
// uses to tell an overflow from a wrong type.
bool read_i64(const json& v, int64_t& out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(u);
    return true;
  }
  return false;
}

// One element of another type rejects the whole list; the error carries the list's key, not the
// element's position. An empty array gives an empty vector.
std::vector<std::string> read_texts(const Args& a, const char* key, const json& v) {
  if (!v.is_array()) a.fail(key, type_mismatch(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_string()) a.fail(key, type_mismatch(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

}  // namespace

int64_t Args::integer(const char* key) const {
  const json& v = required(key);
  int64_t out = 0;
  if (read_i64(v, out)) return out;
  // An unsigned value gets here only when it is too large for i64. The substr(14) cuts the 14
  // characters of "invalid type: ", so 9223372036854775808 reads "invalid value: integer
  // `9223372036854775808`, expected i64".
  if (v.is_number_unsigned()) fail(key, "invalid value: " + type_mismatch(v, "i64").substr(14));
  fail(key, type_mismatch(v, "i64"));
}

std::optional<uint64_t> Args::opt_unsigned(const char* key) const {
  const json* v = optional(key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  // Only signed integers can match here: a signed 5 converts, -3 fails as an invalid value, and
  // 5.0 falls through to the type mismatch below.
  if (v->is_number_integer()) {
    const auto i = v->get<int64_t>();
    if (i >= 0) return static_cast<uint64_t>(i);
    fail(key, "invalid value: integer `" + std::to_string(i) + "`, expected u64");
  }
  fail(key, type_mismatch(*v, "u64"));
}

std::string Args::text(const char* key) const {
  const json& v = required(key);
  if (!v.is_string()) fail(key, type_mismatch(v, "a string"));
  return v.get<std::string>();
}

std::optional<std::string> Args::opt_text(const char* key) const {
  const json* v = optional(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) fail(key, type_mismatch(*v, "a string"));
  return v->get<std::string>();
}

std::vector<std::string> Args::texts(const char* key) const {
  return read_texts(*this, key, required(key));
}

std::optional<std::vector<std::string>> Args::opt_texts(const char* key) const {
  const json* v = optional(key);
  if (v == nullptr) return std::nullopt;
  return read_texts(*this, key, *v);
}

bool Args::boolean(const char* key) const {
  const json& v = required(key);
  if (!v.is_boolean()) fail(key, type_mismatch(v, "a boolean"));
  return v.get<bool>();
}

std::optional<bool> Args::opt_boolean(const char* key) const {
  const json* v = optional(key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_boolean()) fail(key, type_mismatch(*v, "a boolean"));
  return v->get<bool>();
}

std::optional<json> Args::opt_json(const char* key) const {
  const json* v = optional(key);
  if (v == nullptr) return std::nullopt;
  return *v;
}

// A null member comes back as JSON null here, whereas opt_json() turns it into an empty optional.
json Args::any_json(const char* key) const {
  return required(key);
}

}  // namespace corvel
