#include "server/device_registry.h"

#include <algorithm>
#include <utility>

#include "base/base64.h"
#include "protocol/auth.h"
#include "protocol/constants.h"

namespace velorine::server {

base::Bytes randomKeyBytes() { return base::secureRandomBytes(protocol::kKeyLength); }

std::string makeIdentifier(std::string_view prefix) {
  const auto random = randomKeyBytes();
  std::string text = base::base64Encode(base::ByteView(random).first(12));
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  std::erase(text, '=');
  return std::string(prefix) + text;
}

void deleteLegacyPairingItem(KeychainStore& store) { static_cast<void>(store.remove(kLegacyPairingKeyAccount)); }

DeviceRegistry::DeviceRegistry(std::shared_ptr<KeychainStore> store, Options options)
    : store_(std::move(store)),
      log_(std::move(options.log)),
      clock_(std::move(options.clock)),
      writer_(std::move(options.writer)) {
  if (!clock_) clock_ = [] { return base::Date::now(); };
  if (writer_) {
    // The registry outlives the load: its destructor waits for the writer.
    writer_->post([this] { load(); });
  } else {
    load();
  }
}

void DeviceRegistry::load() {
  std::vector<std::string> lines;
  // Read without the lock: the keyring may take its time, and until it answers every operation finds the
  // registry not loaded.
  auto saved = store_->read(kPairedDevicesAccount);
  {
    std::lock_guard guard(lock_);
    loaded_ = true;
    bool fresh = true;
    if (!saved) {
      // A read that failed says nothing about what is saved. Writing a fresh state now would destroy the
      // pairings that a later start could read again, so this run keeps its state in memory only.
      const auto& error = saved.error();
      if (error.kind == KeychainError::Kind::unavailable) {
        lines.push_back("No Secret Service is available (" + error.description +
                        "); paired phones are kept in memory for this run only.");
      } else {
        lines.push_back("The keychain could not be read (" + error.description +
                        "); paired phones are kept in memory for this run and the saved pairings are left as "
                        "they are.");
      }
      store_ = std::make_shared<MemoryKeychainStore>();
      persistent_ = false;
    } else if (const auto& bytes = saved.value()) {
      auto decoded = protocol::JsonDecoder{}.decode<State>(base::ByteView(*bytes));
      if (decoded) {
        state_ = std::move(decoded.value());
        fresh = false;
      } else {
        // The decoder's message is left out on purpose: it may quote parts of a text that holds keys.
        lines.push_back("The saved paired phones are not in a readable form; starting with none.");
      }
    }
    if (fresh) {
      state_ = freshState();
      if (auto line = saveLocked()) lines.push_back(std::move(*line));
    }
  }
  for (const auto& line : lines) log(line);
  // Made with a writer, the registry was seen empty until now.
  if (writer_) announce(std::nullopt);
}

DeviceRegistry::~DeviceRegistry() {
  const auto cancelRetry = [this] {
    std::lock_guard guard(lock_);
    retry_.cancel();
  };
  // The writes still queued run first, and one that fails arms a retry that holds the registry: it is
  // cancelled after them, on the writer.
  if (writer_ && !writer_->isCurrent()) {
    writer_->sync(cancelRetry);
  } else {
    cancelRetry();
  }
}

DeviceRegistry::State DeviceRegistry::freshState() {
  State state;
  replacePairingCode(state);
  return state;
}

void DeviceRegistry::replacePairingCode(State& state) {
  state.pairingID = makeIdentifier(kPairingIdentifierPrefix);
  state.pairingKey = randomKeyBytes();
}

std::optional<std::string> DeviceRegistry::saveLocked() {
  auto text = protocol::JsonEncoder{}.encode(state_);
  if (!text) {
    // Only a date that is not a finite number can fail encoding. Saving nothing keeps the last good state
    // in the keychain; empty bytes would read back as "nothing paired".
    return "The paired phones could not be encoded; the keychain keeps the previous state.";
  }
  const std::uint64_t generation = ++generation_;
  auto bytes = base::toBytes(*text);
  if (!writer_) {
    const auto error = store_->write(kPairedDevicesAccount, bytes);
    noteWriteLocked(generation, error);
    if (error) {
      return "The paired phones could not be saved in the keychain (" + error->description +
             "); the change holds for this run only.";
    }
    return std::nullopt;
  }
  // Queued while lock_ is held, so the writes reach the keychain in the order of the changes. The registry
  // outlives them: its destructor waits for the writer.
  writer_->post([this, generation, bytes = std::move(bytes)] {
    const auto error = store_->write(kPairedDevicesAccount, bytes);
    bool changed = false;
    {
      std::lock_guard guard(lock_);
      changed = noteWriteLocked(generation, error);
    }
    tellSettled();
    if (error) {
      log("The paired phones could not be saved in the keychain (" + error->description +
          "); they will be saved when the keychain answers again.");
    }
    if (changed) announce(std::nullopt);
  });
  return std::nullopt;
}

bool DeviceRegistry::noteWriteLocked(std::uint64_t generation, const std::optional<KeychainError>& error) {
  const bool hadProblem = saveProblem_.has_value();
  if (error) {
    saveProblem_ = error->description;
    if (writer_) scheduleRetryLocked();
    return !hadProblem;
  }
  savedGeneration_ = std::max(savedGeneration_, generation);
  settlePairingsLocked();
  if (savedGeneration_ == generation_) {
    saveProblem_.reset();
    retryDelay_ = kFirstRetryDelay;
    retry_.cancel();
  }
  return hadProblem && !saveProblem_;
}

void DeviceRegistry::settlePairingsLocked() {
  std::erase_if(waitingPairings_, [&](WaitingPairing& waiting) {
    const bool present = std::any_of(state_.devices.begin(), state_.devices.end(),
                                     [&](const Device& d) { return d.id == waiting.deviceID; });
    // Every write after the one that added the device holds it too, for as long as it is in the state.
    const bool saved = present && savedGeneration_ >= waiting.generation;
    if (present && !saved) return false;
    settled_.emplace_back(std::move(waiting.handler), saved);
    return true;
  });
}

void DeviceRegistry::tellSettled() {
  std::vector<std::pair<SavedHandler, bool>> settled;
  {
    std::lock_guard guard(lock_);
    settled.swap(settled_);
  }
  for (auto& [handler, saved] : settled) {
    if (handler) handler(saved);
  }
}

void DeviceRegistry::saveOwedNow() {
  if (!writer_) return;
  {
    std::lock_guard guard(lock_);
    if (savedGeneration_ == generation_ || !persistent_) return;
    retry_.cancel();
  }
  writer_->post([this] { retryOwedWrite(); });
}

void DeviceRegistry::scheduleRetryLocked() {
  if (retry_.pending()) return;
  retry_ = writer_->postAfter(retryDelay_, [this] { retryOwedWrite(); });
  retryDelay_ = std::min(retryDelay_ * 2, std::chrono::seconds(kLongestRetryDelay));
}

void DeviceRegistry::retryOwedWrite() {
  std::uint64_t generation = 0;
  base::Bytes bytes;
  {
    std::lock_guard guard(lock_);
    if (savedGeneration_ == generation_ || !persistent_) return;
    auto text = protocol::JsonEncoder{}.encode(state_);
    if (!text) return;
    generation = generation_;
    bytes = base::toBytes(*text);
  }
  const auto error = store_->write(kPairedDevicesAccount, bytes);
  bool changed = false;
  {
    std::lock_guard guard(lock_);
    changed = noteWriteLocked(generation, error);
  }
  tellSettled();
  if (changed) {
    log("The paired phones are saved in the keychain again.");
    announce(std::nullopt);
  }
}

void DeviceRegistry::announce(const std::optional<std::string>& logLine) const {
  if (logLine) log(*logLine);
  if (auto handler = onChange()) handler();
}

void DeviceRegistry::log(const std::string& line) const {
  if (log_) log_(line);
}

std::vector<protocol::Credential> DeviceRegistry::credentials() const {
  std::lock_guard guard(lock_);
  std::vector<protocol::Credential> list;
  if (!loaded_) return list;
  list.reserve(state_.devices.size() + 1);
  list.push_back({state_.pairingID, state_.pairingKey});
  for (const auto& device : state_.devices) list.push_back({device.id, device.key});
  return list;
}

std::optional<DeviceRegistry::Device> DeviceRegistry::device(const std::optional<std::string>& id) const {
  if (!id) return std::nullopt;
  std::lock_guard guard(lock_);
  const auto it = std::find_if(state_.devices.begin(), state_.devices.end(),
                               [&](const Device& d) { return d.id == *id; });
  if (it == state_.devices.end()) return std::nullopt;
  return *it;
}

std::optional<DeviceRegistry::Device> DeviceRegistry::pair(const std::string& name,
                                                           const std::optional<std::string>& pairingID,
                                                           const std::optional<base::Bytes>& proof,
                                                           base::ByteView challenge, SavedHandler saved) {
  if (!pairingID || !proof) return std::nullopt;
  std::optional<Device> added;
  protocol::ProofCheck check;
  std::optional<std::string> logLine;
  std::optional<std::string> refusal;
  {
    std::lock_guard guard(lock_);
    if (!loaded_ || *pairingID != state_.pairingID) return std::nullopt;
    const auto transcript = protocol::authenticationTranscript(challenge, /*hello=*/false, state_.pairingID);
    check = protocol::verifyProof(state_.pairingKey, transcript, *proof);
    if (check.valid && saveProblem_) {
      // A phone paired now would be forgotten at the next start, and the code it used would work again.
      refusal = *saveProblem_;
    } else if (check.valid) {
      added = Device{makeIdentifier(kDeviceIdentifierPrefix), name, randomKeyBytes(), clock_()};
      state_.devices.push_back(*added);
      // The code just used must never pair a second phone.
      replacePairingCode(state_);
      // Waiting before the save, which without a writer lands inside it.
      waitingPairings_.push_back({added->id, generation_ + 1, std::move(saved)});
      logLine = saveLocked();
    }
  }
  tellSettled();
  if (refusal) log("A phone's pairing was refused because the keychain cannot save it (" + *refusal + ").");
  if (check.error) logProofFault(*check.error);
  if (added) announce(logLine);
  return added;
}

std::optional<DeviceRegistry::Device> DeviceRegistry::authenticate(const std::optional<std::string>& deviceID,
                                                                   const std::optional<base::Bytes>& proof,
                                                                   base::ByteView challenge) const {
  if (!deviceID || !proof) return std::nullopt;
  std::optional<Device> found;
  protocol::ProofCheck check;
  {
    std::lock_guard guard(lock_);
    const auto it = std::find_if(state_.devices.begin(), state_.devices.end(),
                                 [&](const Device& d) { return d.id == *deviceID; });
    if (it == state_.devices.end()) return std::nullopt;
    const auto transcript = protocol::authenticationTranscript(challenge, /*hello=*/true, *deviceID);
    check = protocol::verifyProof(it->key, transcript, *proof);
    if (check.valid) found = *it;
  }
  if (check.error) logProofFault(*check.error);
  return found;
}

void DeviceRegistry::logProofFault(const protocol::CryptoError& error) const {
  log("A phone's proof could not be checked and was refused (" + error.text + ").");
}

void DeviceRegistry::remove(std::string_view id) {
  std::optional<std::string> logLine;
  {
    std::lock_guard guard(lock_);
    // Before the saved state is known a change would be saved over it.
    if (!loaded_) return;
    std::erase_if(state_.devices, [&](const Device& d) { return d.id == id; });
    settlePairingsLocked();
    logLine = saveLocked();
  }
  tellSettled();
  announce(logLine);
}

void DeviceRegistry::regeneratePairingCode() {
  std::optional<std::string> logLine;
  {
    std::lock_guard guard(lock_);
    // Before the saved state is known a change would be saved over it.
    if (!loaded_) return;
    replacePairingCode(state_);
    logLine = saveLocked();
  }
  tellSettled();
  announce(logLine);
}

void DeviceRegistry::removeAll() {
  std::optional<std::string> logLine;
  {
    std::lock_guard guard(lock_);
    // Before the saved state is known a change would be saved over it.
    if (!loaded_) return;
    state_ = freshState();
    settlePairingsLocked();
    logLine = saveLocked();
  }
  tellSettled();
  announce(logLine);
}

std::vector<DeviceRegistry::Device> DeviceRegistry::devices() const {
  std::lock_guard guard(lock_);
  return state_.devices;
}

DeviceRegistry::PairingCode DeviceRegistry::pairingCode() const {
  std::lock_guard guard(lock_);
  return {state_.pairingID, state_.pairingKey};
}

DeviceRegistry::ChangeHandler DeviceRegistry::onChange() const {
  std::lock_guard guard(handlerLock_);
  return onChange_;
}

void DeviceRegistry::setOnChange(ChangeHandler handler) {
  std::lock_guard guard(handlerLock_);
  onChange_ = std::move(handler);
}

std::optional<std::string> DeviceRegistry::saveProblem() const {
  std::lock_guard guard(lock_);
  return saveProblem_;
}

bool DeviceRegistry::isLoaded() const {
  std::lock_guard guard(lock_);
  return loaded_;
}

bool DeviceRegistry::isPersistent() const {
  std::lock_guard guard(lock_);
  return persistent_;
}

}  // namespace velorine::server
