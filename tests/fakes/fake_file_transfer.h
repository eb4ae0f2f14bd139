#pragma once

// FileTransfer engines that record what the server hands them, and a factory that keeps every engine it
// made together with the emit function it was given, so a test can play the engine's side.

#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "transfer/file_transfer.h"

namespace velorine::fakes {

class FakeFileTransfer final : public transfer::FileTransfer {
 public:
  std::filesystem::path directory;
  PrepareReceived prepareReceived;
  Emit emit;
  Hooks hooks;
  std::vector<protocol::TransferMessage> handled;
  std::vector<std::filesystem::path> sent;
  int closes = 0;

  void setHooks(Hooks newHooks) override { hooks = std::move(newHooks); }
  void handle(protocol::TransferMessage message) override {
    if (closes == 0) handled.push_back(std::move(message));
  }
  void send(std::filesystem::path file) override {
    if (closes == 0) sent.push_back(std::move(file));
  }
  void close() override { ++closes; }
  bool isClosed() const { return closes > 0; }
};

class FakeFileTransferFactory {
 public:
  std::vector<std::shared_ptr<FakeFileTransfer>> engines;

  transfer::FileTransferFactory factory() {
    return [this](std::filesystem::path directory, transfer::FileTransfer::PrepareReceived prepare,
                  transfer::FileTransfer::Emit emit) -> std::shared_ptr<transfer::FileTransfer> {
      auto engine = std::make_shared<FakeFileTransfer>();
      engine->directory = std::move(directory);
      engine->prepareReceived = std::move(prepare);
      engine->emit = std::move(emit);
      engines.push_back(engine);
      return engine;
    };
  }
};

}  // namespace velorine::fakes
