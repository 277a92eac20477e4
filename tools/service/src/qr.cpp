#include "qr.hpp"

#include <qrencode.h>

#include <climits>
#include <memory>

namespace ostrel::service {

namespace {

// Larger symbols need more pixels than a QR widget usually has.
constexpr int kMaxVersion = 10;

struct InputFree {
  void operator()(QRinput* p) const { QRinput_free(p); }
};
struct CodeFree {
  void operator()(QRcode* p) const { QRcode_free(p); }
};

}  // namespace

std::optional<QrSymbol> encodeQr(std::string_view text) {
  if (text.size() > static_cast<size_t>(INT_MAX)) return std::nullopt;
  // Version 0: the smallest version that holds the text.
  std::unique_ptr<QRinput, InputFree> input(QRinput_new2(0, QR_ECLEVEL_M));
  if (!input) return std::nullopt;
  // Byte mode keeps every text as it is (UTF-8 included). An empty text makes
  // an empty symbol, which the library builds from an input with no parts.
  if (!text.empty() && QRinput_append(input.get(), QR_MODE_8, static_cast<int>(text.size()),
                                      reinterpret_cast<const unsigned char*>(text.data())) != 0)
    return std::nullopt;
  std::unique_ptr<QRcode, CodeFree> code(QRcode_encodeInput(input.get()));
  if (!code || code->version > kMaxVersion) return std::nullopt;

  QrSymbol s;
  s.version = code->version;
  s.size = code->width;
  s.dark.assign(static_cast<size_t>(s.size), std::vector<bool>(static_cast<size_t>(s.size)));
  // One byte per module, row by row; the lowest bit is set for dark modules.
  for (int y = 0; y < s.size; ++y)
    for (int x = 0; x < s.size; ++x)
      s.dark[static_cast<size_t>(y)][static_cast<size_t>(x)] =
          (code->data[static_cast<size_t>(y) * static_cast<size_t>(s.size) + static_cast<size_t>(x)] & 1) != 0;
  return s;
}

std::string qrSvgPath(const QrSymbol& s) {
  std::string out;
  for (int y = 0; y < s.size; ++y)
    for (int x = 0; x < s.size;) {
      if (!s.dark[y][x]) {
        ++x;
        continue;
      }
      int run = 0;
      while (x + run < s.size && s.dark[y][x + run]) ++run;
      out += "M" + std::to_string(x + 4) + " " + std::to_string(y + 4) + "h" + std::to_string(run) + "v1h-" +
             std::to_string(run) + "z";
      x += run;
    }
  return out;
}

std::string qrViewBox(const QrSymbol& s) {
  int n = s.size + 8;
  return "0 0 " + std::to_string(n) + " " + std::to_string(n);
}

}  // namespace ostrel::service
