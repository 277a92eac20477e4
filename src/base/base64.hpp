#pragma once
// Standard Base64 with padding, on OpenSSL's block coder.
#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

std::string base64Encode(std::string_view data);
// The bytes of standard, padded Base64; none when the text is not that.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace ostrel
