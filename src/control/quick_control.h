#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/executor.h"
#include "control/app_selection.h"
#include "protocol/quick_command.h"
#include "protocol/quick_reply.h"

namespace velorine::control {

// Carries out the quick commands that act on the desktop itself (media and brightness keys, lock, sleep,
// application and window activation, launching, listings, icons, screenshots). Display and workspace
// commands never reach it: the server hands those to the host model.
class QuickExecutor {
 public:
  using OnActivated = std::function<void(const WorkspaceAppSelection&)>;
  using Completion = std::function<void(protocol::QuickReply)>;

  virtual ~QuickExecutor() = default;

  // Starts `command` on the main thread and calls `done` there exactly once with the reply; never fails
  // (every failure is a reply with a message). `sharedDisplayID` is the display being shared, used by
  // screenshots only. `onActivated` is called on the main thread before `done`, once, after a successful
  // activate or launch, and never otherwise.
  virtual void execute(const protocol::QuickCommand& command, std::optional<std::uint32_t> sharedDisplayID,
                       OnActivated onActivated, Completion done) = 0;
};

// The desktop's running applications and their top-level windows, as the window manager shows them.
class DesktopApplications {
 public:
  enum class LaunchFailure { notFound, failed };
  using LaunchResult = std::variant<RunningApplication, LaunchFailure>;

  virtual ~DesktopApplications() = default;

  // ---- any thread: listings run away from the main thread ----
  // The running applications that have windows, in the window manager's order.
  virtual std::vector<RunningApplication> runningApplications() = 0;
  // The top-level windows of `app`, in the window manager's order.
  virtual std::vector<WindowHandle> windows(const RunningApplication& app) = 0;
  // The window's title; nothing when it has none or it cannot be read.
  virtual std::optional<std::string> title(WindowHandle window) = 0;

  // ---- main thread ----
  // Whether the application has ended since it was listed.
  virtual bool isTerminated(const RunningApplication& app) = 0;
  // Asks the window manager to bring the application forward; false when that could not even be asked.
  virtual bool bringToFront(const RunningApplication& app) = 0;
  // Un-minimizes and raises the window; false when it is gone.
  virtual bool raise(WindowHandle window) = 0;
  // The process of the application in front, if any.
  virtual std::optional<std::int32_t> frontmostProcess() = 0;
  // Starts the installed application with this identifier, with no arguments.
  virtual LaunchResult launch(const std::string& bundleID) = 0;
};

// One installed application as a scan of the application directories finds it, in the directories' order.
struct InstalledApplication {
  std::string bundleID;
  std::string name;
  // False for an entry that hides itself (and, being found first, hides the same identifier further on).
  bool shown = true;
};

// The scan's answer from what it found: the first entry of each identifier, the hidden ones left out, sorted
// by name as people read it (numbers by value, case and accents second; stable) and cut to `limit`.
std::vector<protocol::RemoteApp> installedApps(const std::vector<InstalledApplication>& found,
                                               const std::set<std::string>& running, std::size_t limit);

inline constexpr int kScreenshotLongSide = 4096;

// The size a screenshot of a display of `width` x `height` is taken at: its long side at most
// kScreenshotLongSide, never enlarged, each side rounded down.
std::pair<int, int> screenshotSize(double width, double height);

// The executor the server builds, over injected system operations so that the decision logic is testable.
class QuickControl final : public QuickExecutor, public std::enable_shared_from_this<QuickControl> {
 public:
  enum class ScreenshotFailure { failed, displayGone };
  // A JPEG of the shared display with the program's own windows left out, or why there is none.
  using ScreenshotResult = std::variant<base::Bytes, ScreenshotFailure>;

  struct Functions {
    std::function<bool()> isLocked;      // whether the session's screen is locked
    std::function<void()> lockScreen;    // locks the session
    // Asks the system to suspend; the completion learns, on any thread, whether the request was accepted.
    std::function<void(std::function<void(bool)>)> sleepSystem;
    std::function<bool()> isTrusted;     // whether input injection and window control are available
    // The installed applications; the set names those running. Callable from any thread.
    std::function<std::vector<protocol::RemoteApp>(const std::set<std::string>& runningBundleIDs)> scanApps;
    // The named applications with their icons. Callable from any thread.
    std::function<std::vector<protocol::RemoteApp>(const std::vector<std::string>& bundleIDs)> appIcons;
    // Presses and releases the key of a media or brightness action; false when the key could not be made.
    // Main thread.
    std::function<bool(protocol::QuickAction)> postMediaKey;
    // Captures the display into a JPEG at screenshotSize; `done` once, on any thread. Called on the main
    // thread; must not block it.
    std::function<void(std::uint32_t displayID, std::function<void(ScreenshotResult)> done)> captureDisplay;
  };

  // Where the executor runs (`main`), and where the listings, scans and icon lookups run (`work`, which
  // may block on the window system and the disk).
  struct Queues {
    std::shared_ptr<base::Executor> main;
    std::shared_ptr<base::Executor> work;
  };

  // An activation target of the last window listing: an application row has no window.
  struct Target {
    RunningApplication app;
    std::optional<WindowHandle> window;
  };

  // The rows of one window listing and what each row brings forward.
  struct Listing {
    std::vector<protocol::RemoteAppWindow> rows;
    std::map<std::string, Target> targets;
  };

  static constexpr auto kListingBudget = std::chrono::seconds(2);
  static constexpr std::size_t kWindowsPerApplication = 30;
  static constexpr std::size_t kListingRows = 200;
  static constexpr std::size_t kTitleCharacters = 200;
  static constexpr std::size_t kInstalledAppsLimit = 300;
  static constexpr std::size_t kIconsPerCommand = 24;
  static constexpr int kFrontChecks = 40;
  static constexpr auto kFrontCheckInterval = std::chrono::milliseconds(50);
  static constexpr std::size_t kScreenshotByteLimit = 10 * 1024 * 1024;

  static constexpr std::string_view kTargetGoneText = "Uygulama/pencere artık yok veya Mac kilitli. Listeyi yenile.";
  static constexpr std::string_view kNotTrustedText = "Mac'te Erişilebilirlik izni gerekli.";
  static constexpr std::string_view kNotFrontText = "Uygulama öne getirilemedi.";
  static constexpr std::string_view kWindowNotRaisedText = "Pencere öne getirilemedi; listeyi yenile.";
  static constexpr std::string_view kFrontUnconfirmedText = "Uygulamanın öne geldiği doğrulanamadı.";
  static constexpr std::string_view kLockedText = "Mac kilitli.";
  static constexpr std::string_view kNotInstalledText = "Bu uygulama Mac'te bulunamadı.";
  static constexpr std::string_view kLaunchFailedText = "Uygulama açılamadı.";
  static constexpr std::string_view kUnsupportedText = "Komut desteklenmiyor.";
  static constexpr std::string_view kMediaKeyFailedText = "Medya tuşu oluşturulamadı.";
  static constexpr std::string_view kNoSharedDisplayText = "Paylaşılan ekran yok veya Mac kilitli.";
  static constexpr std::string_view kCaptureFailedText =
      "Ekran görüntüsü alınamadı. Mac'te Ekran Kaydı iznini kontrol et.";
  static constexpr std::string_view kDisplayGoneText = "Ekran çıkarılmış.";
  static constexpr std::string_view kLockedDuringCaptureText = "Mac kilitlendi.";
  static constexpr std::string_view kScreenshotTooLargeText = "Ekran görüntüsü boyut sınırını aşıyor.";
  static constexpr std::string_view kUnnamedApplication = "Uygulama";
  static constexpr std::string_view kApplicationRowTitle = "Uygulamayı öne getir";
  static constexpr std::string_view kUntitledWindow = "Pencere";

  // Main thread. Shared, because the work it hands to other queues holds it weakly.
  static std::shared_ptr<QuickControl> create(Functions functions, std::shared_ptr<DesktopApplications> desktop,
                                              Queues queues);

  void execute(const protocol::QuickCommand& command, std::optional<std::uint32_t> sharedDisplayID,
               OnActivated onActivated, Completion done) override;

  // The rows and targets of the running applications' windows: at most kWindowsPerApplication windows per
  // application, no further application once kListingRows rows are there, nothing more once `now` reaches
  // the start plus kListingBudget. Any thread.
  static Listing makeListing(DesktopApplications& desktop, const std::function<base::Clock::time_point()>& now);

  // Row identifier → target, replaced as a whole by every applications listing that finishes unlocked.
  // Main thread only.
  std::map<std::string, Target> targets;

 private:
  struct Private {};

 public:
  QuickControl(Private, Functions functions, std::shared_ptr<DesktopApplications> desktop, Queues queues);

 private:
  void runAction(protocol::QuickAction action, Completion done);
  void activate(const std::string& id, OnActivated onActivated, Completion done);
  void awaitFront(Target target, int checksLeft, OnActivated onActivated, Completion done);
  void launch(const std::string& bundleID, OnActivated onActivated, Completion done);
  void screenshot(std::optional<std::uint32_t> sharedDisplayID, Completion done);
  // Runs `work` on the work queue and `finish` with its result on the main thread, unless this is gone.
  template <class Work, class Finish>
  void offMain(Work work, Finish finish);

  Functions functions_;
  std::shared_ptr<DesktopApplications> desktop_;
  Queues queues_;
};

}  // namespace velorine::control
