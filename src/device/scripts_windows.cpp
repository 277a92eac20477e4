#include "device/scripts_windows.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "platform/commands_windows.hpp"

namespace ostrel::win {

namespace {

// Core Audio through COM interop. The interfaces list their methods in the
// order of the Windows vtables up to the one called, since a slot is found
// by its position; every call returns its HRESULT, and a failure throws, so
// PowerShell ends with an error status.
constexpr const char* kAudioType =
    "Add-Type -TypeDefinition @\"\n"
    "using System;\n"
    "using System.Runtime.InteropServices;\n"
    "\n"
    "[ComImport, Guid(\"A95664D2-9614-4F35-A746-DE8DB63617E6\"), "
    "InterfaceType(ComInterfaceType.InterfaceIsIUnknown)]\n"
    "interface IMMDeviceEnumerator {\n"
    "  [PreserveSig] int EnumAudioEndpoints(int dataFlow, int stateMask, out IntPtr devices);\n"
    "  [PreserveSig] int GetDefaultAudioEndpoint(int dataFlow, int role, out IMMDevice endpoint);\n"
    "}\n"
    "\n"
    "[ComImport, Guid(\"D666063F-1587-4E43-81F1-B948E807363F\"), "
    "InterfaceType(ComInterfaceType.InterfaceIsIUnknown)]\n"
    "interface IMMDevice {\n"
    "  [PreserveSig] int Activate(ref Guid iid, int clsCtx, IntPtr activationParams, "
    "[MarshalAs(UnmanagedType.IUnknown)] out object instance);\n"
    "}\n"
    "\n"
    "[ComImport, Guid(\"5CDF2C82-841E-4546-9722-0CF74078229A\"), "
    "InterfaceType(ComInterfaceType.InterfaceIsIUnknown)]\n"
    "interface IAudioEndpointVolume {\n"
    "  [PreserveSig] int RegisterControlChangeNotify(IntPtr notify);\n"
    "  [PreserveSig] int UnregisterControlChangeNotify(IntPtr notify);\n"
    "  [PreserveSig] int GetChannelCount(out uint count);\n"
    "  [PreserveSig] int SetMasterVolumeLevel(float levelDB, ref Guid eventContext);\n"
    "  [PreserveSig] int SetMasterVolumeLevelScalar(float level, ref Guid eventContext);\n"
    "}\n"
    "\n"
    "[ComImport, Guid(\"BCDE0395-E52F-467C-8E3D-C4579291692E\")]\n"
    "class MMDeviceEnumerator {}\n"
    "\n"
    "public static class OstrelAudio {\n"
    "  public static void SetMasterScalar(float level) {\n"
    "    IMMDeviceEnumerator enumerator = (IMMDeviceEnumerator)new MMDeviceEnumerator();\n"
    "    IMMDevice device;\n"
    "    Marshal.ThrowExceptionForHR(enumerator.GetDefaultAudioEndpoint(0, 1, out device));\n"
    "    Guid iid = typeof(IAudioEndpointVolume).GUID;\n"
    "    object instance;\n"
    "    Marshal.ThrowExceptionForHR(device.Activate(ref iid, 23, IntPtr.Zero, out instance));\n"
    "    IAudioEndpointVolume volume = (IAudioEndpointVolume)instance;\n"
    "    Guid context = Guid.Empty;\n"
    "    Marshal.ThrowExceptionForHR(volume.SetMasterVolumeLevelScalar(level, ref context));\n"
    "  }\n"
    "}\n"
    "\"@";

// HWND_BROADCAST, WM_SYSCOMMAND, SC_MONITORPOWER: every top-level window
// hears it, so the display driver acts whichever window has the focus.
constexpr const char* kDisplayType =
    "Add-Type -TypeDefinition @\"\n"
    "using System;\n"
    "using System.Runtime.InteropServices;\n"
    "\n"
    "public static class OstrelDisplay {\n"
    "  [DllImport(\"user32.dll\")]\n"
    "  static extern IntPtr SendMessage(IntPtr hWnd, uint msg, IntPtr wParam, IntPtr lParam);\n"
    "\n"
    "  public static void Set(int state) {\n"
    "    SendMessage(new IntPtr(0xFFFF), 0x0112, new IntPtr(0xF170), new IntPtr(state));\n"
    "  }\n"
    "}\n"
    "\"@";

}  // namespace

std::vector<std::string> rebootArgs() { return {"shutdown", "/r", "/t", "5"}; }

std::string volumeScript(int level) {
  double scalar = std::clamp(level, 0, 100) / 100.0;
  return std::string(kAudioType) + fmt::format("\n[OstrelAudio]::SetMasterScalar({:.4f})\n", scalar);
}

std::vector<std::string> tzutilArgs(const std::string& windowsName) { return {"tzutil", "/s", windowsName}; }

const std::map<std::string, std::string, std::less<>>& ianaToWindowsTZ() {
  static const std::map<std::string, std::string, std::less<>> zones = {
      {"Australia/Sydney", "AUS Eastern Standard Time"},
      {"Australia/Melbourne", "AUS Eastern Standard Time"},
      {"Australia/Canberra", "AUS Eastern Standard Time"},
      {"Australia/Brisbane", "E. Australia Standard Time"},
      {"Australia/Adelaide", "Cen. Australia Standard Time"},
      {"Australia/Perth", "W. Australia Standard Time"},
      {"Australia/Darwin", "AUS Central Standard Time"},
      {"Australia/Hobart", "Tasmania Standard Time"},
      {"Pacific/Auckland", "New Zealand Standard Time"},
      {"UTC", "UTC"},
      {"Etc/UTC", "UTC"},
      {"America/New_York", "Eastern Standard Time"},
      {"America/Toronto", "Eastern Standard Time"},
      {"America/Chicago", "Central Standard Time"},
      {"America/Denver", "Mountain Standard Time"},
      {"America/Phoenix", "US Mountain Standard Time"},
      {"America/Los_Angeles", "Pacific Standard Time"},
      {"America/Anchorage", "Alaskan Standard Time"},
      {"America/Sao_Paulo", "E. South America Standard Time"},
      {"Europe/London", "GMT Standard Time"},
      {"Europe/Dublin", "GMT Standard Time"},
      {"Europe/Lisbon", "GMT Standard Time"},
      {"Europe/Paris", "Romance Standard Time"},
      {"Europe/Madrid", "Romance Standard Time"},
      {"Europe/Berlin", "W. Europe Standard Time"},
      {"Europe/Rome", "W. Europe Standard Time"},
      {"Europe/Amsterdam", "W. Europe Standard Time"},
      {"Europe/Moscow", "Russian Standard Time"},
      {"Asia/Dubai", "Arabian Standard Time"},
      {"Asia/Karachi", "Pakistan Standard Time"},
      {"Asia/Kolkata", "India Standard Time"},
      {"Asia/Singapore", "Singapore Standard Time"},
      {"Asia/Hong_Kong", "China Standard Time"},
      {"Asia/Shanghai", "China Standard Time"},
      {"Asia/Tokyo", "Tokyo Standard Time"},
      {"Asia/Seoul", "Korea Standard Time"},
      {"Asia/Jakarta", "SE Asia Standard Time"},
      {"Pacific/Honolulu", "Hawaiian Standard Time"},
  };
  return zones;
}

std::vector<std::string> w32tmArgs() { return {"w32tm", "/resync"}; }

std::string screenPowerScript(bool on) {
  return std::string(kDisplayType) + "\n[OstrelDisplay]::Set(" + (on ? "-1" : "2") + ")\n";
}

std::vector<std::string> screenshotFfmpegArgs(const std::string& ffmpeg, const std::string& path) {
  return {ffmpeg, "-y", "-loglevel", "error", "-f", "gdigrab", "-i", "desktop", "-frames:v", "1", "-q:v", "4",
          "-update", "1", path};
}

std::string screenshotPowerShellScript(const std::string& path) {
  const std::string statements[] = {
      "Add-Type -AssemblyName System.Windows.Forms",
      "Add-Type -AssemblyName System.Drawing",
      "$b = [System.Windows.Forms.SystemInformation]::VirtualScreen",
      "$bmp = New-Object System.Drawing.Bitmap -ArgumentList $b.Width, $b.Height",
      "$g = [System.Drawing.Graphics]::FromImage($bmp)",
      "$g.CopyFromScreen($b.Left, $b.Top, 0, 0, $bmp.Size)",
      "$enc = [System.Drawing.Imaging.ImageCodecInfo]::GetImageEncoders() | "
      "Where-Object { $_.MimeType -eq 'image/jpeg' } | Select-Object -First 1",
      "$p = New-Object System.Drawing.Imaging.EncoderParameters -ArgumentList 1",
      "$p.Param[0] = New-Object System.Drawing.Imaging.EncoderParameter -ArgumentList "
      "([System.Drawing.Imaging.Encoder]::Quality), ([long]80)",
      "$bmp.Save('" + psEscape(path) + "', $enc, $p)",
      "$g.Dispose()",
      "$bmp.Dispose()",
  };
  std::string out;
  for (const auto& s : statements) {
    if (!out.empty()) out += "; ";
    out += s;
  }
  return out;
}

std::string cameraQueryScript() {
  return "Get-CimInstance Win32_PnPEntity | Where-Object { $_.PNPClass -eq 'Camera' -and $_.Status -eq 'OK' } | "
         "Select-Object -ExpandProperty Name";
}

std::string staleFfmpegScript() {
  return "Get-CimInstance Win32_Process | Where-Object { $_.Name -eq 'ffmpeg.exe' -and $_.CommandLine -like "
         "'*dshow*' } | ForEach-Object { Stop-Process -Id $_.ProcessId -Force -ErrorAction SilentlyContinue }";
}

std::string staleDetectorScript() {
  return "Get-CimInstance Win32_Process | Where-Object { $_.ProcessId -ne $PID -and ($_.CommandLine -like "
         "'*detect.py*' -or $_.Name -eq 'ostrel-detector.exe') } | ForEach-Object { Stop-Process -Id "
         "$_.ProcessId -Force -ErrorAction SilentlyContinue }";
}

std::string resolutionScript() {
  return "$v = Get-CimInstance Win32_VideoController | Select-Object -First 1; Write-Output "
         "\"$($v.CurrentHorizontalResolution)x$($v.CurrentVerticalResolution)\"";
}

std::vector<std::string> taskkillArgs(long pid) { return {"taskkill", "/T", "/F", "/PID", std::to_string(pid)}; }

}  // namespace ostrel::win
