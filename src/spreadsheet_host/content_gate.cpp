/*
 * Keeps one shared-or-exclusive gate per workbook, made on first use and erased when its last
 * holder or waiter leaves. Taking a hold counts the caller as a user under the map's mutex, then
 * waits under the gate's own mutex. The hold's destructor frees the gate first and drops the count
 * second. The two mutexes are never held together, so a wait on one workbook does not block the
 * others.
 */
#include "spreadsheet_host/content_gate.h"

#include <utility>

namespace ombrix::spreadsheet_host {

struct ContentGates::Gate {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t readers = 0;
  std::size_t waiting_writers = 0;
  bool writing = false;
  std::size_t users = 0;  // holders and waiters; guarded by the map's mutex
};

ContentGates::ReadHold::ReadHold(ContentGates& owner, std::string key, std::shared_ptr<Gate> gate)
    : owner_(&owner), key_(std::move(key)), gate_(std::move(gate)) {}

ContentGates::ReadHold::~ReadHold() {
  // A moved-from hold has a null pointer, so only the last owner gives the gate back.
  if (!gate_) return;
  {
    std::lock_guard lock(gate_->mutex);
    if (--gate_->readers == 0) gate_->changed.notify_all();
  }
  owner_->left(key_, gate_);
}

ContentGates::WriteHold::WriteHold(ContentGates& owner, std::string key, std::shared_ptr<Gate> gate)
    : owner_(&owner), key_(std::move(key)), gate_(std::move(gate)) {}

ContentGates::WriteHold::~WriteHold() {
  if (!gate_) return;
  {
    std::lock_guard lock(gate_->mutex);
    gate_->writing = false;
    gate_->changed.notify_all();
  }
  owner_->left(key_, gate_);
}

std::shared_ptr<ContentGates::Gate> ContentGates::gate_of(std::string_view workbook_id) {
  std::lock_guard lock(map_mutex_);
  auto found = gates_.find(workbook_id);
  if (found == gates_.end()) found = gates_.emplace(std::string(workbook_id), std::make_shared<Gate>()).first;
  // Counted before the map's mutex is let go; otherwise a leaving holder could erase the gate, and
  // the next caller would make a second one for the same workbook.
  ++found->second->users;
  return found->second;
}

void ContentGates::left(const std::string& key, std::shared_ptr<Gate>& gate) {
  std::lock_guard lock(map_mutex_);
  if (--gate->users == 0) gates_.erase(key);
  gate.reset();
}

ContentGates::ReadHold ContentGates::hold_for_read(std::string_view workbook_id) {
  auto gate = gate_of(workbook_id);
  {
    std::unique_lock lock(gate->mutex);
    gate->changed.wait(lock, [&] { return !gate->writing && gate->waiting_writers == 0; });
    ++gate->readers;
  }
  return ReadHold(*this, std::string(workbook_id), std::move(gate));
}

ContentGates::WriteHold ContentGates::hold_for_write(std::string_view workbook_id) {
  auto gate = gate_of(workbook_id);
  {
    std::unique_lock lock(gate->mutex);
    ++gate->waiting_writers;
    gate->changed.wait(lock, [&] { return !gate->writing && gate->readers == 0; });
    --gate->waiting_writers;
    gate->writing = true;
  }
  return WriteHold(*this, std::string(workbook_id), std::move(gate));
}

}  // namespace ombrix::spreadsheet_host
