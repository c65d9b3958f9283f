#pragma once
// File dialogs and confirmations. A native dialog belongs to whoever asked:
// for a command from the command socket the dialog is forwarded to that
// client (see command_channel.h); with no caller to ask (an MCP tool), the
// desktop implementation runs zenity when a display is available; tests
// script the answers.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/process.h"

namespace ombrix::platform {

struct FileFilter {
  std::string name;
  // Without the dot: {"docx", "doc"}.
  std::vector<std::string> extensions;
};

struct OpenFileDialog {
  std::string title;
  std::vector<FileFilter> filters;
  bool multiple = false;
  // Pick a folder instead of files.
  bool directory = false;
};

struct SaveFileDialog {
  std::string title;
  std::vector<FileFilter> filters;
  // Proposed file name; may be empty.
  std::string file_name;
};

struct ConfirmDialog {
  std::string title;
  std::string message;
};

enum class Confirmation { yes, no, cancelled };

using PickedPaths = std::vector<std::filesystem::path>;

// Every method answers exactly once through `done`, on any thread and
// possibly before it returns. A dialog that the user closes, or that cannot
// be shown, answers as cancelled: no paths, no path, Confirmation::cancelled.
// Opened paths are absolute. A saved path is passed on as the user gave it,
// so a caller must refuse one that is not absolute.
class DialogService {
 public:
  virtual ~DialogService() = default;
  // At most one path unless `multiple`.
  virtual void open_file(OpenFileDialog dialog, std::function<void(PickedPaths)> done) = 0;
  virtual void save_file(SaveFileDialog dialog,
                         std::function<void(std::optional<std::filesystem::path>)> done) = 0;
  virtual void confirm(ConfirmDialog dialog, std::function<void(Confirmation)> done) = 0;
};

// True when DISPLAY or WAYLAND_DISPLAY names a display to show dialogs on.
bool display_available();

// Blocking forms for command bodies that wait for the user. They hold the
// calling thread until the answer comes, so call them from blocking-work
// threads, never from a thread that serves the command socket.
PickedPaths open_file_and_wait(DialogService& dialogs, OpenFileDialog dialog);
std::optional<std::filesystem::path> save_file_and_wait(DialogService& dialogs,
                                                        SaveFileDialog dialog);
Confirmation confirm_and_wait(DialogService& dialogs, ConfirmDialog dialog);

// Dialogs shown by the zenity program, found on PATH unless `program` names
// a path. Without DISPLAY or WAYLAND_DISPLAY in the environment, or when the
// program cannot be started, every dialog answers as cancelled. Each call
// blocks the calling thread while the dialog is open. `spawner` (the real
// one unless a test scripts it) must outlive the service.
class ZenityDialogService final : public DialogService {
 public:
  explicit ZenityDialogService(std::string program = "zenity",
                               ProcessSpawner& spawner = system_process_spawner())
      : program_(std::move(program)), spawner_(&spawner) {}

  void open_file(OpenFileDialog dialog, std::function<void(PickedPaths)> done) override;
  void save_file(SaveFileDialog dialog,
                 std::function<void(std::optional<std::filesystem::path>)> done) override;
  void confirm(ConfirmDialog dialog, std::function<void(Confirmation)> done) override;

 private:
  std::string program_;
  ProcessSpawner* spawner_;
};

// Answers from a script, in order per kind; an empty script answers
// cancelled. Records every request. Safe from several threads.
class ScriptedDialogService final : public DialogService {
 public:
  using Request = std::variant<OpenFileDialog, SaveFileDialog, ConfirmDialog>;

  void script_open(PickedPaths answer);
  void script_save(std::optional<std::filesystem::path> answer);
  void script_confirm(Confirmation answer);
  std::vector<Request> requests() const;

  void open_file(OpenFileDialog dialog, std::function<void(PickedPaths)> done) override;
  void save_file(SaveFileDialog dialog,
                 std::function<void(std::optional<std::filesystem::path>)> done) override;
  void confirm(ConfirmDialog dialog, std::function<void(Confirmation)> done) override;

 private:
  mutable std::mutex mutex_;
  std::vector<PickedPaths> open_answers_;
  std::vector<std::optional<std::filesystem::path>> save_answers_;
  std::vector<Confirmation> confirm_answers_;
  std::vector<Request> requests_;
};

}  // namespace ombrix::platform
