#pragma once
// QR symbols for signage content (byte mode, error correction level M,
// versions 1 to 10: enough for the URLs and short texts of a layout, and still
// legible from across a room). Layouts carry a QR symbol as SVG path data of
// its dark modules; this computes that path. The symbol itself comes from
// libqrencode.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::service {

struct QrSymbol {
  int version = 0;
  int size = 0;                    // modules per side
  std::vector<std::vector<bool>> dark;  // [row][column]
};

// None when the text is too long for version 10 at level M (213 bytes).
std::optional<QrSymbol> encodeQr(std::string_view text);
// Path data of the dark modules, offset by a quiet zone of 4 modules.
std::string qrSvgPath(const QrSymbol& s);
// "0 0 N N" with N the size plus both quiet zones.
std::string qrViewBox(const QrSymbol& s);

}  // namespace ostrel::service
