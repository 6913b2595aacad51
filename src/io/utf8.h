// UTF-8 validation with the decoder's description of the first error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv {

// nullopt for valid UTF-8; otherwise "invalid utf-8 sequence of {} bytes from
// index {}" (the length of the bad sequence, 1 to 3) or "incomplete utf-8
// byte sequence from index {}" (text ends inside a character), with the index
// of the first byte of the offending character.
std::optional<std::string> utf8_error_text(std::string_view bytes);

}  // namespace qv
