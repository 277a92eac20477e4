// config.json as the player reads it: decoded text must save and read back
// as the same record, and a file of any content loads or fails cleanly.
// fuzz-links: config
#include <fstream>
#include <string>

#include "config/config.hpp"
#include "fuzz_target.hpp"

OSTREL_FUZZ_TARGET(config_json) {
  using namespace ostrel;
  const std::string_view text = fuzz::text(data, size);
  auto cfg = decodeConfig(text);
  if (cfg) {
    const std::string saved = serializeConfig(*cfg);
    auto back = decodeConfig(saved);
    OSTREL_FUZZ_CHECK(back.has_value(), saved);
    OSTREL_FUZZ_CHECK(*back == *cfg, saved);
    OSTREL_FUZZ_CHECK(serializeConfig(*back) == saved, saved);
  }
  // The file as the player finds it on disk, with its defaults and repairs.
  const auto path = fuzz::scratchDir() / "config.json";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  auto loaded = loadConfig(path.string());
  if (loaded) {
    auto again = decodeConfig(serializeConfig(*loaded));
    OSTREL_FUZZ_CHECK(again.has_value() && *again == *loaded, serializeConfig(*loaded));
  }
}
