#pragma once
// The viewer socket: admission of the opening handshake, the connection loop
// that owns the socket, and the request tasks it starts.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <nlohmann/json.hpp>

#include "core/error_envelope.h"
#include "core/result.h"
#include "http_server/router.h"
#include "viewer/protocol.h"
#include "viewer/session_registry.h"

namespace ombrix::viewer {

struct HandlerOutcome {
  nlohmann::json result;
  std::optional<std::int64_t> content_version;
};

// Where the requests of workbook sessions are answered. Calls run on a
// blocking pool and may take long; the viewer bounds the wait, not the call.
class ViewerBackend {
 public:
  virtual ~ViewerBackend() = default;
  // Any method of a workbook session ("ready", "attach", "detach",
  // "read_range", "metadata.sheets", "metadata.workbook"). `holder_id`
  // names this viewer connection to the workbook's holders.
  virtual Result<HandlerOutcome, ErrorEnvelope> answer(const std::string& workbook_id, const ViewerRequest& request,
                                                       const std::string& holder_id) = 0;
  // The connection that registered `holder_id` ended.
  virtual void release_holder(const std::string& workbook_id, const std::string& holder_id) = 0;
};

// Rows and cells a read may ask for; a larger range cannot fit the 1 MiB
// answer, so it is refused before the engine is asked.
inline constexpr std::uint64_t kMaxReadRows = 1000;
inline constexpr std::uint64_t kMaxReadCells = kMaxViewerMessageBytes / 12;

// A read_range whose range is not A1 or is too large to answer.
Status<ErrorEnvelope> check_read_range(const ViewerRequest& request);

// Answers a request of a document session, or refuses its method.
Result<HandlerOutcome, ErrorEnvelope> dispatch_docs_request(const SessionBinding& binding,
                                                            const ViewerRequest& request);

struct SocketServices {
  std::shared_ptr<BrowserSessionRegistry> registry;
  std::shared_ptr<ViewerBackend> backend;
  // Where blocking backend calls run.
  boost::asio::any_io_executor blocking;
};

// Checks a socket's opening handshake on `/{app}/session/{id}/ws`; on
// success the context carries the takeover that starts the loop and the
// answer is 101, else a bare refusal status.
boost::asio::awaitable<http::Response> upgrade_viewer_socket(SocketServices services, http::RequestContext& context,
                                                             std::string app_text, std::string public_session_id,
                                                             std::optional<std::string> session_secret);

}  // namespace ombrix::viewer
