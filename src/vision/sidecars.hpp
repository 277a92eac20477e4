#pragma once
// People counting: one detector process beside the player for each camera
// the service assigns. The vision task keeps the set of running detectors
// equal to the service's camera list, restarts detectors that exit, and
// publishes which cameras have one; the detector program itself is
// provisioned in the background (download, checksum, hourly update check).
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "base/child_process.hpp"
#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/service.hpp"
#include "config/config_store.hpp"
#include "device/actions.hpp"
#include "update/download.hpp"
#include "vision/vision_cameras.hpp"

namespace ostrel::vision {

// How a detector is started: a program, its arguments and its folder.
struct DetectorRuntime {
  std::string command;
  std::vector<std::string> args;
  std::string workDir;
  bool operator==(const DetectorRuntime&) const = default;
};

// Where the runtime is looked for.
struct RuntimePlaces {
  std::string nativeDetector;  // the downloaded detector, "" when there is none
  std::string visionScript;    // the configured script, "" when none
  std::string pythonPath;      // the configured interpreter, "" when none
  std::string exeDir;          // the folder of the player's executable
  // A program on the search path, "" when it is not there.
  std::function<std::string(const std::string&)> findProgram;
};

// The native detector when there is one; otherwise a Python script (the
// configured one, or detect_onnx.py or detect.py in "vision" beside the
// executable) run by the configured interpreter, the script folder's own
// environment, or python, python3 or py on the search path. None when no
// script or no interpreter is found.
std::optional<DetectorRuntime> visionRuntime(const RuntimePlaces& places);
// The interpreter of the Python environment in folder ("venv" inside it),
// or "" when there is none.
std::string bundledVenvPython(const std::string& folder);

// "detector-<id>.port" in the cache folder: where a detector writes the
// port of its picture server.
std::string sidecarPortFile(const std::string& cacheDir, const std::string& cameraId);
// The entries a detector finds appended to the player's environment, in order.
std::vector<std::string> sidecarEnvironment(const std::string& apiUrl, const std::string& token,
                                            const std::string& cameraId, const std::string& source,
                                            const std::string& portFile, bool demographics);
// A camera source fit for a message: a stream address loses its password.
std::string sourceForLog(const std::string& source);
// The detector's address on the download server: the build for this system.
std::string detectorDownloadUrl(const std::string& server);

// One camera's running detector.
class VisionSidecar {
public:
  VisionSidecar(Context ctx, std::string token, std::string source, std::string portFile);
  const std::string& token() const { return token_; }
  const std::string& source() const { return source_; }
  const std::string& portFile() const { return portFile_; }
  // Ends the restart task and kills the detector's process tree, waits up
  // to 8 s (on the context's clock) for the task to end, then deletes the
  // port file. Safe to call more than once.
  void stop();
  // Called by the restart task as it ends.
  void markDone();
  bool done() const;

private:
  Context ctx_;
  const std::string token_;
  const std::string source_;
  const std::string portFile_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

struct SidecarDeps {
  const ApiClient& client;
  ConfigStore& config;
  // The device token when it is set and not expired.
  std::function<std::optional<std::string>()> usableToken;
  // Forgets a token that the service refused.
  std::function<void(const std::string& reason)> invalidateToken;
  // The local camera list and the stop of stale detectors.
  DeviceActions& actions;
  // Where the cameras with a running detector are published.
  VisionCameras& published;
  const Clock& clock;
  // The maker's download server ("http://host:port"), where the native
  // detector is published.
  std::string downloadServer;
};

struct SidecarOptions {
  // The downloaded detector when it is usable, else "".
  std::function<std::string()> nativeDetector;
  // Where a download of the detector goes.
  std::string detectorDest;
  // The folder of the player's executable.
  std::string exeDir;
  std::function<std::string(const std::string&)> findProgram;
  // One printed line.
  std::function<void(const std::string&)> say;
  // Runs one detector process to its end (the real child process unless a
  // test replaces it).
  std::function<Result<void>(const Context&, const ChildCommand&)> runProcess;
  DownloadOptions download = defaultDownloadOptions();
  // The vision task's period; 30 s unless a test shortens it.
  Duration period = std::chrono::seconds(30);
};

// End-to-end tests cannot wait 30 s for each camera pass: a whole number of
// seconds (1 to 30) here shortens the vision task's period.
inline constexpr const char* kVisionPeriodSetting = "OSTREL_TEST_VISION_PERIOD_SECONDS";

// The machine's own: its data folder, executable folder and search path.
SidecarOptions systemSidecarOptions();

// The most detectors that run at once; further cameras in the list are left
// out with one line.
inline constexpr size_t kMaxVisionCameras = 16;

class VisionSidecars {
public:
  VisionSidecars(SidecarDeps deps, SidecarOptions options);
  // Stops provisioning and every detector still running.
  ~VisionSidecars();
  VisionSidecars(const VisionSidecars&) = delete;
  VisionSidecars& operator=(const VisionSidecars&) = delete;

  // The vision task, as a service: a pass at start and one every period.
  std::unique_ptr<Service> service();
  void visionLoop(const Context& ctx);

  // The runtime as the machine offers it now.
  std::optional<DetectorRuntime> runtime() const;

  // One pass over the service's camera list: start, keep, restart and stop
  // detectors so that one runs per wanted camera, then publish the set.
  // Called by the vision task alone, which owns the running set.
  void reconcileVisionSidecars(const Context& ctx, const DetectorRuntime& runtime);
  // Starts one detector's restart task, bound to a child of ctx.
  std::shared_ptr<VisionSidecar> startVisionSidecar(const Context& ctx, const DetectorRuntime& runtime,
                                                    bool demographics, const std::string& cameraId,
                                                    const std::string& source, const std::string& token);
  // Stops and forgets every running detector.
  void stopAll();

  // Starts provisioning of the native detector unless it runs already;
  // returns at once.
  void kickDetectorProvision();
  // True while provisioning runs.
  bool provisioning() const;
  // Provisioning itself: up to three downloads, on the calling thread.
  void ensureDetector();

private:
  void tick(const Context& ctx);
  void restartTask(const Context& ctx, const ChildCommand& child, const std::string& cameraId,
                   const std::string& source);
  void say(const std::string& line) const;

  SidecarDeps d_;
  SidecarOptions o_;
  // Provisioning's waits and downloads end with the component.
  const Context life_;
  // The running set and the period count: the vision task's alone.
  std::map<std::string, std::shared_ptr<VisionSidecar>> running_;
  long periods_ = 0;
  // What the last pass said about the list: the length it was cut from, and
  // each skipped camera's reason.
  size_t cappedFrom_ = 0;
  std::map<std::string, std::string, std::less<>> skipped_;
  bool announced_ = false;

  mutable std::mutex detectorProvMu_;
  bool detectorProvActive_ = false;  // under detectorProvMu_

  // Last, so that they are joined first: the restart tasks and the
  // provisioning task use everything above.
  TaskGroup restartTasks_;
  TaskGroup provisionTasks_;
};

}  // namespace ostrel::vision
