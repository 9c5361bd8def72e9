#pragma once
// The one exception type that carries a user-facing error text unchanged.
#include <stdexcept>
#include <string>

namespace corvel {

class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& text) : std::runtime_error(text) {}
};

// The database layer's own text (engine message, "Query returned no rows").
class DbError : public Error {
 public:
  explicit DbError(const std::string& text) : Error(text) {}
};

// The catalogue file itself is damaged: never taken for an empty answer.
class DamagedCatalogue : public DbError {
 public:
  explicit DamagedCatalogue(const std::string& engine_text) : DbError("素材数据库已损坏：" + engine_text) {}
};

}  // namespace corvel
