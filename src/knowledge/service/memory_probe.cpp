/*
 * Takes total memory from sysinfo() and available memory from /proc/meminfo independently, so
 * either figure can stay 0 while the other is filled.
 */
#include <sys/sysinfo.h>

#include <fstream>
#include <sstream>
#include <string>

#include "knowledge/service/service_ports.h"

namespace ombrix::knowledge {

MemoryFigures probe_system_memory() {
  MemoryFigures figures;
  struct sysinfo info {};
  if (::sysinfo(&info) == 0) figures.total_bytes = std::uint64_t(info.totalram) * info.mem_unit;
  std::ifstream meminfo("/proc/meminfo");
  std::string line;
  while (std::getline(meminfo, line)) {
    if (line.rfind("MemAvailable:", 0) != 0) continue;
    // 13 is the length of "MemAvailable:"; the extraction skips the spaces before the number.
    std::istringstream fields(line.substr(13));
    std::uint64_t kib = 0;
    if (fields >> kib) figures.available_bytes = kib * 1024;
    break;
  }
  return figures;
}

}  // namespace ombrix::knowledge
