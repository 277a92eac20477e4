#pragma once
// A small QR code encoder (byte mode, error correction level M, versions 1 to
// 10), enough for the URLs and short texts of signage content. Layouts carry a
// QR symbol as SVG path data of its dark modules; this computes that path.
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

// Exposed for tests: the 15-bit format word of level M and a mask.
int qrFormatBits(int mask);
// Exposed for tests: Reed-Solomon remainder of data for the given degree.
std::vector<unsigned char> qrReedSolomon(const std::vector<unsigned char>& data, int degree);

}  // namespace ostrel::service
