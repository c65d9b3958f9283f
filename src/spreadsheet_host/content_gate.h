#pragma once
// Keeps the content a reader takes from an engine session and the version
// it names together. A writer holds a workbook's gate alone from the moment
// it sends a batch to the engine until the batch's version is recorded (or
// the batch taken back), so a reader sees either the version before the
// batch with the content before it, or both after it.
//
// Any thread may call any member. A reader must not wait for a write lease
// while it holds a gate, and a writer takes its gate only after its lease:
// the lease comes first for everyone. Waiting writers go before new readers,
// so a steady stream of reads cannot hold a write back.

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace ombrix::spreadsheet_host {

class ContentGates {
 private:
  struct Gate;

 public:
  // Holds a workbook's gate shared with other readers until destroyed.
  class ReadHold {
   public:
    ReadHold(ReadHold&&) noexcept = default;
    ReadHold& operator=(ReadHold&&) = delete;
    ~ReadHold();

   private:
    friend class ContentGates;
    ReadHold(ContentGates& owner, std::string key, std::shared_ptr<Gate> gate);
    ContentGates* owner_;
    std::string key_;
    std::shared_ptr<Gate> gate_;
  };

  // Holds a workbook's gate alone until destroyed.
  class WriteHold {
   public:
    WriteHold(WriteHold&&) noexcept = default;
    WriteHold& operator=(WriteHold&&) = delete;
    ~WriteHold();

   private:
    friend class ContentGates;
    WriteHold(ContentGates& owner, std::string key, std::shared_ptr<Gate> gate);
    ContentGates* owner_;
    std::string key_;
    std::shared_ptr<Gate> gate_;
  };

  ContentGates() = default;
  ContentGates(const ContentGates&) = delete;
  ContentGates& operator=(const ContentGates&) = delete;

  // Blocks while a writer holds or waits for the workbook's gate.
  ReadHold hold_for_read(std::string_view workbook_id);
  // Blocks while anyone holds the workbook's gate.
  WriteHold hold_for_write(std::string_view workbook_id);

 private:
  std::shared_ptr<Gate> gate_of(std::string_view workbook_id);
  void left(const std::string& key, std::shared_ptr<Gate>& gate);

  mutable std::mutex map_mutex_;
  std::map<std::string, std::shared_ptr<Gate>, std::less<>> gates_;
};

}  // namespace ombrix::spreadsheet_host
