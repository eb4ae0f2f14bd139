// Plays the phone's side of file transfers against one engine: each input line is a transfer message as
// JSON (undecodable lines are skipped, as the server skips them), and a line "+" lets 6 s of virtual time
// pass. The engine also sends a file of its own, with the id 00000000-0000-0000-0000-000000000001, so acks
// and completes reach the sender too. Beyond "no crash, no leak": after the engine is closed its folder
// holds nothing but per-file folders, each with one private file under a valid name, and every ack the
// engine sent stays within the offered size and never goes backwards.

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <system_error>

#include "base/manual_executor.h"
#include "protocol/coding.h"
#include "transfer/file_transfer_engine.h"

namespace {

namespace fs = std::filesystem;
using namespace velorine;

void check(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "transfer engine: %s\n", what);
    std::abort();
  }
}

struct Scratch {
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "velorine-fuzz-XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr, "no temporary directory");
    root = pattern;
    source = root / "outgoing.bin";
    std::ofstream out(source, std::ios::binary);
    for (int i = 0; i < 3 * 65'536 + 17; ++i) out.put(static_cast<char>(i * 31));
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  fs::path root;
  fs::path source;
};

void checkInbox(const fs::path& inbox) {
  std::error_code error;
  for (const auto& folder : fs::directory_iterator(inbox, error)) {
    check(folder.is_directory() && !folder.is_symlink(), "something other than a folder in the inbox");
    check(base::Uuid::parse(folder.path().filename().string()).has_value(), "a folder not named by a UUID");
    int files = 0;
    for (const auto& file : fs::directory_iterator(folder.path())) {
      ++files;
      check(file.is_regular_file() && !file.is_symlink(), "a received entry is not a plain file");
      check(transfer::isValidTransferName(file.path().filename().string()), "a received file has an invalid name");
      struct stat info {};
      check(::lstat(file.path().c_str(), &info) == 0 && (info.st_mode & 07777) == 0600, "a received file is not private");
    }
    check(files == 1, "a per-file folder does not hold exactly one file");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Scratch scratch;
  const fs::path inbox = scratch.root / "inbox";

  auto executor = std::make_shared<base::ManualExecutor>();
  std::uint8_t ids = 0;
  std::map<base::Uuid, std::pair<std::int64_t, std::int64_t>> offers;  // id -> size, last ack
  auto engine = transfer::FileTransferEngine::create(
      inbox, [](int) { return true; },
      [&](const protocol::TransferMessage& message) {
        if (const auto* ack = std::get_if<protocol::TransferAck>(&message)) {
          const auto it = offers.find(ack->id);
          check(it != offers.end(), "an ack for nothing offered");
          check(ack->offset >= it->second.second && ack->offset <= it->second.first, "an ack out of range");
          it->second.second = ack->offset;
        }
      },
      {executor, [&ids] {
         std::array<std::uint8_t, 16> bytes{};
         bytes[15] = ++ids;
         return base::Uuid(bytes);
       }});
  engine->send(scratch.source);
  executor->runUntilIdle();

  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    const auto end = input.find('\n');
    const auto line = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    if (line == "+") {
      executor->advance(std::chrono::seconds(6));
      continue;
    }
    auto message = protocol::sharedDecoder().decode<protocol::TransferMessage>(line);
    if (!message) continue;
    if (const auto* offer = std::get_if<protocol::TransferOffer>(&*message)) {
      // An offer refused while another is received keeps the first's bookkeeping.
      offers.try_emplace(offer->id, offer->size, 0);
    }
    engine->handle(std::move(*message));
    executor->runUntilIdle();
  }
  engine->close();
  executor->runUntilIdle();
  engine.reset();

  checkInbox(inbox);
  std::error_code ignored;
  fs::remove_all(inbox, ignored);
  return 0;
}
