#pragma once
// Force-included into the clang fuzz build only. libstdc++ 12 defines std::source_location
// only for compilers that have __builtin_source_location, which clang gained in version 15;
// clang 14 gets this stand-in built on the older __builtin_FILE/__builtin_LINE.
#include <version>

#if !__has_builtin(__builtin_source_location)
namespace std {

struct source_location {
  // constexpr, not consteval: clang 14 rejects a consteval call in a default argument.
  static constexpr source_location current(const char* file = __builtin_FILE(),
                                           const char* function = __builtin_FUNCTION(),
                                           unsigned line = __builtin_LINE(),
                                           unsigned column = __builtin_COLUMN()) noexcept {
    source_location l;
    l.file_ = file;
    l.function_ = function;
    l.line_ = line;
    l.column_ = column;
    return l;
  }

  constexpr source_location() noexcept = default;
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr unsigned line() const noexcept { return line_; }
  constexpr unsigned column() const noexcept { return column_; }

 private:
  const char* file_ = "";
  const char* function_ = "";
  unsigned line_ = 0;
  unsigned column_ = 0;
};

}  // namespace std
#endif
