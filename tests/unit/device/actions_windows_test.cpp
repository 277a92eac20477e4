// The Windows device actions, pinned by the exact tools and scripts they run.
// The expected texts are written out here on purpose: a change to any of
// them must show up as a failing test.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "device/actions.hpp"
#include "device/metrics.hpp"
#include "device/scripts_windows.hpp"
#include "support/fake_runner.hpp"

using namespace ostrel;

namespace {

using Args = std::vector<std::string>;

Args powershell(const std::string& script) { return {"powershell", "-NoProfile", "-Command", script}; }

class WindowsActionsTest : public ::testing::Test {
protected:
  std::unique_ptr<DeviceActions> actions(std::string ffmpeg = {}) {
    return makeWindowsActions(runner, [this, ffmpeg] {
      ++ffmpegLookups;
      return ffmpeg;
    });
  }
  ostrel::testing::FakeRunner runner;
  int ffmpegLookups = 0;
};

// Everything of the volume script before its last line.
const std::string kAudioType = R"ps(Add-Type -TypeDefinition @"
using System;
using System.Runtime.InteropServices;

[ComImport, Guid("A95664D2-9614-4F35-A746-DE8DB63617E6"), InterfaceType(ComInterfaceType.InterfaceIsIUnknown)]
interface IMMDeviceEnumerator {
  [PreserveSig] int EnumAudioEndpoints(int dataFlow, int stateMask, out IntPtr devices);
  [PreserveSig] int GetDefaultAudioEndpoint(int dataFlow, int role, out IMMDevice endpoint);
}

[ComImport, Guid("D666063F-1587-4E43-81F1-B948E807363F"), InterfaceType(ComInterfaceType.InterfaceIsIUnknown)]
interface IMMDevice {
  [PreserveSig] int Activate(ref Guid iid, int clsCtx, IntPtr activationParams, [MarshalAs(UnmanagedType.IUnknown)] out object instance);
}

[ComImport, Guid("5CDF2C82-841E-4546-9722-0CF74078229A"), InterfaceType(ComInterfaceType.InterfaceIsIUnknown)]
interface IAudioEndpointVolume {
  [PreserveSig] int RegisterControlChangeNotify(IntPtr notify);
  [PreserveSig] int UnregisterControlChangeNotify(IntPtr notify);
  [PreserveSig] int GetChannelCount(out uint count);
  [PreserveSig] int SetMasterVolumeLevel(float levelDB, ref Guid eventContext);
  [PreserveSig] int SetMasterVolumeLevelScalar(float level, ref Guid eventContext);
}

[ComImport, Guid("BCDE0395-E52F-467C-8E3D-C4579291692E")]
class MMDeviceEnumerator {}

public static class OstrelAudio {
  public static void SetMasterScalar(float level) {
    IMMDeviceEnumerator enumerator = (IMMDeviceEnumerator)new MMDeviceEnumerator();
    IMMDevice device;
    Marshal.ThrowExceptionForHR(enumerator.GetDefaultAudioEndpoint(0, 1, out device));
    Guid iid = typeof(IAudioEndpointVolume).GUID;
    object instance;
    Marshal.ThrowExceptionForHR(device.Activate(ref iid, 23, IntPtr.Zero, out instance));
    IAudioEndpointVolume volume = (IAudioEndpointVolume)instance;
    Guid context = Guid.Empty;
    Marshal.ThrowExceptionForHR(volume.SetMasterVolumeLevelScalar(level, ref context));
  }
}
"@)ps";

const std::string kDisplayType = R"ps(Add-Type -TypeDefinition @"
using System;
using System.Runtime.InteropServices;

public static class OstrelDisplay {
  [DllImport("user32.dll")]
  static extern IntPtr SendMessage(IntPtr hWnd, uint msg, IntPtr wParam, IntPtr lParam);

  public static void Set(int state) {
    SendMessage(new IntPtr(0xFFFF), 0x0112, new IntPtr(0xF170), new IntPtr(state));
  }
}
"@)ps";

}  // namespace

TEST_F(WindowsActionsTest, RebootSyncTimeAndKillTreeRunTheirTools) {
  auto a = actions();
  EXPECT_TRUE(a->reboot().has_value());
  EXPECT_TRUE(a->syncTime().has_value());
  a->killTree(4321);
  a->killTree(0);  // never started: nothing to stop
  EXPECT_EQ(runner.calls, (std::vector<Args>{{"shutdown", "/r", "/t", "5"},
                                             {"w32tm", "/resync"},
                                             {"taskkill", "/T", "/F", "/PID", "4321"}}));
}

TEST_F(WindowsActionsTest, ToolErrorsComeBackUnchangedExceptFromKillers) {
  auto a = actions();
  runner.failWith("exit status 1: Access is denied.");
  auto r = a->reboot();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "exit status 1: Access is denied.");
  runner.failWith("exit status 1: The service has not been started.");
  EXPECT_EQ(a->syncTime().error().message(), "exit status 1: The service has not been started.");
  runner.failWith("exit status 5: no such device");
  EXPECT_EQ(a->screenPower(false).error().message(), "exit status 5: no such device");
  runner.failWith("exit status 128: process not found");
  a->killTree(99);  // ignored: it may be gone already
  EXPECT_EQ(runner.calls.size(), 4u);
}

TEST_F(WindowsActionsTest, VolumeScriptSetsTheDefaultEndpointScalar) {
  auto a = actions();
  ASSERT_TRUE(a->setVolume(50).has_value());
  ASSERT_EQ(runner.calls.size(), 1u);
  EXPECT_EQ(runner.calls[0], powershell(kAudioType + "\n[OstrelAudio]::SetMasterScalar(0.5000)\n"));
}

TEST_F(WindowsActionsTest, VolumeIsClampedAndWrittenWithFourDecimals) {
  const std::map<int, std::string> cases = {
      {150, "1.0000"}, {-5, "0.0000"}, {50, "0.5000"}, {0, "0.0000"}, {100, "1.0000"}, {33, "0.3300"}, {7, "0.0700"}};
  auto a = actions();
  for (const auto& [level, scalar] : cases) {
    runner.calls.clear();
    ASSERT_TRUE(a->setVolume(level).has_value());
    ASSERT_EQ(runner.calls.size(), 1u);
    EXPECT_EQ(runner.calls[0], powershell(kAudioType + "\n[OstrelAudio]::SetMasterScalar(" + scalar + ")\n"))
        << "level " << level;
  }
  runner.failWith("exit status 1: Exception calling \"SetMasterScalar\"");
  EXPECT_EQ(a->setVolume(10).error().message(), "exit status 1: Exception calling \"SetMasterScalar\"");
}

TEST_F(WindowsActionsTest, TimezoneTranslatesIanaNamesAndPassesOthersThrough) {
  auto a = actions();
  EXPECT_TRUE(a->setTimezone("Europe/Berlin").has_value());
  EXPECT_TRUE(a->setTimezone("W. Europe Standard Time").has_value());
  EXPECT_TRUE(a->setTimezone("europe/berlin").has_value());  // the map is exact: case counts
  EXPECT_EQ(runner.calls, (std::vector<Args>{{"tzutil", "/s", "W. Europe Standard Time"},
                                             {"tzutil", "/s", "W. Europe Standard Time"},
                                             {"tzutil", "/s", "europe/berlin"}}));
}

TEST_F(WindowsActionsTest, RefusedTimezoneNamesBothNames) {
  auto a = actions();
  runner.failWith("exit status 87: ERROR: Invalid time zone identifier");
  auto r = a->setTimezone("Mars/Olympus");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "tzutil rejected \"Mars/Olympus\" (translated from \"Mars/Olympus\"): exit status 87: ERROR: Invalid "
            "time zone identifier");
  EXPECT_EQ(runner.calls, (std::vector<Args>{{"tzutil", "/s", "Mars/Olympus"}}));

  runner.failWith("exit status 5: Access is denied.");
  EXPECT_EQ(a->setTimezone("Asia/Tokyo").error().message(),
            "tzutil rejected \"Tokyo Standard Time\" (translated from \"Asia/Tokyo\"): exit status 5: Access is "
            "denied.");
}

TEST_F(WindowsActionsTest, EveryIanaZoneOfTheMap) {
  const std::vector<std::pair<std::string, std::string>> table = {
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
  ASSERT_EQ(table.size(), 38u);
  EXPECT_EQ(win::ianaToWindowsTZ().size(), 38u);
  auto a = actions();
  for (const auto& [iana, windows] : table) {
    runner.calls.clear();
    ASSERT_TRUE(a->setTimezone(iana).has_value());
    EXPECT_EQ(runner.calls, (std::vector<Args>{{"tzutil", "/s", windows}})) << iana;
  }
}

TEST_F(WindowsActionsTest, ScreenPowerBroadcastsMonitorPower) {
  auto a = actions();
  EXPECT_TRUE(a->screenPower(true).has_value());
  EXPECT_TRUE(a->screenPower(false).has_value());
  EXPECT_EQ(runner.calls, (std::vector<Args>{powershell(kDisplayType + "\n[OstrelDisplay]::Set(-1)\n"),
                                             powershell(kDisplayType + "\n[OstrelDisplay]::Set(2)\n")}));
}

TEST_F(WindowsActionsTest, ScreenshotWithFfmpegGrabsTheDesktop) {
  auto a = actions("C:\\ProgramData\\OstrelPlayer\\bin\\ffmpeg.exe");
  EXPECT_TRUE(a->screenshot("C:\\Temp\\shot.jpg").has_value());
  EXPECT_TRUE(a->screenshot("C:\\Temp\\shot2.jpg").has_value());
  EXPECT_EQ(ffmpegLookups, 2);  // asked afresh every time
  ASSERT_EQ(runner.calls.size(), 2u);
  EXPECT_EQ(runner.calls[0], (Args{"C:\\ProgramData\\OstrelPlayer\\bin\\ffmpeg.exe", "-y", "-loglevel", "error", "-f",
                                   "gdigrab", "-i", "desktop", "-frames:v", "1", "-q:v", "4", "-update", "1",
                                   "C:\\Temp\\shot.jpg"}));
  EXPECT_EQ(runner.calls[1].back(), "C:\\Temp\\shot2.jpg");

  runner.failWith("exit status 1: Could not find video device");
  EXPECT_EQ(a->screenshot("C:\\Temp\\x.jpg").error().message(), "exit status 1: Could not find video device");
}

TEST_F(WindowsActionsTest, ScreenshotWithoutFfmpegFallsBackToPowerShell) {
  auto a = actions();
  EXPECT_TRUE(a->screenshot("C:\\Users\\O'Neil\\shot.jpg").has_value());
  EXPECT_EQ(ffmpegLookups, 1);
  const std::string expected =
      "Add-Type -AssemblyName System.Windows.Forms; "
      "Add-Type -AssemblyName System.Drawing; "
      "$b = [System.Windows.Forms.SystemInformation]::VirtualScreen; "
      "$bmp = New-Object System.Drawing.Bitmap -ArgumentList $b.Width, $b.Height; "
      "$g = [System.Drawing.Graphics]::FromImage($bmp); "
      "$g.CopyFromScreen($b.Left, $b.Top, 0, 0, $bmp.Size); "
      "$enc = [System.Drawing.Imaging.ImageCodecInfo]::GetImageEncoders() | "
      "Where-Object { $_.MimeType -eq 'image/jpeg' } | Select-Object -First 1; "
      "$p = New-Object System.Drawing.Imaging.EncoderParameters -ArgumentList 1; "
      "$p.Param[0] = New-Object System.Drawing.Imaging.EncoderParameter -ArgumentList "
      "([System.Drawing.Imaging.Encoder]::Quality), ([long]80); "
      "$bmp.Save('C:\\Users\\O''Neil\\shot.jpg', $enc, $p); "
      "$g.Dispose(); "
      "$bmp.Dispose()";
  EXPECT_EQ(runner.calls, (std::vector<Args>{powershell(expected)}));

  runner.calls.clear();
  EXPECT_TRUE(a->screenshot("C:\\a''b\\'s.jpg").has_value());
  EXPECT_NE(runner.calls.at(0).at(3).find("$bmp.Save('C:\\a''''b\\''s.jpg', $enc, $p); "), std::string::npos);
}

TEST_F(WindowsActionsTest, CameraListOneNamePerNonEmptyLine) {
  const std::string query =
      "Get-CimInstance Win32_PnPEntity | Where-Object { $_.PNPClass -eq 'Camera' -and $_.Status -eq 'OK' } | "
      "Select-Object -ExpandProperty Name";
  auto a = actions();
  runner.reply("Integrated Webcam\r\n\r\n   \r\n  Logitech BRIO \r\nUSB Camera\n\n");
  auto cams = a->listCameras();
  EXPECT_EQ(runner.calls, (std::vector<Args>{powershell(query)}));
  ASSERT_EQ(cams.size(), 3u);
  EXPECT_EQ(cams[0].name, "Integrated Webcam");
  EXPECT_EQ(cams[1].name, "Logitech BRIO");
  EXPECT_EQ(cams[2].name, "USB Camera");
  for (const auto& c : cams) EXPECT_EQ(c.path, "");
  EXPECT_EQ(cameraJson(cams[0]).dump(), R"({"name":"Integrated Webcam"})");

  runner.reply("");
  EXPECT_TRUE(a->listCameras().empty());
  runner.reply("\r\n \r\n");
  EXPECT_TRUE(a->listCameras().empty());
  runner.failWith("exit status 1: Get-CimInstance : Access denied");
  EXPECT_TRUE(a->listCameras().empty());  // the error text is no camera
}

TEST_F(WindowsActionsTest, CameraDetectSourceIndex) {
  auto a = actions();
  runner.reply("Cam A\r\nCam B\r\nCam B\r\n");
  EXPECT_EQ(cameraDetectSource(*a, "Cam B").value(), "1");  // the first of two alike
  runner.reply("Cam A\r\nCam B\r\n");
  EXPECT_EQ(cameraDetectSource(*a, "Cam A").value(), "0");
  runner.reply("Cam A\r\nCam B\r\nCam C\r\n");
  EXPECT_EQ(cameraDetectSource(*a, "Cam C").value(), "2");
  runner.reply("Cam A\r\nCam B\r\n");
  EXPECT_EQ(cameraDetectSource(*a, "cam b").value(), "0");  // case counts; no match falls back to 0
  runner.reply("");
  auto none = cameraDetectSource(*a, "Front Door");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "no local camera \"Front Door\"");
  runner.failWith("exit status 1: boom");
  EXPECT_EQ(cameraDetectSource(*a, "X").error().message(), "no local camera \"X\"");
}

TEST_F(WindowsActionsTest, StaleProcessScriptsRunAndIgnoreFailure) {
  auto a = actions();
  runner.failWith("exit status 1: Get-CimInstance : Invalid class");
  a->killStaleFfmpeg();
  a->killStaleDetector();
  EXPECT_EQ(runner.calls,
            (std::vector<Args>{
                powershell("Get-CimInstance Win32_Process | Where-Object { $_.Name -eq 'ffmpeg.exe' -and "
                           "$_.CommandLine -like '*dshow*' } | ForEach-Object { Stop-Process -Id $_.ProcessId "
                           "-Force -ErrorAction SilentlyContinue }"),
                powershell("Get-CimInstance Win32_Process | Where-Object { $_.ProcessId -ne $PID -and "
                           "($_.CommandLine -like '*detect.py*' -or $_.Name -eq 'ostrel-detector.exe') } | "
                           "ForEach-Object { Stop-Process -Id $_.ProcessId -Force -ErrorAction "
                           "SilentlyContinue }"),
            }));
}

TEST(WindowsScripts, ResolutionQueryAndItsCleaning) {
  EXPECT_EQ(win::resolutionScript(),
            "$v = Get-CimInstance Win32_VideoController | Select-Object -First 1; Write-Output "
            "\"$($v.CurrentHorizontalResolution)x$($v.CurrentVerticalResolution)\"");
  EXPECT_EQ(cleanResolution("x"), "");
  EXPECT_EQ(cleanResolution("1920x"), "");
  EXPECT_EQ(cleanResolution("x1080"), "");
  EXPECT_EQ(cleanResolution(""), "");
  EXPECT_EQ(cleanResolution(" \r\n"), "");
  EXPECT_EQ(cleanResolution("  1920x1080\r\n"), "1920x1080");
}
