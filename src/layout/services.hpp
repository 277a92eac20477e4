#pragma once
// Addresses of the outside services that layout pages use. They are settings
// so that a deployment (or a test) can point them elsewhere.
#include <chrono>
#include <string>

namespace ostrel {

struct LayoutServices {
  // Google Fonts: the stylesheet service and the font-file service.
  std::string fontsStylesheetBase = "https://fonts.googleapis.com";
  std::string fontsFileBase = "https://fonts.gstatic.com";
  // Open-Meteo: current weather and place-name lookup.
  std::string forecastBase = "https://api.open-meteo.com";
  std::string geocodingBase = "https://geocoding-api.open-meteo.com";
  // Limit for a whole feed or weather request.
  std::chrono::milliseconds fetchTimeout{6000};
};

// The process-wide settings (copied out under a lock).
LayoutServices layoutServices();
void setLayoutServices(LayoutServices s);

}  // namespace ostrel
