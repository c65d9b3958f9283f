// The browser viewer through the real program and the real engine: a link
// from the MCP open-in-browser tool, redeemed by curl, the
// session's socket answering attach, metadata.sheets and read_range, a
// change pushed after an edit through `ombrix invoke`, and the socket closed
// when the workbook is deleted.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "test_support/ombrix_process.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;
using ombrix::test_support::OmbrixProcess;
using namespace std::chrono_literals;

// Wraps the input under "input" and passes it as one shell word. A single quote in the payload
// ends the quoted part, adds an escaped quote and opens a new part, so it's becomes 'it'\''s'. A
// failed command gives an object with "failed" and its output, which is why callers look for
// "failed" or for a key they expect.
json invoke(const std::string& command, const json& input) {
  const std::string payload = json{{"input", input}}.dump();
  std::string quoted = "'";
  for (const char c : payload) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  const auto outcome = OmbrixProcess::cli("invoke " + command + " " + quoted);
  if (outcome.status != 0) return json{{"failed", outcome.status}, {"out", outcome.out}};
  return json::parse(outcome.out);
}

// Returns standard output alone and drops the exit status, so a curl that fails shows up as text
// without the expected status line.
std::string run(const std::string& command) { return ombrix::test_support::run_command_line(command).out; }

// The value of a response header in curl's `-i` output, any letter case.
std::string header(const std::string& response, std::string name) {
  // The search runs on a lowercased copy and the value is cut from the original, so cookies and
  // paths keep their case. The name must be given in lower case. The leading newline ties the
  // match to the start of a line, so "cookie" does not match inside "set-cookie".
  std::string lower = response;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::size_t at = lower.find("\n" + name + ": ");
  if (at == std::string::npos) return {};
  // Skips the newline, the name and the colon with its space: for "location" that is 8 + 3 = 11
  // characters. The value then runs up to the carriage return that ends the header line.
  const std::size_t start = at + name.size() + 3;
  return response.substr(start, response.find('\r', start) - start);
}

// The link the open-in-browser tool of the running program's MCP endpoint
// hands an AI client.
std::string open_browser_link(const std::string& workbook_id) {
  // Each call makes a new client token and uses it as the bearer token for both MCP requests.
  const json token = invoke("client_token_create", {{"displayName", "viewer test"}});
  EXPECT_TRUE(token.contains("plaintextToken")) << token;
  invoke("ai_connection_enable", {{"enabled", true}});
  const std::string mcp = "curl -s --max-time 30 -H 'Authorization: Bearer " + token.value("plaintextToken", "") +
                          "' -H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream' "
                          "http://127.0.0.1:17688/mcp -d ";
  // MCP expects initialize before any tool call. The answer is not looked at, as a failure would
  // show in the tools/call answer below.
  run(mcp + R"('{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
            R"("capabilities":{},"clientInfo":{"name":"viewer-test","version":"1"}}}')");
  const json call{{"jsonrpc", "2.0"},
                  {"id", 2},
                  {"method", "tools/call"},
                  {"params", {{"name", "spreadsheet.open_browser"}, {"arguments", {{"workbookId", workbook_id}}}}}};
  // The JSON goes between single quotes without escaping, so the workbook id must not contain one.
  // Parsing with exceptions off turns an answer that is not JSON into a discarded value instead of
  // a parse error.
  const json answer = json::parse(run(mcp + "'" + call.dump() + "'"), nullptr, false);
  EXPECT_EQ(answer["result"]["isError"], false) << answer;
  return answer["result"]["structuredContent"].value("browserUrl", "");
}

// A blocking WebSocket client that plays the part of the viewer page. Its calls are synchronous,
// so the io_context is never run. It must still be declared before the stream, which is built on
// it and has to be destroyed first.
struct ViewerSocket {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};

  // Here folder is the path from the redirect's location header and has to end in a slash, since
  // "ws" is appended as it is. The decorator edits the upgrade request, so it must be set before
  // the handshake. It is stored in the stream, which is why it captures the cookie by value.
  void open(const std::string& folder, const std::string& cookie) {
    ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), 17688});
    ws.set_option(websocket::stream_base::decorator([cookie](websocket::request_type& request) {
      // A browser adds Origin by itself; this client has to set it to look like the page served
      // from the same address.
      request.set(beast::http::field::origin, "http://127.0.0.1:17688");
      request.set(beast::http::field::cookie, cookie);
    }));
    ws.handshake("127.0.0.1:17688", folder + "ws");
  }
  // The close code the server ends with, after any frames before it.
  int close_code() {
    // Reads and throws away frames until a read fails. Beast reports the peer's close frame as
    // such a failure and keeps its code in reason(). A connection that drops without a close frame
    // leaves the code at 0, which the callers' comparison with 1001 then catches.
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    while (!ec) {
      buffer.clear();
      ws.read(buffer, ec);
    }
    return ws.reason().code;
  }

  // Sends one request and blocks until its answer arrives. Frames with another id are dropped,
  // change pushes among them, so a test that wants a push must call read() before its next
  // request.
  json request(const std::string& id, const std::string& method, const json& params = nullptr) {
    json frame{{"type", "request"}, {"requestId", id}, {"method", method}};
    // Null params are left out of the frame altogether instead of being sent as null.
    if (!params.is_null()) frame["params"] = params;
    ws.text(true);
    ws.write(asio::buffer(frame.dump()));
    // Change pushes may arrive between the answers; the answer is the frame
    // that carries this request's id.
    while (true) {
      json answer = read();
      if (answer.value("requestId", "") == id) return answer;
    }
  }
  json read() {
    beast::flat_buffer buffer;
    // This overload throws on an error, so a connection closed too early ends the test instead of
    // giving an empty frame.
    ws.read(buffer);
    return json::parse(beast::buffers_to_string(buffer.data()));
  }
};

TEST(ViewerProcess, ALinkOpensALiveReadOnlyViewOfTheWorkbook) {
  OmbrixProcess app;
  ASSERT_TRUE(app.ready()) << app.skip_reason();

  const json created = invoke("workbook_create", {{"displayName", "预算"}});
  ASSERT_TRUE(created.contains("workbook")) << created;
  const std::string id = created["workbook"]["workbookId"];
  const json opened = invoke("brisko_sheets_session_open", {{"workbookId", id}});
  ASSERT_EQ(opened["sessionReady"], true) << opened;
  // The starting point for every version below: the first edit must lead to version + 1 and the
  // second to version + 2.
  const std::int64_t version = opened["contentVersion"];

  const std::string url = open_browser_link(id);
  // Calling rfind with position 0 can only match at the very start, so comparing it with 0 is a
  // prefix test. The same form is used for the status lines below.
  ASSERT_EQ(url.rfind("http://127.0.0.1:17688/sheets/open?nonce=", 0), 0u) << url;
  const std::string navigate = "curl -s -i --max-time 10 -H 'sec-fetch-mode: navigate' -H 'sec-fetch-dest: document' ";
  // A prefetch leaves the link alone; the page load redeems it once.
  const std::string prefetch = run(navigate + "-H 'sec-purpose: prefetch' '" + url + "'");
  EXPECT_EQ(prefetch.rfind("HTTP/1.1 403", 0), 0u) << prefetch;
  const std::string redeemed = run(navigate + "'" + url + "'");
  ASSERT_EQ(redeemed.rfind("HTTP/1.1 302", 0), 0u) << redeemed;
  // The same link again gives 403, because the page load above has used up its nonce.
  EXPECT_EQ(run(navigate + "'" + url + "'").rfind("HTTP/1.1 403", 0), 0u);
  const std::string folder = header(redeemed, "location");
  const std::string set_cookie = header(redeemed, "set-cookie");
  // Keeps the name=value pair and drops the attributes: "a=b; Path=/" becomes "a=b", the form a
  // Cookie request header needs.
  const std::string cookie = set_cookie.substr(0, set_cookie.find(';'));
  ASSERT_EQ(folder.rfind("/sheets/session/", 0), 0u) << redeemed;
  const std::string page = run("curl -s -i --max-time 10 -H 'cookie: " + cookie + "' 'http://127.0.0.1:17688" + folder + "'");
  EXPECT_EQ(page.rfind("HTTP/1.1 200", 0), 0u) << page;
  // A missing header gives an empty string, in which find returns npos, so this also fails when no
  // policy is sent.
  EXPECT_NE(header(page, "content-security-policy").find("connect-src 'self' ws://127.0.0.1:17688"), std::string::npos);

  ViewerSocket socket;
  socket.open(folder, cookie);

  const json attached = socket.request("a", "attach", json::object());
  ASSERT_EQ(attached["type"], "response") << attached;
  EXPECT_EQ(attached["result"]["loaded"], true);
  // The viewer attaches to the same content the editor's session opened, so both must name the
  // same version.
  EXPECT_EQ(attached["result"]["contentVersion"], version);
  const std::string sheet = attached["result"]["activeSheetId"];
  const json sheets = socket.request("m", "metadata.sheets");
  ASSERT_EQ(sheets["type"], "response") << sheets;
  EXPECT_EQ(sheets["result"]["sheets"], attached["result"]["sheets"]);
  const json empty = socket.request("r1", "read_range", json{{"sheetId", sheet}, {"range", "A1:B2"}});
  // Values come as one array per row, with null for a cell that has never been set.
  EXPECT_EQ(empty["result"]["values"], json::parse("[[null,null],[null,null]]")) << empty;

  // The edit names the version it was based on, and an accepted edit raises the version by one.
  // The viewer is already attached here, so it must be told about the change.
  const json applied = invoke("brisko_sheets_edits_apply", {{"workbookId", id},
                                                            {"operationId", "op-1"},
                                                            {"expectedWorkbookVersion", version},
                                                            {"operations", json::parse(R"([{"type":"cell.set","range":"B2","value":"你好"}])")}});
  ASSERT_EQ(applied["workbookVersion"], version + 1) << applied;
  // No request is waiting at this point, so the next frame has to be the push. Reading through
  // request() instead would have dropped it.
  const json change = socket.read();
  EXPECT_EQ(change["type"], "change") << change;
  EXPECT_EQ(change["resourceId"], id);
  EXPECT_EQ(change["sheetId"], sheet);
  EXPECT_EQ(change["dirtyRanges"], json::array({"B2"}));
  EXPECT_EQ(change["contentVersion"], version + 1);
  const json reread = socket.request("r2", "read_range", json{{"sheetId", sheet}, {"range", "A1:B2"}});
  // Row index 1 and column index 1 within A1:B2 is the cell B2, the one just edited.
  EXPECT_EQ(reread["result"]["values"][1][1], "你好") << reread;
  EXPECT_EQ(reread["result"]["contentVersion"], version + 1);
  // The viewer only reads: the editor still finds its version afterwards.
  const json again = invoke("brisko_sheets_edits_apply", {{"workbookId", id},
                                                          {"operationId", "op-2"},
                                                          {"expectedWorkbookVersion", version + 1},
                                                          {"operations", json::parse(R"([{"type":"cell.set","range":"A1","value":1}])")}});
  EXPECT_EQ(again["workbookVersion"], version + 2) << again;

  // Deleting takes two steps: prepare hands out a confirmation handle, and the delete itself must
  // present it.
  const json prepared = invoke("workbook_delete_prepare", {{"workbookId", id}});
  ASSERT_TRUE(prepared.contains("confirmationHandle")) << prepared;
  const json deleted = invoke("workbook_delete", {{"workbookId", id}, {"confirmationHandle", prepared["confirmationHandle"]}});
  ASSERT_FALSE(deleted.contains("failed")) << deleted;
  // 1001 is the WebSocket code for "going away". A change push from the second edit may still be
  // unread, and close_code() reads past it.
  EXPECT_EQ(socket.close_code(), 1001);
}

TEST(ViewerProcess, TheProgramStopsCleanlyWhileAViewerIsAttached) {
  OmbrixProcess app;
  ASSERT_TRUE(app.ready()) << app.skip_reason();
  const json created = invoke("workbook_create", {{"displayName", "库存"}});
  ASSERT_TRUE(created.contains("workbook")) << created;
  const std::string id = created["workbook"]["workbookId"];
  const std::string redeemed = run("curl -s -i --max-time 10 -H 'sec-fetch-mode: navigate' -H 'sec-fetch-dest: document' '" +
                                   open_browser_link(id) + "'");
  const std::string set_cookie = header(redeemed, "set-cookie");
  ViewerSocket socket;
  socket.open(header(redeemed, "location"), set_cookie.substr(0, set_cookie.find(';')));
  // Here attach is sent without params, unlike the empty object used in the test above, and must
  // be answered as well.
  ASSERT_EQ(socket.request("a", "attach")["type"], "response");

  ::kill(app.pid(), SIGINT);
  // The close frame is read before waiting for the exit. Together with exit status 0 it shows that
  // SIGINT led to an orderly shutdown, since a process killed by the signal would have no normal
  // exit status.
  EXPECT_EQ(socket.close_code(), 1001);
  EXPECT_EQ(app.wait_exit(), 0);
}

// Linux reports resident memory on a line such as "VmRSS:   51200 kB". The prefix is 6 characters
// long, and stol skips the blanks and stops at the unit, giving 51200. Without that line, for
// instance when the process is gone, the result is -1.
long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Every socket the program allows (4 sessions of 8) announces a 60 MiB text
// message and sends its payload as fast as the program takes it. Each used
// to be buffered whole before the 1 MiB limit was looked at (32 sockets took
// the program to 1.9 GB); now each is refused at its header.
TEST(ViewerProcess, SocketsAnnouncingHugeMessagesPinNoMemory) {
  OmbrixProcess app;
  ASSERT_TRUE(app.ready()) << app.skip_reason();
  const json created = invoke("workbook_create", {{"displayName", "大消息"}});
  ASSERT_TRUE(created.contains("workbook")) << created;
  const std::string id = created["workbook"]["workbookId"];
  std::vector<std::unique_ptr<ViewerSocket>> sockets;
  // A link can be redeemed only once, so each session asks for a new one. The 8 sockets of a
  // session share its folder and cookie, which gives 4 × 8 = 32 sockets.
  for (int session = 0; session < 4; ++session) {
    const std::string redeemed = run("curl -s -i --max-time 10 -H 'sec-fetch-mode: navigate' "
                                     "-H 'sec-fetch-dest: document' '" + open_browser_link(id) + "'");
    const std::string set_cookie = header(redeemed, "set-cookie");
    const std::string folder = header(redeemed, "location");
    ASSERT_FALSE(folder.empty()) << redeemed;
    for (int i = 0; i < 8; ++i) {
      // An io_context can be neither copied nor moved, so the sockets are held by pointer, and
      // each stays in place when the vector grows.
      sockets.push_back(std::make_unique<ViewerSocket>());
      sockets.back()->open(folder, set_cookie.substr(0, set_cookie.find(';')));
    }
  }
  // Measured once all sockets are open, so the cost of the sessions and connections does not count
  // as growth.
  const long resident_before = resident_kib(app.pid());
  // A masked text frame header announcing 60 MiB, then payload.
  std::string header_bytes{"\x81\xff", 2};
  const std::uint64_t announced = 60ull * 1024 * 1024;
  // In the two bytes above, 0x81 marks a final text frame, and 0xff sets the mask bit with length
  // 127, meaning that a 64-bit length follows. The loop writes it with the highest byte first: 60
  // MiB is 0x03C00000, so the bytes are 00 00 00 00 03 c0 00 00.
  for (int shift = 56; shift >= 0; shift -= 8) header_bytes.push_back(static_cast<char>((announced >> shift) & 0xff));
  // The masking key, which a client's frames must carry. It completes a header of 2 + 8 + 4 = 14
  // bytes.
  header_bytes.append("\x11\x22\x33\x44", 4);
  const std::string payload(256 * 1024, 'x');
  std::vector<int> fds;
  std::vector<std::uint64_t> sent(sockets.size(), 0);
  std::vector<bool> ended(sockets.size(), false);
  for (auto& socket : sockets) {
    // Writing to the raw descriptor bypasses Beast, which would otherwise build frames of its own.
    // The descriptor still belongs to the ViewerSocket, so it is not closed here and the sockets
    // must outlive the loop.
    const int fd = socket->ws.next_layer().native_handle();
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ASSERT_EQ(::send(fd, header_bytes.data(), header_bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(header_bytes.size()));
    fds.push_back(fd);
  }
  long resident_peak = resident_before;
  // Bounds the whole exchange, so a program that never closes a socket makes the test fail instead
  // of hang.
  const auto until = std::chrono::steady_clock::now() + 5s;
  char sink[4096];
  while (std::chrono::steady_clock::now() < until) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (ended[i]) continue;
      // What the program sends back (its close frame) is read, so the
      // connection ends cleanly when the program closes it.
      const ssize_t got = ::recv(fds[i], sink, sizeof sink, MSG_DONTWAIT);
      // Zero means that the program closed the connection in order. EAGAIN and EWOULDBLOCK only
      // mean that nothing has arrived yet; any other error, such as a reset, counts as ended too.
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        ended[i] = true;
        continue;
      }
      // The payload stops at the announced length, as further bytes would be read as a new frame.
      // A socket that has sent everything is still polled for its close.
      const std::uint64_t left = announced - sent[i];
      if (left == 0) continue;
      // Takes at most 256 KiB a turn, so that no socket starves the others. MSG_NOSIGNAL turns a
      // write to a closed connection into an error instead of a SIGPIPE that would kill the test.
      // A partial send needs no offset, because every payload byte is the same.
      const ssize_t n = ::send(fds[i], payload.data(), std::min<std::uint64_t>(left, payload.size()),
                               MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) sent[i] += static_cast<std::uint64_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ended[i] = true;
    }
    // Sampled once per round over all sockets. A failed reading of -1 cannot raise the maximum.
    resident_peak = std::max(resident_peak, resident_kib(app.pid()));
    std::this_thread::sleep_for(2ms);
  }
  const auto closed = std::count(ended.begin(), ended.end(), true);
  std::uint64_t sent_total = 0;
  for (std::uint64_t bytes : sent) sent_total += bytes;
  std::printf("%zu viewer sockets announcing 60 MiB each: %ld closed by the program, %.1f MiB of payload sent "
              "in all; resident %ld KiB before, %ld KiB at most\n",
              sockets.size(), static_cast<long>(closed), static_cast<double>(sent_total) / (1024.0 * 1024.0),
              resident_before, resident_peak);
  // Every socket must have been ended within the time limit. One that the program merely stopped
  // reading from would stay open and fail here.
  EXPECT_EQ(closed, static_cast<long>(sockets.size()));
  // Far below one socket's 60 MiB, let alone 32 of them.
  EXPECT_LT(resident_peak - resident_before, 48 * 1024) << "KiB grown";
  // The program must also still answer commands after refusing all the sockets.
  EXPECT_FALSE(invoke("runtime_status", json::object()).contains("failed"));
}

}  // namespace
