#include "kiosk/texts_windows.hpp"

#include "platform/commands_windows.hpp"

namespace ostrel::kiosk {

std::string regExePath(const std::string& systemRoot) { return win::system32Tool(systemRoot, "reg.exe"); }

std::vector<std::string> policySetArgs(const std::string& systemRoot, const KioskPolicy& policy) {
  return {regExePath(systemRoot), "add", std::string(policy.key), "/v", std::string(policy.name),
          "/t", "REG_DWORD", "/d", "1", "/f"};
}

std::vector<std::string> policyRemoveArgs(const std::string& systemRoot, const KioskPolicy& policy) {
  return {regExePath(systemRoot), "delete", std::string(policy.key), "/v", std::string(policy.name), "/f"};
}

std::vector<std::vector<std::string>> policyCommands(const std::string& systemRoot, bool enabled) {
  std::vector<std::vector<std::string>> out;
  out.reserve(kioskPolicies.size());
  for (const KioskPolicy& p : kioskPolicies) {
    out.push_back(enabled ? policySetArgs(systemRoot, p) : policyRemoveArgs(systemRoot, p));
  }
  return out;
}

bool sessionChangeResumes(std::uintptr_t change) {
  return change == kWtsSessionUnlock || change == kWtsSessionLogon;
}

}  // namespace ostrel::kiosk
