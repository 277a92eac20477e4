// Camera picture shrinking on one picture given by OSTREL_BENCH_JPEG (see
// jpeg_shrink_vs_imagemagick.py, which makes a 3840x2160 one and runs this
// beside ImageMagick): decode, one halving and a quality-80 encode; the
// halving alone; and the whole shrink as uploads use it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <stdexcept>

#include "base/files.hpp"
#include "vision/jpeg_shrink.hpp"

namespace {

using namespace ostrel;

const std::string& input() {
  static const std::string bytes = [] {
    const char* path = std::getenv("OSTREL_BENCH_JPEG");
    if (!path) throw std::runtime_error("set OSTREL_BENCH_JPEG to a JPEG file");
    auto r = readFile(path);
    if (!r) throw std::runtime_error(r.error().message());
    return *r;
  }();
  return bytes;
}

void DecodeHalveEncode(benchmark::State& state) {
  for (auto _ : state) {
    auto img = vision::decodeJpeg(input());
    auto out = vision::encodeJpeg(vision::halveImage(*img), 80);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(DecodeHalveEncode)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void HalveOnly(benchmark::State& state) {
  const vision::Image img = *vision::decodeJpeg(input());
  for (auto _ : state) {
    auto half = vision::halveImage(img);
    benchmark::DoNotOptimize(half.rgba.data());
  }
}
BENCHMARK(HalveOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void ShrinkJpegIfNeeded(benchmark::State& state) {
  for (auto _ : state) {
    auto out = vision::shrinkJpegIfNeeded(input());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(ShrinkJpegIfNeeded)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace
