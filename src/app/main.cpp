#include <string>
#include <vector>

#include "app/command_line.h"

int main(int argc, char** argv) {
  const std::vector<std::string> words(argv + 1, argv + argc);
  return ombrix::app::run_command_line(words, ombrix::platform::standard_cli_streams());
}
