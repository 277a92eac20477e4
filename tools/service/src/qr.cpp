#include "qr.hpp"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace ostrel::service {

namespace {

constexpr int kEccPerBlock[11] = {0, 10, 16, 26, 18, 24, 16, 18, 22, 22, 26};
constexpr int kBlocks[11] = {0, 1, 1, 1, 2, 2, 4, 4, 4, 5, 5};

int rawDataModules(int ver) {
  int result = (16 * ver + 128) * ver + 64;
  if (ver >= 2) {
    int numAlign = ver / 7 + 2;
    result -= (25 * numAlign - 10) * numAlign - 55;
    if (ver >= 7) result -= 36;
  }
  return result;
}

int dataCodewords(int ver) { return rawDataModules(ver) / 8 - kEccPerBlock[ver] * kBlocks[ver]; }

unsigned char gfMul(unsigned char x, unsigned char y) {
  int z = 0;
  for (int i = 7; i >= 0; --i) {
    z = (z << 1) ^ ((z >> 7) * 0x11D);
    z ^= ((y >> i) & 1) * x;
  }
  return static_cast<unsigned char>(z);
}

std::vector<unsigned char> rsDivisor(int degree) {
  std::vector<unsigned char> result(static_cast<size_t>(degree), 0);
  result.back() = 1;
  unsigned char root = 1;
  for (int i = 0; i < degree; ++i) {
    for (size_t j = 0; j < result.size(); ++j) {
      result[j] = gfMul(result[j], root);
      if (j + 1 < result.size()) result[j] ^= result[j + 1];
    }
    root = gfMul(root, 0x02);
  }
  return result;
}

struct Grid {
  int size;
  std::vector<std::vector<bool>> dark, fixed;
  explicit Grid(int n) : size(n), dark(n, std::vector<bool>(n)), fixed(n, std::vector<bool>(n)) {}
  void set(int x, int y, bool d) {
    dark[y][x] = d;
    fixed[y][x] = true;
  }
};

void drawFinder(Grid& g, int cx, int cy) {
  for (int dy = -4; dy <= 4; ++dy)
    for (int dx = -4; dx <= 4; ++dx) {
      int x = cx + dx, y = cy + dy;
      if (x < 0 || y < 0 || x >= g.size || y >= g.size) continue;
      int dist = std::max(std::abs(dx), std::abs(dy));
      g.set(x, y, dist != 2 && dist != 4);
    }
}

void drawAlignment(Grid& g, int cx, int cy) {
  for (int dy = -2; dy <= 2; ++dy)
    for (int dx = -2; dx <= 2; ++dx) g.set(cx + dx, cy + dy, std::max(std::abs(dx), std::abs(dy)) != 1);
}

std::vector<int> alignmentPositions(int ver, int size) {
  if (ver == 1) return {};
  int numAlign = ver / 7 + 2;
  int step = (size - 13 + numAlign * 2 - 3) / (numAlign * 2 - 2) * 2;  // ceil to an even step
  std::vector<int> out{6};
  for (int i = numAlign - 2, pos = size - 7; i >= 0; --i, pos -= step) out.insert(out.begin() + 1, pos);
  return out;
}

void drawFormat(Grid& g, int mask) {
  int bits = qrFormatBits(mask);
  auto bit = [&](int i) { return ((bits >> i) & 1) != 0; };
  int n = g.size;
  for (int i = 0; i <= 5; ++i) g.set(8, i, bit(i));
  g.set(8, 7, bit(6));
  g.set(8, 8, bit(7));
  g.set(7, 8, bit(8));
  for (int i = 9; i < 15; ++i) g.set(14 - i, 8, bit(i));
  for (int i = 0; i < 8; ++i) g.set(n - 1 - i, 8, bit(i));
  for (int i = 8; i < 15; ++i) g.set(8, n - 15 + i, bit(i));
  g.set(8, n - 8, true);  // the dark module
}

void drawVersion(Grid& g, int ver) {
  if (ver < 7) return;
  int rem = ver;
  for (int i = 0; i < 12; ++i) rem = (rem << 1) ^ ((rem >> 11) * 0x1F25);
  long bits = static_cast<long>(ver) << 12 | rem;
  for (int i = 0; i < 18; ++i) {
    bool b = ((bits >> i) & 1) != 0;
    int a = g.size - 11 + i % 3, c = i / 3;
    g.set(a, c, b);
    g.set(c, a, b);
  }
}

bool maskBit(int mask, int x, int y) {
  switch (mask) {
    case 0: return (x + y) % 2 == 0;
    case 1: return y % 2 == 0;
    case 2: return x % 3 == 0;
    case 3: return (x + y) % 3 == 0;
    case 4: return (x / 3 + y / 2) % 2 == 0;
    case 5: return x * y % 2 + x * y % 3 == 0;
    case 6: return (x * y % 2 + x * y % 3) % 2 == 0;
    default: return ((x + y) % 2 + x * y % 3) % 2 == 0;
  }
}

// Penalty of runs, 2x2 blocks and dark/light balance; the mask with the lowest
// wins. (The finder-like pattern rule is left out: every mask is a valid
// symbol, this only picks a comfortable one.)
long penalty(const Grid& g) {
  long p = 0;
  int n = g.size;
  for (int pass = 0; pass < 2; ++pass)
    for (int a = 0; a < n; ++a) {
      int run = 1;
      for (int b = 1; b <= n; ++b) {
        bool same = b < n && (pass == 0 ? g.dark[a][b] == g.dark[a][b - 1] : g.dark[b][a] == g.dark[b - 1][a]);
        if (same) {
          ++run;
        } else {
          if (run >= 5) p += 3 + (run - 5);
          run = 1;
        }
      }
    }
  for (int y = 0; y + 1 < n; ++y)
    for (int x = 0; x + 1 < n; ++x) {
      bool c = g.dark[y][x];
      if (c == g.dark[y][x + 1] && c == g.dark[y + 1][x] && c == g.dark[y + 1][x + 1]) p += 3;
    }
  long darkCount = 0;
  for (const auto& row : g.dark) darkCount += std::count(row.begin(), row.end(), true);
  long total = static_cast<long>(n) * n;
  long k = (std::labs(darkCount * 20 - total * 10) + total - 1) / total - 1;
  p += std::max(0L, k) * 10;
  return p;
}

}  // namespace

int qrFormatBits(int mask) {
  int data = (0 << 3) | mask;  // level M is written as 00
  int rem = data;
  for (int i = 0; i < 10; ++i) rem = (rem << 1) ^ ((rem >> 9) * 0x537);
  return ((data << 10) | rem) ^ 0x5412;
}

std::vector<unsigned char> qrReedSolomon(const std::vector<unsigned char>& data, int degree) {
  auto divisor = rsDivisor(degree);
  std::vector<unsigned char> result(divisor.size(), 0);
  for (unsigned char b : data) {
    unsigned char factor = b ^ result.front();
    result.erase(result.begin());
    result.push_back(0);
    for (size_t i = 0; i < result.size(); ++i) result[i] ^= gfMul(divisor[i], factor);
  }
  return result;
}

std::optional<QrSymbol> encodeQr(std::string_view text) {
  int ver = 1;
  for (; ver <= 10; ++ver) {
    int countBits = ver <= 9 ? 8 : 16;
    if (4 + countBits + static_cast<long>(text.size()) * 8 <= dataCodewords(ver) * 8L) break;
  }
  if (ver > 10) return std::nullopt;

  // Data bits: byte mode, count, bytes, terminator, padding.
  std::vector<bool> bits;
  auto append = [&](unsigned value, int n) {
    for (int i = n - 1; i >= 0; --i) bits.push_back(((value >> i) & 1) != 0);
  };
  append(0x4, 4);
  append(static_cast<unsigned>(text.size()), ver <= 9 ? 8 : 16);
  for (unsigned char c : text) append(c, 8);
  size_t capacity = static_cast<size_t>(dataCodewords(ver)) * 8;
  append(0, static_cast<int>(std::min<size_t>(4, capacity - bits.size())));
  append(0, static_cast<int>((8 - bits.size() % 8) % 8));
  for (unsigned pad = 0xEC; bits.size() < capacity; pad ^= 0xEC ^ 0x11) append(pad, 8);
  std::vector<unsigned char> data(bits.size() / 8, 0);
  for (size_t i = 0; i < bits.size(); ++i)
    if (bits[i]) data[i >> 3] |= static_cast<unsigned char>(1 << (7 - (i & 7)));

  // Split into blocks, add error correction, interleave.
  int numBlocks = kBlocks[ver], ecc = kEccPerBlock[ver];
  int raw = rawDataModules(ver) / 8;
  int numShort = numBlocks - raw % numBlocks;
  int shortLen = raw / numBlocks;
  std::vector<std::vector<unsigned char>> blocks;
  size_t k = 0;
  for (int i = 0; i < numBlocks; ++i) {
    size_t len = static_cast<size_t>(shortLen - ecc + (i < numShort ? 0 : 1));
    std::vector<unsigned char> block(data.begin() + static_cast<long>(k), data.begin() + static_cast<long>(k + len));
    k += len;
    auto rem = qrReedSolomon(block, ecc);
    if (i < numShort) block.push_back(0);  // placeholder, skipped below
    block.insert(block.end(), rem.begin(), rem.end());
    blocks.push_back(std::move(block));
  }
  std::vector<unsigned char> codewords;
  for (size_t i = 0; i < blocks[0].size(); ++i)
    for (size_t j = 0; j < blocks.size(); ++j)
      if (i != static_cast<size_t>(shortLen - ecc) || static_cast<int>(j) >= numShort) codewords.push_back(blocks[j][i]);

  int size = ver * 4 + 17;
  Grid base(size);
  for (int i = 0; i < size; ++i) {
    base.set(6, i, i % 2 == 0);
    base.set(i, 6, i % 2 == 0);
  }
  drawFinder(base, 3, 3);
  drawFinder(base, size - 4, 3);
  drawFinder(base, 3, size - 4);
  auto align = alignmentPositions(ver, size);
  for (size_t i = 0; i < align.size(); ++i)
    for (size_t j = 0; j < align.size(); ++j) {
      bool corner = (i == 0 && j == 0) || (i == 0 && j == align.size() - 1) || (i == align.size() - 1 && j == 0);
      if (!corner) drawAlignment(base, align[i], align[j]);
    }
  drawFormat(base, 0);  // reserves the format areas; redrawn per mask
  drawVersion(base, ver);

  size_t bitIndex = 0;
  for (int right = size - 1; right >= 1; right -= 2) {
    if (right == 6) right = 5;
    for (int vert = 0; vert < size; ++vert)
      for (int j = 0; j < 2; ++j) {
        int x = right - j;
        bool upward = ((right + 1) & 2) == 0;
        int y = upward ? size - 1 - vert : vert;
        if (base.fixed[y][x] || bitIndex >= codewords.size() * 8) continue;
        base.dark[y][x] = ((codewords[bitIndex >> 3] >> (7 - (bitIndex & 7))) & 1) != 0;
        ++bitIndex;
      }
  }

  std::optional<Grid> best;
  long bestPenalty = LONG_MAX;
  for (int mask = 0; mask < 8; ++mask) {
    Grid g = base;
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x)
        if (!g.fixed[y][x] && maskBit(mask, x, y)) g.dark[y][x] = !g.dark[y][x];
    drawFormat(g, mask);
    long p = penalty(g);
    if (p < bestPenalty) {
      bestPenalty = p;
      best = std::move(g);
    }
  }
  return QrSymbol{ver, size, std::move(best->dark)};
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
