#pragma once
// The brand mark shown on the shell page's standby and pairing views: a PNG,
// 8-bit RGBA, black artwork on transparent (the page shows it inverted). The
// bytes of src/render/assets/zarnith_mark.png, embedded at build time.
#include <string_view>

namespace ostrel {

std::string_view zarnithMarkPng();

}  // namespace ostrel
