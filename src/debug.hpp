#pragma once
// Debug renderings in the generated, field-by-field form that error texts are built from.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vor {

// Both forms are fixed: every rendering that reaches Python users is built from them, and
// tests compare those renderings (Renderings.PacketsAndErrors, SdoResponse.DecodesAndRenders).

// "[1, 2, 3]", "[]" when empty; bytes in decimal.
std::string debug_bytes(std::span<const std::uint8_t> bytes);

// A text between double quotes, escaped: \" \\ \n \r \t \0, other non-printable characters as
// \u{hex}; everything else (UTF-8 included) as it stands.
std::string debug_quoted(std::string_view text);

}  // namespace vor
