#include "app/command_line.h"

#include <filesystem>
#include <optional>
#include <ostream>
#include <string_view>

#include "app/command_dispatch.h"
#include "app/desktop_entry.h"
#include "app/runtime_owner.h"
#include "domain/storage_layout.h"
#include "logging/runtime_log.h"
#include "platform/data_folder.h"
#include "wire_records/command_inputs.h"

namespace ombrix::app {
namespace {

bool is_help(std::string_view word) { return word == "--help" || word == "-h"; }

// The paths are worked out from the environment alone, so asking for help
// never creates the folders it names.
void write_program_usage(std::ostream& out) {
  out << "usage: ombrix\n"
         "       ombrix invoke COMMAND [PAYLOAD] [--pick PATH]... [--save-as PATH] [--yes|--no]\n"
         "       ombrix events\n"
         "       ombrix --help | --version\n"
         "\n"
         "  ombrix          run Ombrix Quarve in the foreground (MCP server on "
      << kFixedBindAddress << ",\n"
      << "                  tunnel ingress on " << kFixedTunnelIngressAddress
      << "); Ctrl-C or\n"
         "                  `ombrix invoke desktop_request_exit` stops it\n"
         "  ombrix invoke   call a front-end command of the running application and\n"
         "                  print its result as JSON (`ombrix invoke --help` lists them)\n"
         "  ombrix events   print the running application's front-end events, one\n"
         "                  JSON line each\n"
         "\n";
  const auto data_root = platform::user_data_root();
  out << "data folder:  "
      << (data_root ? data_root->string() : "none: " + platform::no_data_root_reason()) << '\n'
      << "              ($XDG_DATA_HOME/" << platform::kBundleIdentifier << ", else ~/.local/share/"
      << platform::kBundleIdentifier << ")\n";
  if (data_root) {
    out << "runtime log:  " << (domain::runtime_log_folder(*data_root) / kRuntimeLogFileName).string() << '\n'
        << "              (older ones beside it: " << kRuntimeLogFileName << ".1 to " << kRuntimeLogFileName << '.'
        << kRuntimeLogKeptFiles << ")\n";
  }
}

void write_invoke_help(std::ostream& out) {
  out << platform::kInvokeUsage
      << "\n\n"
         "Calls COMMAND of the running Ombrix Quarve with PAYLOAD (a JSON object, default {})\n"
         "as its argument object and prints the result JSON (exit 0), or prints the rejection\n"
         "on standard error (exit 1); exit 2 when the application cannot be reached or the\n"
         "arguments are wrong. A dialog the command opens is answered from the options:\n"
         "  --pick PATH     a file for an open dialog (repeat for several)\n"
         "  --save-as PATH  the file for a save dialog\n"
         "  --yes, --no     the answer to a confirmation\n"
         "otherwise asked on the terminal, or cancelled when there is none.\n"
         "`ombrix invoke COMMAND --help` shows the input COMMAND takes.\n"
         "\n"
         "Commands this build serves:\n";
  for (std::string_view name : CommandDispatcher::served_commands()) out << "  " << name << '\n';
}

// The input shape of one served command, from the key table its reader uses.
int write_command_help(std::string_view command, const platform::CliStreams& io) {
  const CommandInputDeclaration* declared = find_declared_command_input(command);
  if (!CommandDispatcher::serves(command) || declared == nullptr) {
    io.err << "ombrix: unknown command " << command << " (`ombrix invoke --help` lists the commands)\n";
    return kCommandLineMisuse;
  }
  io.out << command_input_help(*declared);
  io.out.flush();
  return 0;
}

int refuse(std::string_view word, const platform::CliStreams& io) {
  io.err << "ombrix: unexpected argument " << word << "\n\n";
  write_program_usage(io.err);
  return kCommandLineMisuse;
}

int print_only(std::string_view form, const std::vector<std::string>& words, const platform::CliStreams& io) {
  if (words.size() > 1) return refuse(words[1], io);
  if (form == "--version") {
    io.out << "Ombrix Quarve " << kProductVersion << '\n';
  } else {
    write_program_usage(io.out);
  }
  io.out.flush();
  return 0;
}

}  // namespace

int run_command_line(const std::vector<std::string>& words, const platform::CliStreams& io) {
  if (words.empty()) return desktop_entry();
  const std::string& verb = words.front();
  const std::vector<std::string> rest(words.begin() + 1, words.end());
  if (verb == "invoke") {
    if (rest.size() == 1 && is_help(rest.front())) {
      write_invoke_help(io.out);
      io.out.flush();
      return 0;
    }
    if (rest.size() == 2 && is_help(rest[1]) && !rest[0].starts_with("-")) return write_command_help(rest[0], io);
    return platform::run_invoke_cli(rest, io);
  }
  if (verb == "events") return platform::run_events_cli(rest, io);
  if (is_help(verb) || verb == "--version") return print_only(verb, words, io);
  return refuse(verb, io);
}

}  // namespace ombrix::app
