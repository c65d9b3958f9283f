// Reading a large embedding reply: the providers' typed decode and the
// general reader, beside nlohmann's own parser as the yardstick. Run on
// demand: ombrix_bench_json_reading [items] [dimensions] [rounds].

#include <algorithm>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "knowledge/providers/wire_records.h"

namespace {

// An OpenAI-style reply with floats written the way providers write them.
std::string embedding_reply(int items, int dimensions) {
  // The fixed seed makes the reply repeat from run to run for the same arguments, so timings are
  // taken over the same bytes.
  std::mt19937 random(7);
  std::normal_distribution<float> component(0.0f, 0.05f);
  std::string body = R"({"object":"list","data":[)";
  char number[32];
  for (int i = 0; i < items; ++i) {
    if (i > 0) body += ',';
    body += R"({"object":"embedding","index":)" + std::to_string(i) + R"(,"embedding":[)";
    for (int d = 0; d < dimensions; ++d) {
      if (d > 0) body += ',';
      // Nine significant digits are enough to read back the same float. The longest such text,
      // sign and exponent included, is well under the 32 bytes of the buffer.
      std::snprintf(number, sizeof number, "%.9g", static_cast<double>(component(random)));
      body += number;
    }
    body += "]}";
  }
  body += R"(],"model":"bge-m3","usage":{"prompt_tokens":1,"total_tokens":1}})";
  return body;
}

double thread_cpu_ms() {
  // Counts only the calling thread, so work a reader handed to another thread would not show up in
  // the result.
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  // Seconds and nanoseconds both become milliseconds: 2 s and 500000 ns give 2000.5.
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Both values are in milliseconds of CPU time for one read.
struct Timing {
  double fastest;
  double median;
};

// Thread CPU time, so other load on the machine counts less; the fastest
// round is the least disturbed one.
// A tokenizer-style vocabulary: one object with many short string keys.
std::string vocabulary(int entries) {
  std::string body = R"({"model":{"type":"WordPiece","vocab":{)";
  for (int i = 0; i < entries; ++i) {
    if (i > 0) body += ',';
    // The doubled backslash leaves a JSON escape in the text, so a parser has to decode one in
    // every key. The multiplier scatters the numbers instead of counting up: entry 1 gives 7919
    // and entry 127 gives 1005713 % 1000003 = 5710. The default 32768 entries all get different
    // keys.
    body += "\"\\u00e9tok" + std::to_string(i * 7919 % 1000003) + "\":" + std::to_string(i);
  }
  return body + "}}}";
}

// Calls read once per round and expects true for success; one failure ends the program, so no
// figure comes from a rejected input.
template <typename Read>
Timing time_rounds(int rounds, Read read) {
  std::vector<double> times;
  for (int r = 0; r < rounds; ++r) {
    const double start = thread_cpu_ms();
    // The callers' lambdas return only a bool, so the parsed result is destroyed before the clock
    // is read again and freeing it is part of the measured time.
    if (!read()) {
      std::fprintf(stderr, "read failed\n");
      std::exit(1);
    }
    times.push_back(thread_cpu_ms() - start);
  }
  std::sort(times.begin(), times.end());
  // Needs at least one round. With 30 rounds the median is index 15, the upper of the two middle
  // times.
  return {times.front(), times[times.size() / 2]};
}

}  // namespace

int main(int argc, char** argv) {
  const int items = argc > 1 ? std::atoi(argv[1]) : 64;
  const int dimensions = argc > 2 ? std::atoi(argv[2]) : 1024;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 30;
  const std::string body = embedding_reply(items, dimensions);
  std::printf("reply: %d items x %d floats, %zu bytes, %d rounds\n", items, dimensions, body.size(), rounds);

  const Timing typed =
      time_rounds(rounds, [&] { return static_cast<bool>(ombrix::knowledge::decode_embedding_response(body)); });
  const Timing general = time_rounds(rounds, [&] { return ombrix::parse_json(body).ok(); });
  // The false argument turns exceptions off, so a syntax error comes back as a discarded value and
  // reaches time_rounds as a failed read.
  const Timing yardstick =
      time_rounds(rounds, [&] { return !nlohmann::json::parse(body, nullptr, false).is_discarded(); });
  std::printf("CPU ms per read            fastest   median\n");
  std::printf("decode_embedding_response  %7.2f  %7.2f\n", typed.fastest, typed.median);
  std::printf("parse_json                 %7.2f  %7.2f\n", general.fastest, general.median);
  std::printf("nlohmann::json::parse      %7.2f  %7.2f\n", yardstick.fastest, yardstick.median);

  // Scales with the same arguments as the reply: 64 * 1024 / 2 = 32768 keys by default. Only the
  // two general parsers run on it, as the typed decode expects an embedding reply.
  const std::string vocab = vocabulary(items * dimensions / 2);
  std::printf("vocabulary object: %d keys, %zu bytes\n", items * dimensions / 2, vocab.size());
  const Timing vocab_general = time_rounds(rounds, [&] { return ombrix::parse_json(vocab).ok(); });
  const Timing vocab_yardstick =
      time_rounds(rounds, [&] { return !nlohmann::json::parse(vocab, nullptr, false).is_discarded(); });
  std::printf("parse_json                 %7.2f  %7.2f\n", vocab_general.fastest, vocab_general.median);
  std::printf("nlohmann::json::parse      %7.2f  %7.2f\n", vocab_yardstick.fastest, vocab_yardstick.median);
  return 0;
}
