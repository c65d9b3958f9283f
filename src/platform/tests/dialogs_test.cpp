/*
 * Checks how dialog requests become zenity command lines, and how its output and exit status
 * become picked paths or a confirmation. FakeZenity is a real script that ZenityDialogService
 * starts, which shows the arguments as a program receives them; ScriptedProcessSpawner replays
 * prepared outcomes and serves to check run endings and spawn options. The *_and_wait() helpers
 * make a request a blocking call, so what was run can be looked at as soon as they return. The
 * last test covers ScriptedDialogService, which answers from a script.
 */
#include "platform/dialogs.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <variant>

#include "platform/scripted_process.h"
#include "test_support/temp_dir.h"

namespace ombrix::platform {
namespace {

// A stand-in for zenity: records its arguments, one per line, and answers
// with the output and exit status it is told to give.
class FakeZenity {
 public:
  // The output is put into the script between single quotes, so it must not contain one itself;
  // printf '%s' prints it with its line breaks unchanged.
  FakeZenity(std::string output, int exit_status) {
    program_ = temp_.path() / "zenity";
    std::ofstream script(program_);
    // A "--" line follows each argument, since an argument may hold a line break itself. The >
    // starts the file anew, so args() sees just the last run.
    script << "#!/bin/sh\n"
           << "for arg in \"$@\"; do printf '%s\\n--\\n' \"$arg\"; done > '" << (temp_.path() / "args").string()
           << "'\n"
           << "printf '%s' '" << output << "'\n"
           << "exit " << exit_status << "\n";
    // Closed before the program is run: this writes out the buffered text, and Linux can refuse to
    // execute a file that is still open for writing.
    script.close();
    ::chmod(program_.c_str(), 0700);
  }

  std::string program() const { return program_.string(); }

  // The arguments of the last run.
  std::vector<std::string> args() const {
    std::ifstream file(temp_.path() / "args");
    std::stringstream text;
    text << file.rdbuf();
    std::vector<std::string> args;
    const std::string all = text.str();
    std::size_t start = 0;
    // For "--multiple" at the start of the text, the mark is found at 10 and the next argument
    // starts at 14. "--separator=\n" keeps its own line break: counted from its start, the mark
    // matches at 13, not at 12.
    for (std::size_t end; (end = all.find("\n--\n", start)) != std::string::npos; start = end + 4) {
      args.push_back(all.substr(start, end - start));
    }
    return args;
  }

  bool ran() const { return std::filesystem::exists(temp_.path() / "args"); }

 private:
  test_support::TempDir temp_;
  std::filesystem::path program_;
};

// Makes a display seem present before each test, whatever the machine has. Display :9 need not
// exist, as no real zenity runs; with neither variable set, the service cancels without starting
// anything.
class ZenityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("DISPLAY", ":9", 1);
  }
};

TEST_F(ZenityTest, OpenDialogPassesEveryTextAsOneArgument) {
  FakeZenity zenity("/home/u/a b.docx\n", 0);
  ZenityDialogService dialogs(zenity.program());
  // Shell metacharacters stay plain text: there is no shell in between.
  auto picked = open_file_and_wait(
      dialogs, OpenFileDialog{"导入 $(touch /tmp/x) \"Word\"", {{"Word", {"docx", "doc"}}}, false, false});
  EXPECT_EQ(picked, PickedPaths{"/home/u/a b.docx"});
  EXPECT_EQ(zenity.args(), (std::vector<std::string>{"--file-selection", "--title=导入 $(touch /tmp/x) \"Word\"",
                                                     "--file-filter=Word | *.docx *.doc"}));
}

TEST_F(ZenityTest, MultipleSelectionFolderAndSave) {
  {
    FakeZenity zenity("/a/1.pdf\n/a/2.pdf\n", 0);
    ZenityDialogService dialogs(zenity.program());
    auto picked = open_file_and_wait(dialogs, OpenFileDialog{"选择", {}, true, false});
    EXPECT_EQ(picked, (PickedPaths{"/a/1.pdf", "/a/2.pdf"}));
    // The separator is set to a line break, so that paths holding a space or zenity's default
    // separator | can still be told apart.
    EXPECT_EQ(zenity.args(),
              (std::vector<std::string>{"--file-selection", "--title=选择", "--multiple", "--separator=\n"}));
  }
  {
    FakeZenity zenity("/models/m\n", 0);
    ZenityDialogService dialogs(zenity.program());
    auto picked = open_file_and_wait(dialogs, OpenFileDialog{"选择目录", {}, false, true});
    EXPECT_EQ(picked, PickedPaths{"/models/m"});
    EXPECT_EQ(zenity.args().back(), "--directory");
  }
  {
    FakeZenity zenity("/out/a.csv\n", 0);
    ZenityDialogService dialogs(zenity.program());
    auto saved = save_file_and_wait(dialogs, SaveFileDialog{"导出 CSV", {{"CSV", {"csv"}}}, "a.csv"});
    EXPECT_EQ(saved, std::filesystem::path("/out/a.csv"));
    EXPECT_EQ(zenity.args(), (std::vector<std::string>{"--file-selection", "--save", "--title=导出 CSV",
                                                       "--filename=a.csv", "--file-filter=CSV | *.csv"}));
  }
}

TEST_F(ZenityTest, ConfirmationFollowsTheExitStatus) {
  struct Case {
    int status;
    Confirmation expected;
  };
  for (const Case& test : {Case{0, Confirmation::yes}, Case{1, Confirmation::no}, Case{5, Confirmation::cancelled}}) {
    FakeZenity zenity("", test.status);
    ZenityDialogService dialogs(zenity.program());
    EXPECT_EQ(confirm_and_wait(dialogs, ConfirmDialog{"移除“报告.pdf”？", "<b>&</b>"}), test.expected);
    EXPECT_EQ(zenity.args(), (std::vector<std::string>{"--question", "--no-markup", "--title=移除“报告.pdf”？",
                                                       "--text=<b>&</b>"}));
  }
}

TEST_F(ZenityTest, CancelledWhenClosedUnstartableOrWithoutDisplay) {
  {
    FakeZenity zenity("", 1);
    ZenityDialogService dialogs(zenity.program());
    EXPECT_TRUE(open_file_and_wait(dialogs, OpenFileDialog{"t", {}, false, false}).empty());
    EXPECT_EQ(save_file_and_wait(dialogs, SaveFileDialog{"t", {}, ""}), std::nullopt);
  }
  {
    ZenityDialogService dialogs("/nonexistent/zenity");
    EXPECT_TRUE(open_file_and_wait(dialogs, OpenFileDialog{"t", {}, false, false}).empty());
    EXPECT_EQ(confirm_and_wait(dialogs, ConfirmDialog{"t", "m"}), Confirmation::cancelled);
  }
  ::unsetenv("DISPLAY");
  // This fake would answer with a path and status 0, a yes for the confirmation, so the cancels
  // below can come only from the missing display; ran() confirms that it was not started.
  FakeZenity zenity("/a\n", 0);
  ZenityDialogService dialogs(zenity.program());
  EXPECT_EQ(confirm_and_wait(dialogs, ConfirmDialog{"t", "m"}), Confirmation::cancelled);
  EXPECT_TRUE(open_file_and_wait(dialogs, OpenFileDialog{"t", {}, false, false}).empty());
  EXPECT_FALSE(zenity.ran());
}

// What a confirmation answers for each way zenity's run can end, and how
// zenity is started: no input, output captured, a group of its own, clean
// signals, nothing of ours closed.
TEST_F(ZenityTest, EachWayARunEndsAnswersAsItShould) {
  struct Case {
    std::string name;
    // Either a child and how it ended, or the failure to start one. The killed child has a signal
    // but no exit code, which must not be read as status 0, as that would be a yes.
    std::variant<ScriptedChild, SpawnError> run;
    Confirmation confirmed;
  };
  const Case cases[] = {
      {"yes", ScriptedChild{"", "", ExitStatus{0, 0}, {}}, Confirmation::yes},
      {"no", ScriptedChild{"", "", ExitStatus{1, 0}, {}}, Confirmation::no},
      {"closed", ScriptedChild{"", "", ExitStatus{5, 0}, {}}, Confirmation::cancelled},
      {"killed", ScriptedChild{"", "", ExitStatus{std::nullopt, SIGTERM}, {}}, Confirmation::cancelled},
      {"unstartable", SpawnError{SpawnError::Kind::Start, "start zenity: No such file", ENOENT},
       Confirmation::cancelled},
  };
  for (const auto& c : cases) {
    ScriptedProcessSpawner spawner;
    if (auto* child = std::get_if<ScriptedChild>(&c.run)) spawner.script(*child);
    else spawner.script_failure(std::get<SpawnError>(c.run));
    ZenityDialogService dialogs("zenity", spawner);
    EXPECT_EQ(confirm_and_wait(dialogs, ConfirmDialog{"删除", "确定?"}), c.confirmed) << c.name;
    ASSERT_EQ(spawner.spawned().size(), 1u);
    // Kept in a named copy because the reference below points into it and needs it to stay alive.
    const std::vector<SpawnOptions> spawned = spawner.spawned();
    const SpawnOptions& options = spawned[0];
    EXPECT_EQ(options.argv, (std::vector<std::string>{"zenity", "--question", "--no-markup", "--title=删除",
                                                      "--text=确定?"}));
    EXPECT_TRUE(options.search_path && options.own_process_group && options.reset_signals &&
                !options.close_other_fds && !options.parent_death_signal && !options.environment)
        << c.name;
    EXPECT_EQ(options.stdin_stream, ChildStream::null);
    EXPECT_EQ(options.stdout_stream, ChildStream::pipe);
    EXPECT_EQ(options.stderr_stream, ChildStream::inherit);
  }

  // Picked paths come from its output, and only from a run that succeeded.
  ScriptedProcessSpawner spawner;
  // relative.pdf is dropped, as only absolute paths are accepted. The second run prints a path
  // too, but its status of 1 makes it a cancel.
  spawner.script(ScriptedChild{"/a/1.pdf\nrelative.pdf\n/a/2.pdf\n", "", ExitStatus{0, 0}, {}});
  spawner.script(ScriptedChild{"/a/1.pdf\n", "", ExitStatus{1, 0}, {}});
  ZenityDialogService dialogs("zenity", spawner);
  EXPECT_EQ(open_file_and_wait(dialogs, OpenFileDialog{"选择", {}, true, false}), (PickedPaths{"/a/1.pdf", "/a/2.pdf"}));
  EXPECT_EQ(open_file_and_wait(dialogs, OpenFileDialog{"选择", {}, true, false}), PickedPaths{});
}

TEST(ScriptedDialogs, AnswerInOrderThenCancelAndRecordRequests) {
  // Answers are kept by kind: the second open has none left and cancels, though a confirmation is
  // still waiting, and the save has nothing scripted at all.
  ScriptedDialogService dialogs;
  dialogs.script_open({"/a"});
  dialogs.script_confirm(Confirmation::yes);
  EXPECT_EQ(open_file_and_wait(dialogs, OpenFileDialog{"one", {}, false, false}), PickedPaths{"/a"});
  EXPECT_TRUE(open_file_and_wait(dialogs, OpenFileDialog{"two", {}, false, false}).empty());
  EXPECT_EQ(confirm_and_wait(dialogs, ConfirmDialog{"c", "m"}), Confirmation::yes);
  EXPECT_EQ(save_file_and_wait(dialogs, SaveFileDialog{"s", {}, "x"}), std::nullopt);
  auto requests = dialogs.requests();
  ASSERT_EQ(requests.size(), 4u);
  // Requests of different kinds share one list in call order: 0 and 1 are the opens, 2 the
  // confirmation, 3 the save. std::get throws if the kind is not the expected one.
  EXPECT_EQ(std::get<OpenFileDialog>(requests[1]).title, "two");
  EXPECT_EQ(std::get<SaveFileDialog>(requests[3]).file_name, "x");
}

}  // namespace
}  // namespace ombrix::platform
