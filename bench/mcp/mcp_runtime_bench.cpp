// The application's MCP endpoints as the runtime assembles them (the real
// document, spreadsheet and knowledge tool groups, diagnostics store and
// OAuth store on disk), measured against anchors taken in the same run, so
// every figure is a ratio:
//   - "ping", "tools/list" and "tools/call spreadsheet.list {}" (over the
//     real workbook host and registry, with a few workbooks) at 1, 8 and 64
//     keep-alive connections: requests per second and the server's CPU time
//     per request (the process's CPU less the client threads' own), and the
//     listing against the TypeScript SDK's server answering the same one
//     (when node and the SDK are there);
//   - the p50 of "spreadsheet.list" one at a time on one connection against
//     the SDK server answering the same call with the same result, canned;
//   - the server's heap allocations per request of each (a counting
//     operator new; the client's own are not counted);
//   - one "tools/call" of a stand-in tool group's echo through the tunnel ingress with an
//     OAuth access token (a stand-in tunnel origin, no edge) against the same
//     call on the local listener with a client token: p50 one at a time, and
//     the wall time of 20 calls sent at once, local and remote taken in turn.
//
//   ombrix_bench_mcp_runtime [seconds per throughput point] [data folder]
//     seconds: default 3; data folder: default a new temporary folder (the
//     OAuth and diagnostics databases are synced there, so it should be on
//     the disk the application would use)

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <nlohmann/json.hpp>

#include "app/allocator_policy.h"
#include "app/domain_database.h"
#include "app/runtime_owner.h"
#include "app/runtime_start.h"
#include "app/runtime_threads.h"
#include "documents/document_store.h"
#include "domain/storage_layout.h"
#include "mcp/knowledge_tools.h"
#include "mcp/mcp_service.h"
#include "client_tokens/token_manager.h"
#include "domain/domain_db.h"
#include "spreadsheet_host/engine_sessions.h"
#include "spreadsheet_host/engine_supervisor.h"
#include "spreadsheet_host/mcp_workbook_adapter.h"
#include "spreadsheet_host/sheets_host.h"
#include "spreadsheet_host/xlsx_authority.h"
#include "oauth/oauth_service.h"
#include "url/url.h"

extern char** environ;

// Heap allocations of the server's threads while a count runs: the client
// threads mark themselves and are left out.
namespace {
std::atomic<bool> counting_allocations{false};
std::atomic<std::uint64_t> allocations{0};
thread_local bool client_thread = false;
}  // namespace

void* operator new(std::size_t size) {
  if (counting_allocations.load(std::memory_order_relaxed) && !client_thread) {
    allocations.fetch_add(1, std::memory_order_relaxed);
  }
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
using namespace ombrix;
using Clock = std::chrono::steady_clock;

constexpr const char* kOrigin = "https://alpha.example";
constexpr const char* kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr const char* kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
constexpr const char* kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
constexpr const char* kList = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
constexpr const char* kCall =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"bench.echo","arguments":{}}})";
constexpr const char* kSheetList =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"spreadsheet.list","arguments":{}}})";
constexpr int kWorkbooks = 5;

class FixedOrigin final : public oauth::TunnelOriginSource {
 public:
  std::optional<oauth::OriginSnapshot> current_origin() const override {
    return oauth::OriginSnapshot{std::string(kOrigin), TunnelState::Ready};
  }
};

// The knowledge group's backend. A listing reads only the groups'
// descriptors, which do not depend on their backends; this one constructs
// the group without the knowledge runtime and refuses every call as the
// program does before that is ready.
class UnavailableKnowledge final : public mcp::KnowledgeToolBackend {
 public:
  std::optional<ErrorEnvelope> unavailable() override {
    return ErrorEnvelope::make(StableErrorCode::KnowledgeNotReady, "bench: no knowledge runtime", "none");
  }
  Result<knowledge::KnowledgeSearchOutcome, ErrorEnvelope> search(const std::string&, std::size_t) override {
    return make_err(*unavailable());
  }
  Result<knowledge::LibraryPage, ErrorEnvelope> list_documents(std::int64_t, std::int64_t) override {
    return make_err(*unavailable());
  }
  Result<std::optional<knowledge::LibraryDocument>, ErrorEnvelope> find_document(const std::string&) override {
    return make_err(*unavailable());
  }
  Status<ErrorEnvelope> delete_document(const std::string&) override { return make_err(*unavailable()); }
  Result<knowledge::AiIngest, ErrorEnvelope> ingest_path(const fs::path&) override {
    return make_err(*unavailable());
  }
  Result<knowledge::AiIngest, ErrorEnvelope> ingest_content(const std::string&, const std::string&) override {
    return make_err(*unavailable());
  }
  bool engine_published() override { return false; }
  Result<std::vector<mcp::SourceChunk>, knowledge::RuntimeError> source_chunks(const std::string&) override {
    return make_err(not_published());
  }
  Result<std::optional<std::string>, knowledge::RuntimeError> source_text(const std::string&) override {
    return make_err(not_published());
  }
  Result<std::optional<std::string>, knowledge::RuntimeError> locator_kind(const std::string&) override {
    return make_err(not_published());
  }

 private:
  static knowledge::RuntimeError not_published() {
    return {knowledge::RuntimeError::Kind::NotPublished, "bench: no engine"};
  }
};

class NoDesktop final : public mcp::DeletePrompter {
 public:
  Result<mcp::DeleteDecision, ErrorEnvelope> confirm_delete(const std::string&) override {
    return mcp::DeleteDecision::InteractionRequired;
  }
};

// One tool, "echo", answering its arguments: the cheapest call through the
// same gates, checks, stores and audit as the real groups' calls, and one
// short descriptor beside the real listing.
class EchoGroup final : public mcp::McpIntegration {
 public:
  std::string name() const override { return "bench"; }
  asio::awaitable<Result<std::vector<mcp::ToolDescriptor>, mcp::HubError>> list_tools() override {
    const nlohmann::json schema{{"type", "object"}, {"properties", nlohmann::json::object()}};
    co_return std::vector<mcp::ToolDescriptor>{mcp::ToolDescriptor{
        "echo", "Answers its arguments", schema, nlohmann::json{{"type", "object"}},
        nlohmann::json{{"readOnlyHint", true}}}};
  }
  asio::awaitable<Result<mcp::ToolCallOutput, mcp::HubError>> call_tool(mcp::ToolCallRequest request) override {
    if (request.tool != "echo") co_return make_err(mcp::HubError::make(mcp::HubErrorCode::ToolNotFound));
    mcp::ToolCallOutput output;
    output.structured = nlohmann::json{{"echo", request.arguments}};
    co_return output;
  }
  asio::awaitable<mcp::IntegrationHealth> health() override { co_return mcp::IntegrationHealth{}; }
  asio::awaitable<Status<mcp::HubError>> shutdown() override { co_return Unit{}; }
};

// What the shell's set-up gives the runtime before it starts: the document
// store and the workbook host with its engine sessions (the engine process
// starts only when a call needs it, and none here does). The runtime then
// registers their tool groups itself, as in the application.
void install_shell_states(app::RuntimeOwner& owner, const fs::path& data_root) {
  auto documents =
      std::make_shared<documents::DocumentStore>(app::domain_database(owner, data_root), data_root);
  auto host = std::make_shared<spreadsheet_host::SheetsHost>();
  auto engine = std::make_shared<spreadsheet_host::EngineSupervisor>(
      spreadsheet_host::EngineSupervisorOptions{.executable = spreadsheet_host::default_engine_executable()});
  auto sessions = std::shared_ptr<spreadsheet_host::EngineSessions>(
      new spreadsheet_host::EngineSessions(*engine, *host), [engine, host](spreadsheet_host::EngineSessions* owned) { delete owned; });
  owner.with_fields([&](app::RuntimeOwner::Fields& f) {
    f.documents = documents;
    f.sheets_host = host;
    f.engine_sessions = sessions;
  });
}

// Workbooks in the registry for "spreadsheet.list" to answer, each with a
// complete file row (the listing reads rows, not files).
bool seed_workbooks(const fs::path& data_root) {
  auto connection = domain::open_existing_connection(domain::StorageLayout::under(data_root).domain_db);
  if (!connection) return false;
  auto store = spreadsheet_host::WorkbookStore::open(std::move(connection).value());
  if (!store) return false;
  spreadsheet_host::XlsxAuthority authority(data_root, *store);
  for (int i = 0; i < kWorkbooks; ++i) {
    const std::string id = "00000000-0000-4000-8000-00000000000" + std::to_string(i);
    const std::int64_t at = 1'700'000'000'000 + i;
    const spreadsheet_host::NewXlsxFile file{id, "f-" + id, std::string(64, 'a'), "create", 4, 1, at};
    if (!authority.insert_workbook_with_complete_xlsx(id, "Budget " + std::to_string(i), file, at)) return false;
  }
  return true;
}

// The groups the runtime does not register here: the knowledge group over
// the backend above, and the echo.
bool register_bench_groups(mcp::McpRegistry& registry, const std::shared_ptr<const std::atomic<bool>>& ai_connection,
                           const asio::any_io_executor& blocking) {
  if (!registry.get("knowledge") &&
      !registry
           .register_integrations(std::make_shared<mcp::KnowledgeTools>(
               std::make_shared<UnavailableKnowledge>(), ai_connection, std::make_shared<NoDesktop>(), blocking))
           .ok()) {
    return false;
  }
  return registry.register_integrations(std::make_shared<EchoGroup>()).ok();
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// Where requests go and what they carry besides the body.
struct Target {
  unsigned short port = 0;
  Headers headers;
};

// One keep-alive connection, used from one thread.
class Connection {
 public:
  explicit Connection(const Target& target) : target_(target), socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), target.port});
    socket_.set_option(asio::ip::tcp::no_delay(true));
    // An answer that never comes ends the run instead of hanging it.
    const timeval limit{30, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }

  beast::http::response<beast::http::string_body> post(std::string_view path, std::string body,
                                                      std::string_view content_type) {
    beast::http::request<beast::http::string_body> request(beast::http::verb::post, path, 11);
    request.set(beast::http::field::host, "127.0.0.1:" + std::to_string(target_.port));
    request.set(beast::http::field::accept, "application/json, text/event-stream");
    request.set(beast::http::field::content_type, content_type);
    for (const auto& [name, value] : target_.headers) request.set(name, value);
    request.keep_alive(true);
    request.body() = std::move(body);
    request.prepare_payload();
    beast::http::write(socket_, request);
    beast::http::response<beast::http::string_body> response;
    beast::http::read(socket_, buffer_, response);
    return response;
  }
  // The answer's status and body.
  std::pair<unsigned, std::string> mcp(std::string body) {
    auto response = post("/mcp", std::move(body), "application/json");
    return {response.result_int(), std::move(response.body())};
  }

 private:
  const Target& target_;
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  beast::flat_buffer buffer_;
};

double cpu_seconds(clockid_t clock) {
  timespec now{};
  ::clock_gettime(clock, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct Throughput {
  double per_second = 0;
  // The server's CPU time per answered request: the process's CPU time over
  // the run less what the client threads spent themselves.
  double server_cpu_us = 0;
};

// Requests answered over `connections` connections, each sending `body`
// back to back for `seconds`; a request that is not answered with 200 and a
// "result" ends the run. `in_process` says whether the server shares this
// process (its CPU time is then measured).
Throughput throughput(const Target& target, const std::string& body, int connections, double seconds,
                      bool in_process = true) {
  std::atomic<long> answered{0};
  std::atomic<bool> failed{false};
  std::atomic<double> client_cpu{0};
  std::barrier start(connections + 1);
  std::vector<std::thread> threads;
  const auto length = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  Clock::time_point deadline;
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&] {
      client_thread = true;
      std::optional<Connection> connection;
      try {
        connection.emplace(target);
        (void)connection->mcp(body);  // warm-up
      } catch (const std::exception& error) {
        failed = true;
        std::fprintf(stderr, "connection failed: %s\n", error.what());
      }
      start.arrive_and_wait();
      const double cpu_began = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
      long mine = 0;
      try {
        while (connection && !failed && Clock::now() < deadline) {
          auto [status, text] = connection->mcp(body);
          if (status != 200 || text.find("\"result\"") == std::string::npos ||
              text.find("\"isError\":true") != std::string::npos) {
            failed = true;
            std::fprintf(stderr, "unexpected answer %u: %.200s\n", status, text.c_str());
            break;
          }
          ++mine;
        }
      } catch (const std::exception& error) {
        failed = true;
        std::fprintf(stderr, "request failed: %s\n", error.what());
      }
      client_cpu += cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - cpu_began;
      answered += mine;
    });
  }
  deadline = Clock::now() + length + std::chrono::milliseconds(50);
  const auto began = Clock::now();
  const double process_began = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  start.arrive_and_wait();
  for (auto& thread : threads) thread.join();
  const double process_cpu = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process_began;
  const double took = std::chrono::duration<double>(Clock::now() - began).count();
  if (failed || answered.load() == 0) return {};  // reported as a failed point
  const double requests = static_cast<double>(answered.load());
  return {requests / took, in_process ? (process_cpu - client_cpu.load()) / requests * 1e6 : 0.0};
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

void expect_call_answer(unsigned status, const std::string& text) {
  if (status == 200 && text.find("\"isError\":false") != std::string::npos) return;
  std::fprintf(stderr, "unexpected tools/call answer %u: %.300s\n", status, text.c_str());
  std::exit(1);
}

// p50 of `count` calls one after another on one connection to each target,
// the two taken in turn so that a change in the machine's load while they
// run weighs on both alike.
std::pair<double, double> sequential_p50(const Target& first, const Target& second, int count,
                                         const char* body = kCall) {
  Connection a(first);
  Connection b(second);
  for (int i = 0; i < 20; ++i) {
    (void)a.mcp(body);
    (void)b.mcp(body);
  }
  std::vector<double> samples[2];
  for (int i = 0; i < count; ++i) {
    for (int side = 0; side < 2; ++side) {
      Connection& connection = side == 0 ? a : b;
      const auto began = Clock::now();
      auto [status, text] = connection.mcp(body);
      samples[side].push_back(millis(Clock::now() - began));
      expect_call_answer(status, text);
    }
  }
  return {median(samples[0]), median(samples[1])};
}

// Median over `rounds` of the wall time for `width` calls sent at once, each
// on a connection of its own opened beforehand; the rounds alternate between
// the two targets.
std::pair<double, double> burst_median(const Target& first, const Target& second, int width, int rounds) {
  std::vector<double> walls[2];
  std::barrier gate(2 * width + 1);
  std::vector<std::thread> threads;
  std::atomic<bool> failed{false};
  for (int i = 0; i < 2 * width; ++i) {
    const int side = i % 2;
    threads.emplace_back([&, side] {
      client_thread = true;
      Connection connection(side == 0 ? first : second);
      (void)connection.mcp(kCall);
      for (int round = 0; round < 2 * rounds; ++round) {
        gate.arrive_and_wait();  // go
        if (round % 2 == side) {
          auto [status, text] = connection.mcp(kCall);
          if (status != 200 || text.find("\"isError\":false") == std::string::npos) failed = true;
        }
        gate.arrive_and_wait();  // done
      }
    });
  }
  for (int round = 0; round < 2 * rounds; ++round) {
    gate.arrive_and_wait();
    const auto began = Clock::now();
    gate.arrive_and_wait();
    walls[round % 2].push_back(millis(Clock::now() - began));
  }
  for (auto& thread : threads) thread.join();
  if (failed) {
    std::fprintf(stderr, "a concurrent tools/call failed\n");
    std::exit(1);
  }
  return {median(walls[0]), median(walls[1])};
}

// The server's heap allocations per request over `count` requests sent one
// after another on one connection, after a warm-up.
double allocations_per_request(const Target& target, const char* body, int count) {
  Connection connection(target);
  for (int i = 0; i < 50; ++i) (void)connection.mcp(body);
  // A moment for the diagnostics writer to store what the warm-up queued.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  allocations = 0;
  counting_allocations = true;
  for (int i = 0; i < count; ++i) {
    auto [status, text] = connection.mcp(body);
    if (status != 200 || text.find("\"result\"") == std::string::npos) {
      std::fprintf(stderr, "unexpected answer %u: %.200s\n", status, text.c_str());
      std::exit(1);
    }
  }
  // The rows the last requests queued are stored within the writer's gather.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  counting_allocations = false;
  return static_cast<double>(allocations.load()) / count;
}

std::string form(const url::FormPairs& pairs) { return url::serialize_form_urlencoded(pairs); }

// An access token from the authorisation and token endpoints of the tunnel
// ingress, for a preregistered client backed by `client_token`.
std::string authorise(app::RuntimeOwner& owner, unsigned short tunnel_port, const std::string& client_token) {
  auto service = owner.with_fields([](const app::RuntimeOwner::Fields& f) { return f.oauth_service; });
  std::string client_id;
  const auto clients = service->store().list_clients().value();
  for (const auto& client : clients) {
    if (client.kind == oauth::ClientKind::Preregistered && client_id.empty()) client_id = client.client_id;
  }
  if (client_id.empty()) {
    std::fprintf(stderr, "no preregistered OAuth client\n");
    std::exit(1);
  }
  const url::FormPairs request{{"response_type", "code"},
                               {"client_id", client_id},
                               {"redirect_uri", "http://localhost:4711/cb"},
                               {"code_challenge_method", "S256"},
                               {"code_challenge", kChallenge},
                               {"resource", std::string(kOrigin) + "/mcp"}};
  url::FormPairs approve = request;
  approve.emplace_back("action", "approve");
  approve.emplace_back("client_token", client_token);
  const Target form_target{tunnel_port, {{"origin", kOrigin}}};
  Connection pages(form_target);
  const auto redirect = pages.post("/authorize", form(approve), "application/x-www-form-urlencoded");
  if (redirect.result_int() != 303) {
    std::fprintf(stderr, "consent answered %u: %s\n", redirect.result_int(), redirect.body().c_str());
    std::exit(1);
  }
  auto location = url::parse_url(std::string(redirect[beast::http::field::location]));
  std::string code;
  if (location && location->query) {
    for (auto& [name, value] : url::parse_form_urlencoded(*location->query)) {
      if (name == "code") code = value;
    }
  }
  const url::FormPairs exchange{{"grant_type", "authorization_code"}, {"client_id", client_id}, {"code", code},
                                 {"code_verifier", kVerifier}, {"redirect_uri", "http://localhost:4711/cb"}};
  const Target token_target{tunnel_port, {}};
  Connection token_endpoint(token_target);
  const auto tokens = token_endpoint.post("/token", form(exchange), "application/x-www-form-urlencoded");
  if (tokens.result_int() != 200) {
    std::fprintf(stderr, "token endpoint answered %u: %s\n", tokens.result_int(), tokens.body().c_str());
    std::exit(1);
  }
  return nlohmann::json::parse(tokens.body())["access_token"].get<std::string>();
}

// The SDK server answering `listing`, and every "tools/call" with the result
// in `call_result`, when node and the SDK are at hand.
struct SdkServer {
  pid_t pid = -1;
  unsigned short port = 0;

  static std::optional<SdkServer> start(const fs::path& script, const fs::path& listing, const fs::path& call_result) {
    int out[2];
    if (::pipe(out) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string script_text = script.string();
    const std::string listing_text = listing.string();
    const std::string call_text = call_result.string();
    std::vector<char*> argv{const_cast<char*>("node"), const_cast<char*>(script_text.c_str()),
                            const_cast<char*>(listing_text.c_str()), const_cast<char*>(call_text.c_str()), nullptr};
    SdkServer server;
    const int spawned = posix_spawnp(&server.pid, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) {
      ::close(out[0]);
      return std::nullopt;
    }
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("port")) {
      server.stop();
      return std::nullopt;
    }
    server.port = parsed["port"].get<unsigned short>();
    return server;
  }
  void stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
  }
};

}  // namespace

int main(int argc, char** argv) {
  // The program's own allocator settings, which the listener's figures depend on.
  app::apply_allocator_policy();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  client_thread = true;  // the main thread only drives and measures
  const double seconds = argc > 1 ? std::max(0.2, std::atof(argv[1])) : 3.0;
  const fs::path data_root =
      argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / ("ombrix-runtime-bench-" + std::to_string(::getpid()));
  fs::create_directories(data_root);

  app::RuntimeThreads runtime;
  asio::thread_pool blocking(4);
  auto owner = app::RuntimeOwner::create({asio::ip::make_address("127.0.0.1"), 0});
  owner->register_ingress_addr({asio::ip::make_address("127.0.0.1"), 0});
  install_shell_states(*owner, data_root);
  asio::co_spawn(runtime.context(),
                 app::start_runtime(data_root, owner,
                                    app::RuntimeExecutors{blocking.get_executor(), runtime.connection_executors(),
                                                          runtime.context().get_executor()}),
                 asio::use_future)
      .get();
  owner->with_fields([](app::RuntimeOwner::Fields& f) { f.tunnel_origin->replace(std::make_shared<FixedOrigin>()); });
  owner->ai_connection_flag()->store(true);
  (void)owner->pause();
  (void)owner->resume();
  if (!owner->is_ready()) {
    std::fprintf(stderr, "the runtime did not become ready\n");
    return 1;
  }
  const auto [local_port, tunnel_port, tokens, hub] = owner->with_fields([](const app::RuntimeOwner::Fields& f) {
    return std::make_tuple(f.local_listen_endpoint->port(), f.tunnel_listen_endpoint->port(), f.token_manager,
                           f.mcp_service);
  });
  if (!register_bench_groups(*hub->registry, owner->ai_connection_flag(), blocking.get_executor()) ||
      !seed_workbooks(data_root)) {
    std::fprintf(stderr, "the tool groups or the workbooks could not be set up\n");
    return 1;
  }
  auto created = tokens->create_token(CreateClientTokenInput{"bench", true});
  if (!created) {
    std::fprintf(stderr, "no client token\n");
    return 1;
  }
  const std::string client_token = created->plaintext_token;
  const std::string access_token = authorise(*owner, tunnel_port, client_token);
  const Target local{local_port, {{"authorization", "Bearer " + client_token}}};
  const Target remote{tunnel_port, {{"host", "alpha.example"}, {"authorization", "Bearer " + access_token}}};

  std::printf("runtime bench: %u runtime threads, %.1f s per throughput point, data in %s\n",
              app::default_runtime_thread_count(), seconds, data_root.c_str());
  double load[3] = {0, 0, 0};
  if (::getloadavg(load, 3) > 0) std::printf("load average at start: %.1f %.1f %.1f\n", load[0], load[1], load[2]);

  // The listing and the workbook list as the application answers them, for
  // the SDK server.
  std::optional<SdkServer> sdk;
  {
    Connection connection(local);
    auto [status, body] = connection.mcp(kList);
    const auto answer = nlohmann::json::parse(body);
    const auto& listed = answer["result"]["tools"];
    const auto echoes = std::count_if(listed.begin(), listed.end(), [](const nlohmann::json& tool) {
      return tool.value("name", std::string()).starts_with("bench.");
    });
    std::printf("tools/list: %zu tools (%zu of the program's groups, %zu stand-in), %zu bytes\n", listed.size(),
                listed.size() - static_cast<std::size_t>(echoes), static_cast<std::size_t>(echoes), body.size());
    auto [call_status, call_body] = connection.mcp(kSheetList);
    expect_call_answer(call_status, call_body);
    const auto call_answer = nlohmann::json::parse(call_body);
    std::printf("spreadsheet.list: %zu workbooks, %zu bytes\n",
                call_answer["result"]["structuredContent"]["workbooks"].size(), call_body.size());
    const fs::path listing = data_root / "listing.json";
    const fs::path call_result = data_root / "call-result.json";
    std::ofstream(listing) << answer["result"].dump();
    std::ofstream(call_result) << call_answer["result"].dump();
    const fs::path script = fs::path(OMBRIX_SOURCE_DIR) / "bench/mcp/sdk_listing_server.mjs";
    sdk = SdkServer::start(script, listing, call_result);
    if (!sdk) std::printf("TypeScript SDK server unavailable: those columns are left out\n");
  }
  const Target sdk_target{sdk ? sdk->port : static_cast<unsigned short>(0), {}};

  std::printf("\n(the application's 64-connection point runs 60)\n%-12s %10s %10s %10s %9s %10s %9s\n", "connections",
              "ping/s", "list/s", "list/ping", "sdk list/s", "list/sdk", "call/s");
  std::printf("%-12s %10s %10s %10s %9s %10s %9s\n", "", "ping cpu", "list cpu", "call cpu", "list/ping", "call/ping",
              "(us/req)");
  for (int connections : {1, 8, 64}) {
    // The listener refuses connections past its cap of 64, and the closing
    // of the last point's connections is not seen at once: the widest point
    // stays a little below the cap on the application's side.
    const int own = std::min(connections, 60);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Throughput ping = throughput(local, kPing, own, seconds);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Throughput list = throughput(local, kList, own, seconds);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Throughput call = throughput(local, kSheetList, own, seconds);
    const double reference = sdk ? throughput(sdk_target, kList, connections, seconds, false).per_second : 0.0;
    std::printf("%-12d %10.0f %10.0f %10.2f", connections, ping.per_second, list.per_second,
                list.per_second / ping.per_second);
    if (sdk) {
      std::printf(" %9.0f %10.2f", reference, list.per_second / reference);
    } else {
      std::printf(" %9s %10s", "-", "-");
    }
    std::printf(" %9.0f\n", call.per_second);
    std::printf("%-12s %10.1f %10.1f %10.1f %9.2f %10.2f\n", "", ping.server_cpu_us, list.server_cpu_us,
                call.server_cpu_us, list.server_cpu_us / ping.server_cpu_us, call.server_cpu_us / ping.server_cpu_us);
  }
  if (sdk) {
    const auto [own_p50, sdk_p50] = sequential_p50(local, sdk_target, 1000, kSheetList);
    std::printf("\nspreadsheet.list one at a time (1000 calls, p50): ours %.3f ms, SDK canned %.3f ms, ratio %.2f\n",
                own_p50, sdk_p50, own_p50 / sdk_p50);
    sdk->stop();
  }

  // The answers' bytes, to compare builds: a change of cost keeps them.
  {
    Connection connection(local);
    const std::pair<const char*, std::string> probes[] = {
        {"ping", kPing},
        {"tools/list", kList},
        {"spreadsheet.list", kSheetList},
        {"spreadsheet.read refused",
         R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"spreadsheet.read","arguments":{"range":7,"x":1}}})"},
        {"unknown tool", R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"spreadsheet.nope"}})"},
    };
    std::printf("\nanswers (bytes, FNV-1a):");
    for (const auto& [label, body] : probes) {
      auto [status, text] = connection.mcp(body);
      std::uint64_t hash = 0xcbf29ce484222325ULL;
      for (unsigned char c : text) hash = (hash ^ c) * 0x100000001b3ULL;
      std::printf(" %s %u %zu %016llx;", label, status, text.size(), static_cast<unsigned long long>(hash));
    }
    std::printf("\n");
  }

  std::printf("\nserver heap allocations per request (one connection, 2000 requests): ping %.1f, tools/list %.1f, "
              "spreadsheet.list %.1f\n",
              allocations_per_request(local, kPing, 2000), allocations_per_request(local, kList, 2000),
              allocations_per_request(local, kSheetList, 2000));

  const int calls = 300;
  const auto [local_p50, remote_p50] = sequential_p50(local, remote, calls);
  const auto [local_burst, remote_burst] = burst_median(local, remote, 20, 25);
  std::printf("\ntools/call bench.echo         %10s %10s %8s\n", "local ms", "remote ms", "ratio");
  std::printf("p50 of %d one at a time      %10.2f %10.2f %8.2f\n", calls, local_p50, remote_p50,
              remote_p50 / local_p50);
  std::printf("20 at once (median wall)      %10.2f %10.2f %8.2f\n", local_burst, remote_burst,
              remote_burst / local_burst);
  if (::getloadavg(load, 3) > 0) std::printf("load average at end: %.1f %.1f %.1f\n", load[0], load[1], load[2]);

  owner->begin_drain();
  owner->release_engine_sessions();
  asio::co_spawn(runtime.context(), owner->stop(), asio::use_future).get();
  runtime.join();
  blocking.join();
  if (argc <= 2) {
    std::error_code ignored;
    fs::remove_all(data_root, ignored);
  }
  return 0;
}
