// The host as a person runs it (velorine-host under Xvfb, sharing started through the accessibility
// interface, as tests/e2e/host_e2e_test does), with a paired phone on loopback, while a window of another
// process scrolls over the whole 1920x1080 screen at 60 Hz; beside ffmpeg streaming the same screen in the
// same run:
//   ffmpeg -f x11grab -framerate 60 -video_size 1920x1080 -i :N -c:v libx264 -preset ultrafast
//          -tune zerolatency -pix_fmt yuv420p -b:v 8M -f h264 tcp://127.0.0.1:P
// Rows: frames per second received, CPU of the host (of ffmpeg) and of Xvfb in % of one core, resident
// memory while streaming; the first frame's time after the phone's hello, and over short connects where it
// went (the welcome, the capture's start, the first picture taken, the frame read); with a still screen, CPU of the
// host and Xvfb while the phone stays connected, and how often their threads woke; resident memory before
// the first visit, and 10 s after each of several visits, each time also split into what it is made of.
//
// Everything is its own: a network namespace (needs CAP_SYS_ADMIN, as the end-to-end test), a session bus
// with an unlocked keyring, the accessibility bus, the X server and the folders. See bench/host_e2e.sh.
// Usage: host_e2e_bench [--host PATH] [--seconds N] [--visits N] [--rest N] [--still N] [--connects N]
//                       [--no-ffmpeg]

#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/secret/secret_service_store.h"
#include "protocol/auth.h"
#include "protocol/client_message.h"
#include "protocol/coding.h"
#include "protocol/constants.h"
#include "protocol/server_message.h"
#include "server/device_registry.h"
#include "support/child_process.h"
#include "support/mock_bus.h"
#include "support/phone_decoder.h"
#include "support/temp_dir.h"
#include "support/test_client.h"
#include "support/x11_test_window.h"
#include "support/xvfb.h"

namespace velorine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ChildProcess;
using testing::TestClient;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "host_e2e_bench: %s\n", why.c_str());
  std::exit(1);
}

bool waitFor(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// CPU seconds of a process so far (user + system), from /proc.
double cpuSeconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto end = text.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stoull(field);
    if (i == 15) system = std::stoull(field);
  }
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// What each thread of a process has run so far (/proc/PID/task/TID/schedstat): CPU time in nanoseconds and
// how many times it was put on a CPU, which for an idle program is how often it woke.
struct ThreadRuns {
  std::map<std::string, std::pair<double, long long>> threads;  // thread id → (seconds, runs)
  std::map<std::string, std::string> names;                      // thread id → its name

  static ThreadRuns of(pid_t pid) {
    ThreadRuns result;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
      std::ifstream stat(task.path() / "schedstat");
      unsigned long long runNs = 0, waitNs = 0, runs = 0;
      if (stat >> runNs >> waitNs >> runs) {
        result.threads[task.path().filename().string()] = {static_cast<double>(runNs) / 1e9, static_cast<long long>(runs)};
        std::ifstream comm(task.path() / "comm");
        std::getline(comm, result.names[task.path().filename().string()]);
      }
    }
    return result;
  }
  // What ran since `before`: threads that ended meanwhile are left out, threads that began count whole.
  std::pair<double, long long> since(const ThreadRuns& before) const {
    double seconds = 0;
    long long runs = 0;
    for (const auto& [tid, now] : threads) {
      const auto then = before.threads.find(tid);
      seconds += now.first - (then == before.threads.end() ? 0 : then->second.first);
      runs += now.second - (then == before.threads.end() ? 0 : then->second.second);
    }
    return {seconds, runs};
  }
  // The threads that woke most since `before`, as "name ×runs".
  std::string busiest(const ThreadRuns& before, std::size_t count) const {
    std::vector<std::pair<long long, std::string>> woke;
    for (const auto& [tid, now] : threads) {
      const auto then = before.threads.find(tid);
      const long long runs = now.second - (then == before.threads.end() ? 0 : then->second.second);
      if (runs > 0) woke.emplace_back(runs, names.at(tid));
    }
    std::sort(woke.rbegin(), woke.rend());
    std::string text;
    for (std::size_t i = 0; i < std::min(count, woke.size()); ++i) {
      text += (i ? ", " : "") + woke[i].second + " ×" + std::to_string(woke[i].first);
    }
    return text;
  }
};

double residentMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}

// The capture's picture memory shared with the X server: System V segments, or memory files it was passed.
bool sharedPicture(const std::string& path) { return path.rfind("/SYSV", 0) == 0 || path.rfind("/memfd:picture", 0) == 0; }

// What a process's resident memory is made of, from /proc/PID/smaps: the heap (glibc's main arena), other
// anonymous mappings (other malloc arenas, thread stacks, the codecs' own mappings), the capture's shared
// picture memory (also resident in the X server) and mapped files (code and data of libraries).
struct ResidentSplit {
  double heap = 0, anonymous = 0, shared = 0, files = 0;  // MiB
  int segments = 0;
  std::vector<std::pair<double, std::string>> biggestFiles;  // MiB, path

  static ResidentSplit of(pid_t pid) {
    ResidentSplit split;
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    std::map<std::string, double> byFile;
    std::string line, path;
    while (std::getline(smaps, line)) {
      if (line.empty()) continue;
      if (std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ')) {
        // "start-end perms offset dev inode   path"
        std::istringstream fields(line);
        std::string range, perms, offset, device, inode;
        fields >> range >> perms >> offset >> device >> inode;
        path.clear();  // an anonymous mapping names nothing
        std::getline(fields >> std::ws, path);
        if (sharedPicture(path)) ++split.segments;
        continue;
      }
      if (line.rfind("Rss:", 0) != 0) continue;
      const double mib = std::stod(line.substr(4)) / 1024;
      if (path == "[heap]") split.heap += mib;
      else if (sharedPicture(path)) split.shared += mib;
      else if (path.empty() || path[0] == '[') split.anonymous += mib;
      else {
        split.files += mib;
        byFile[path.substr(path.rfind('/') + 1)] += mib;
      }
    }
    for (const auto& [file, mib] : byFile) split.biggestFiles.emplace_back(mib, file);
    std::sort(split.biggestFiles.rbegin(), split.biggestFiles.rend());
    return split;
  }

  std::string text() const {
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, "heap %5.1f + other anonymous %5.1f + %d shared segments %5.1f + files %5.1f MiB (",
                  heap, anonymous, segments, shared, files);
    std::string result = buffer;
    for (std::size_t i = 0; i < std::min<std::size_t>(3, biggestFiles.size()); ++i) {
      std::snprintf(buffer, sizeof buffer, "%s%s %.1f", i ? ", " : "", biggestFiles[i].second.c_str(), biggestFiles[i].first);
      result += buffer;
    }
    return result + ")";
  }
};

// CPU of a few processes over an interval, in % of one core.
class CpuMeter {
 public:
  explicit CpuMeter(std::vector<pid_t> pids) : pids_(std::move(pids)), start_(Clock::now()) {
    for (pid_t pid : pids_) before_.push_back(cpuSeconds(pid));
  }
  std::vector<double> percent() const {
    const double wall = std::chrono::duration<double>(Clock::now() - start_).count();
    std::vector<double> result;
    for (std::size_t i = 0; i < pids_.size(); ++i) result.push_back(100 * (cpuSeconds(pids_[i]) - before_[i]) / wall);
    return result;
  }

 private:
  std::vector<pid_t> pids_;
  std::vector<double> before_;
  Clock::time_point start_;
};

// A window of another process over the whole screen, its four bands changing colour at 60 Hz: the whole
// screen changes every frame, as in full-screen scrolling.
class Scroller {
 public:
  explicit Scroller(const std::string& display) {
    window_ = testing::TestWindowProcess::open(display, 0, 0, 1920, 1080, 0x808080);
    if (!window_) fail("the scrolling window did not come up");
  }
  ~Scroller() { pause(); }
  void run() {
    if (thread_.joinable()) return;
    done_ = false;
    thread_ = std::thread([this] {
      static constexpr std::uint32_t kColours[] = {0xf0f0f0, 0x202020, 0x3070c0, 0xc07030, 0x60a060};
      auto next = Clock::now();
      for (int tick = 0; !done_; ++tick) {
        for (int band = 0; band < 4; ++band) window_->fill(kColours[(band + tick) % 5], 0, band * 270, 1920, 270);
        next += std::chrono::microseconds(16'667);
        std::this_thread::sleep_until(next);
      }
    });
  }
  void pause() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::unique_ptr<testing::TestWindowProcess> window_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

struct StoredPairingCode {
  std::string pairingID;
  base::Bytes pairingKey;
  static constexpr auto kFields = std::make_tuple(protocol::field("pairingID", &StoredPairingCode::pairingID),
                                                  protocol::field("pairingKey", &StoredPairingCode::pairingKey));
};

bool sendMessage(TestClient& client, const protocol::ClientMessage& message) {
  return client.sendFrame(protocol::FrameKind::control, base::asBytes(protocol::sharedEncoder().encode(message).value()));
}

// The paired phone's identity once it has paired.
struct Pairing {
  std::string identity;
  base::Bytes key;
  bool paired = false;
};

// Where the first frame's time went, in ms after the hello was sent (-1: not seen). The picture's time is the
// capture's own steady-clock stamp in the frame header, on the same clock as the phone's, so the wait before
// the first picture and the encoding and sending after it show apart.
struct FirstFrameTimes {
  double connectMs = -1;   // from the TCP connect to the challenge read (TLS handshake included), before the hello
  double welcomeMs = -1;   // the first welcome
  double statusMs = -1;    // the status that says the capture started
  double pictureMs = -1;   // the first frame's picture was taken
  double frameMs = -1;     // the first video frame was read

  // The events in the order they came, as "welcome 1.2, status 5.0, picture 16.1, frame 31.0".
  std::string text() const {
    std::vector<std::pair<double, std::string>> events;
    for (const auto& [ms, name] : {std::pair{welcomeMs, "welcome"}, std::pair{statusMs, "status"},
                                   std::pair{pictureMs, "picture"}, std::pair{frameMs, "frame"}}) {
      if (ms >= 0) events.emplace_back(ms, name);
    }
    std::sort(events.begin(), events.end());
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "connect %5.1f |", connectMs);
    std::string line = buffer;
    for (const auto& [ms, name] : events) {
      std::snprintf(buffer, sizeof buffer, " %s %5.1f", name.c_str(), ms);
      line += buffer;
    }
    return line;
  }
};

double millisecondsBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The capture's stamp of a video frame (seconds of the steady clock) as a time point of ours.
Clock::time_point pictureTime(const base::Bytes& payload) {
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = bits << 8 | payload.at(9 + i);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::bit_cast<double>(bits))));
}

// One visit of the phone: connects (pairing on the first), reads and acknowledges frames for `seconds` after
// the first one, and leaves. What it saw.
struct Visit {
  double firstFrameMs = -1;  // from the hello to the first video frame
  FirstFrameTimes first;
  double framesPerSecond = 0;
  std::vector<double> cpu;   // host, Xvfb
  double hostResidentMiB = 0;
  ResidentSplit hostSplit;
};

Visit visit(Pairing& pairing, std::chrono::seconds seconds, pid_t host, pid_t xvfb) {
  std::unique_ptr<TestClient> phone;
  std::string why;
  Clock::time_point connected;
  waitFor(10s, [&] {
    connected = Clock::now();
    phone = TestClient::connect("127.0.0.1", protocol::kDefaultPort, {.identity = pairing.identity, .key = pairing.key}, &why);
    return phone != nullptr;
  });
  if (!phone) fail("the phone could not connect: " + why);
  Visit result;
  base::Bytes challenge;
  std::optional<Clock::time_point> hello;
  std::optional<Clock::time_point> measureFrom;
  std::optional<CpuMeter> meter;
  int frames = 0;
  TestClient::Frame frame;
  const auto giveUp = Clock::now() + 30s;
  while (Clock::now() < giveUp) {
    if (phone->readFrame(frame, 5s) != TestClient::ReadStatus::frame) fail("the host stopped sending");
    const auto read = Clock::now();
    if (frame.kind == static_cast<std::uint8_t>(protocol::FrameKind::control)) {
      auto message = protocol::sharedDecoder().decode<protocol::ServerMessage>(base::ByteView(frame.payload));
      if (!message) fail("unreadable control message");
      if (hello && std::holds_alternative<protocol::server::Welcome>(message.value()) && result.first.welcomeMs < 0) {
        result.first.welcomeMs = millisecondsBetween(*hello, read);
      }
      if (const auto* status = std::get_if<protocol::server::Status>(&message.value());
          hello && status && status->sharing && result.first.statusMs < 0) {
        result.first.statusMs = millisecondsBetween(*hello, read);
      }
      if (const auto* asked = std::get_if<protocol::server::AuthenticationChallenge>(&message.value())) {
        challenge = asked->value;
        result.first.connectMs = millisecondsBetween(connected, read);
        if (pairing.paired) {
          const auto proof = protocol::hmacSha256(pairing.key, protocol::authenticationTranscript(challenge, true, pairing.identity));
          sendMessage(*phone, protocol::client::Hello{protocol::kProtocolVersion, "Bench Phone", pairing.identity, proof.value()});
          hello = Clock::now();
        } else {
          const auto proof = protocol::hmacSha256(pairing.key, protocol::authenticationTranscript(challenge, false, pairing.identity));
          sendMessage(*phone, protocol::client::Pair{"Bench Phone", pairing.identity, proof.value()});
        }
      } else if (const auto* paired = std::get_if<protocol::server::Paired>(&message.value())) {
        pairing = {paired->deviceID, paired->key, true};
        const auto proof = protocol::hmacSha256(paired->key, protocol::authenticationTranscript(challenge, true, paired->deviceID));
        sendMessage(*phone, protocol::client::Hello{protocol::kProtocolVersion, "Bench Phone", paired->deviceID, proof.value()});
        hello = Clock::now();
      } else if (const auto* error = std::get_if<protocol::server::Error>(&message.value())) {
        fail("the host refused the phone: " + error->message);
      }
      continue;
    }
    const auto video = testing::parseVideoFrame(frame.payload);
    sendMessage(*phone, protocol::client::FrameAck{video.seq});
    const auto now = Clock::now();
    if (result.firstFrameMs < 0 && hello) {
      result.firstFrameMs = millisecondsBetween(*hello, now);
      result.first.frameMs = result.firstFrameMs;
      result.first.pictureMs = millisecondsBetween(*hello, pictureTime(frame.payload));
      if (seconds.count() == 0) {
        phone->close();
        return result;
      }
      // The stream settles for a second before it is measured.
    } else if (!measureFrom && result.firstFrameMs >= 0 &&
               now - *hello > std::chrono::milliseconds(static_cast<int>(result.firstFrameMs)) + 1s) {
      measureFrom = now;
      meter.emplace(std::vector<pid_t>{host, xvfb});
    } else if (measureFrom) {
      ++frames;
      if (now - *measureFrom >= seconds) {
        result.framesPerSecond = frames / std::chrono::duration<double>(now - *measureFrom).count();
        result.cpu = meter->percent();
        result.hostResidentMiB = residentMiB(host);
        result.hostSplit = ResidentSplit::of(host);
        phone->close();
        return result;
      }
    }
  }
  fail("no stream within 30 s");
}

// ffmpeg's stream of the same screen into a socket of ours, read and dropped; frames counted from its
// progress report.
struct FfmpegRun {
  double framesPerSecond = 0;
  std::vector<double> cpu;  // ffmpeg, Xvfb
  double residentMiB = 0;
};

long progressFrames(const std::filesystem::path& progress) {
  std::ifstream in(progress);
  std::string line;
  long frames = -1;
  while (std::getline(in, line)) {
    if (line.rfind("frame=", 0) == 0) frames = std::stol(line.substr(6));
  }
  return frames;
}

FfmpegRun runFfmpeg(const std::string& display, pid_t xvfb, std::chrono::seconds seconds, const std::filesystem::path& scratch) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fail("no socket for ffmpeg");
  }
  std::thread reader([listener] {
    const int connection = accept(listener, nullptr, nullptr);
    std::vector<char> buffer(1 << 20);
    while (connection >= 0 && read(connection, buffer.data(), buffer.size()) > 0) {
    }
    if (connection >= 0) close(connection);
  });
  const auto progress = scratch / "ffmpeg-progress";
  const std::string target = "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  ChildProcess ffmpeg({"ffmpeg", "-nostdin", "-loglevel", "error", "-progress", progress.string(), "-stats_period", "0.25",
                       "-f", "x11grab", "-framerate", "60", "-video_size", "1920x1080", "-i", display, "-c:v", "libx264",
                       "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p", "-b:v", "8M", "-f", "h264", target});
  std::this_thread::sleep_for(2s);
  FfmpegRun run;
  const long framesBefore = progressFrames(progress);
  const auto start = Clock::now();
  CpuMeter meter({ffmpeg.pid(), xvfb});
  std::this_thread::sleep_for(seconds);
  run.cpu = meter.percent();
  run.residentMiB = residentMiB(ffmpeg.pid());
  std::this_thread::sleep_for(300ms);  // its next report
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  run.framesPerSecond = static_cast<double>(progressFrames(progress) - framesBefore) / wall;
  kill(ffmpeg.pid(), SIGINT);
  ffmpeg.wait(5s);
  reader.join();
  close(listener);
  return run;
}

}  // namespace
}  // namespace velorine

int main(int argc, char** argv) {
  using namespace velorine;
  std::string hostPath = VELORINE_HOST_PATH;
  int seconds = 10;
  int visits = 8;
  int rest = 10;
  int still = 0;  // the still screen's seconds; --seconds' when not given
  int connects = 12;
  bool withFfmpeg = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--host" && value) hostPath = argv[++i];
    else if (arg == "--seconds" && value) seconds = std::atoi(argv[++i]);
    else if (arg == "--visits" && value) visits = std::atoi(argv[++i]);
    else if (arg == "--rest" && value) rest = std::atoi(argv[++i]);
    else if (arg == "--still" && value) still = std::atoi(argv[++i]);
    else if (arg == "--connects" && value) connects = std::atoi(argv[++i]);
    else if (arg == "--no-ffmpeg") withFfmpeg = false;
    else fail("usage: host_e2e_bench [--host PATH] [--seconds N] [--visits N] [--rest N] [--still N] [--connects N] [--no-ffmpeg]");
  }
  if (still <= 0) still = seconds;

  if (unshare(CLONE_NEWNET) != 0) fail(std::string("no network namespace of its own (run as root): ") + strerror(errno));
  if (velorine::testing::runCommand({"ip", "link", "set", "lo", "up"}).exitCode != 0) fail("cannot bring up loopback");
  velorine::testing::TempDir scratch;
  const auto& root = scratch.path();
  for (const char* folder : {"home", "run", "config"}) std::filesystem::create_directory(root / folder);
  chmod((root / "run").c_str(), 0700);
  std::string why;
  auto bus = velorine::testing::PrivateBus::start(why);
  if (!bus) fail("no session bus: " + why);
  std::vector<std::string> environment = {
      "HOME=" + (root / "home").string(), "XDG_RUNTIME_DIR=" + (root / "run").string(),
      "XDG_CONFIG_HOME=" + (root / "config").string(), "DBUS_SESSION_BUS_ADDRESS=" + bus->address(),
      "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root / "no-system-bus").string()};
  const auto start = [&](std::vector<std::string> command, std::vector<std::string> more = {}) {
    auto env = environment;
    env.insert(env.end(), more.begin(), more.end());
    return std::make_unique<ChildProcess>(std::move(command), std::move(env));
  };
  std::ofstream(root / "password") << "velorine-bench";
  auto keyring = start({"sh", "-c", "exec gnome-keyring-daemon --foreground --unlock --components=secrets <\"$0\"",
                        (root / "password").string()});
  if (!waitFor(10s, [&] { return bus->control().hasOwner("org.freedesktop.secrets"); })) fail("no keyring");
  auto xvfb = velorine::testing::Xvfb::start(why);
  if (!xvfb) fail("no X server: " + why);
  environment.push_back("DISPLAY=" + xvfb->display());
  velorine::testing::runCommand({"xsetroot", "-solid", "#3060c0"}, environment);
  auto accessibility = start({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"});
  if (!waitFor(10s, [&] { return bus->control().hasOwner("org.a11y.Bus"); })) fail("no accessibility bus");

  std::printf("1920x1080 Xvfb %s; host %s; a window of another process changes the whole screen at 60 Hz\n",
              xvfb->display().c_str(), hostPath.c_str());
  if (withFfmpeg) {
    // Before the host exists, so that nothing of it is on the screen or the CPU.
    Scroller scroller(xvfb->display());
    scroller.run();
    const auto run = runFfmpeg(xvfb->display(), xvfb->pid(), std::chrono::seconds(seconds), root);
    std::printf("baseline ffmpeg x11grab → libx264 → TCP: %5.1f fps received, ffmpeg CPU %5.1f %%, Xvfb CPU %5.1f %%, RSS %5.1f MiB\n",
                run.framesPerSecond, run.cpu[0], run.cpu[1], run.residentMiB);
    std::fflush(stdout);
  }

  auto host = start({hostPath}, {"QT_QPA_PLATFORM=xcb", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1", "LANG=C.UTF-8",
                                 "LC_ALL=C.UTF-8", "LANGUAGE=en"});
  const auto press = velorine::testing::runCommand({"/usr/bin/python3", VELORINE_PRESS_BUTTON_SCRIPT, "Start", "20"}, environment, 30s);
  if (press.exitCode != 0) fail("the Start button was not pressed: " + press.output);
  setenv("DBUS_SESSION_BUS_ADDRESS", bus->address().c_str(), 1);
  Pairing pairing;
  {
    platform::SecretServiceStore keychain;
    waitFor(10s, [&] {
      const auto item = keychain.read(server::kPairedDevicesAccount);
      if (!item || !item.value()) return false;
      auto decoded = protocol::sharedDecoder().decode<StoredPairingCode>(base::ByteView(*item.value()));
      if (!decoded) return false;
      pairing = {decoded.value().pairingID, decoded.value().pairingKey, false};
      return true;
    });
  }
  if (pairing.identity.empty()) fail("no pairing code in the keyring item");

  Scroller scroller(xvfb->display());
  std::this_thread::sleep_for(2s);
  const double startResident = residentMiB(host->pid());
  std::printf("host RSS before the first visit: %5.1f MiB\n  %s\n", startResident, ResidentSplit::of(host->pid()).text().c_str());
  for (int v = 1; v <= visits; ++v) {
    scroller.run();
    const Visit seen = visit(pairing, std::chrono::seconds(v == 1 ? seconds : 3), host->pid(), xvfb->pid());
    scroller.pause();
    std::this_thread::sleep_for(std::chrono::seconds(rest));
    std::printf("visit %d: first frame %5.0f ms after hello, %5.1f fps received, host CPU %5.1f %%, Xvfb CPU %5.1f %%, "
                "RSS streaming %5.1f MiB, %d s after leaving %5.1f MiB\n",
                v, seen.firstFrameMs, seen.framesPerSecond, seen.cpu[0], seen.cpu[1], seen.hostResidentMiB, rest,
                residentMiB(host->pid()));
    std::printf("  first frame, ms after hello: %s\n", seen.first.text().c_str());
    std::printf("  RSS streaming: %s\n", seen.hostSplit.text().c_str());
    std::printf("  RSS after leaving: %s\n", ResidentSplit::of(host->pid()).text().c_str());
    std::fflush(stdout);
  }

  // Short connects while the screen changes: the first frame only, each phone leaving as soon as it has it.
  if (connects > 0) {
    std::vector<FirstFrameTimes> times;
    scroller.run();
    for (int c = 1; c <= connects; ++c) {
      std::this_thread::sleep_for(1s);
      times.push_back(visit(pairing, 0s, host->pid(), xvfb->pid()).first);
      std::printf("connect %2d, ms after hello: %s\n", c, times.back().text().c_str());
      std::fflush(stdout);
    }
    scroller.pause();
    const auto summary = [&](const char* name, double FirstFrameTimes::*field) {
      std::vector<double> values;
      for (const auto& t : times) {
        if (t.*field >= 0) values.push_back(t.*field);
      }
      if (values.empty()) return;
      std::sort(values.begin(), values.end());
      std::printf("  %-8s median %6.1f ms, min %6.1f, max %6.1f (%zu connects)\n", name, values[values.size() / 2],
                  values.front(), values.back(), values.size());
    };
    std::printf("first frame after hello, %d connects with the whole screen changing at 60 Hz:\n", connects);
    summary("connect", &FirstFrameTimes::connectMs);
    summary("welcome", &FirstFrameTimes::welcomeMs);
    summary("status", &FirstFrameTimes::statusMs);
    summary("picture", &FirstFrameTimes::pictureMs);
    summary("frame", &FirstFrameTimes::frameMs);
    std::fflush(stdout);
  }

  // A still screen with the phone connected: what the host and Xvfb spend on nothing.
  {
    std::unique_ptr<TestClient> phone;
    phone = TestClient::connect("127.0.0.1", protocol::kDefaultPort, {.identity = pairing.identity, .key = pairing.key}, &why);
    if (!phone) fail("the phone could not connect: " + why);
    std::atomic<bool> done{false};
    std::thread reader([&] {
      base::Bytes challenge;
      TestClient::Frame frame;
      while (!done) {
        if (phone->readFrame(frame, 200ms) != TestClient::ReadStatus::frame) continue;
        if (frame.kind == static_cast<std::uint8_t>(protocol::FrameKind::control)) {
          auto message = protocol::sharedDecoder().decode<protocol::ServerMessage>(base::ByteView(frame.payload));
          if (message) {
            if (const auto* asked = std::get_if<protocol::server::AuthenticationChallenge>(&message.value())) {
              const auto proof = protocol::hmacSha256(pairing.key, protocol::authenticationTranscript(asked->value, true, pairing.identity));
              sendMessage(*phone, protocol::client::Hello{protocol::kProtocolVersion, "Bench Phone", pairing.identity, proof.value()});
            }
          }
        } else {
          sendMessage(*phone, protocol::client::FrameAck{velorine::testing::parseVideoFrame(frame.payload).seq});
        }
      }
    });
    std::this_thread::sleep_for(3s);
    const auto hostBefore = ThreadRuns::of(host->pid());
    const auto xvfbBefore = ThreadRuns::of(xvfb->pid());
    std::this_thread::sleep_for(std::chrono::seconds(still));
    const auto hostAfter = ThreadRuns::of(host->pid());
    const auto [hostSeconds, hostRuns] = hostAfter.since(hostBefore);
    const auto [xvfbSeconds, xvfbRuns] = ThreadRuns::of(xvfb->pid()).since(xvfbBefore);
    done = true;
    reader.join();
    const double hostCpu = 100 * hostSeconds / still;
    const double xvfbCpu = 100 * xvfbSeconds / still;
    std::printf("still screen, phone connected, %d s: host CPU %6.3f %% + Xvfb CPU %6.3f %% = %6.3f %% of a core; "
                "wakeups per second: host %6.1f, Xvfb %6.1f\n",
                still, hostCpu, xvfbCpu, hostCpu + xvfbCpu, static_cast<double>(hostRuns) / still,
                static_cast<double>(xvfbRuns) / still);
    std::printf("  the host's threads that woke most: %s\n", hostAfter.busiest(hostBefore, 6).c_str());
    phone->close();
  }
  kill(host->pid(), SIGTERM);
  host->wait(15s);
  return 0;
}
