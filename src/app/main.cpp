#include <sys/stat.h>

#include <string>
#include <vector>

#include "app/command_line.h"

int main(int argc, char** argv) {
  // Everything the program creates holds the user's data (databases, logs,
  // workbooks, documents, models, exports): private to the user whatever
  // mask the session started with. SQLite and other libraries create their
  // files 0644 otherwise.
  ::umask(077);
  const std::vector<std::string> words(argv + 1, argv + argc);
  return ombrix::app::run_command_line(words, ombrix::platform::standard_cli_streams());
}
