#include "knowledge/governance/runtime_engine_sink.h"

#include <tuple>

#include <boost/system/system_error.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/event_log.h"
#include "core/random.h"
#include "ports/rag_error.h"

namespace ombrix::knowledge {
namespace {

using Error = KnowledgeGovernanceError;

Error sink_error(std::string_view summary) {
  return Error::engine(IngestFailureCategory::EngineFailed, std::string(summary));
}

struct JobReport {
  bool failed = true;
  bool refused = false;
  std::string status;
  // A refusal's reason in the user's language; the engine's own text stays behind.
  std::string refusal_reason{};
};

using ReportChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, JobReport)>;

// The job's end of the one-shot channel. However the job ends (report
// sent, aborted at a suspension point, or never started and dropped), the
// waiting side wakes: without a report, the channel is closed.
class ReportSender {
 public:
  explicit ReportSender(std::shared_ptr<ReportChannel> channel) : channel_(std::move(channel)) {}
  ReportSender(ReportSender&& other) noexcept : channel_(std::move(other.channel_)) {}
  ReportSender& operator=(ReportSender&&) = delete;
  ReportSender(const ReportSender&) = delete;
  ReportSender& operator=(const ReportSender&) = delete;
  ~ReportSender() {
    if (channel_) channel_->close();
  }

  void send(JobReport report) {
    if (!channel_) return;
    channel_->try_send(boost::system::error_code{}, std::move(report));
    channel_.reset();
  }

 private:
  std::shared_ptr<ReportChannel> channel_;
};

// Every document of the library is ingested alike: owned by the one local
// user, not public, and answered only once it is in every store.
IngestRequest library_ingest_request(std::string doc_id, std::string display_name, FileBytes bytes) {
  IngestRequest request;
  request.content = std::move(bytes);
  request.filename = std::move(display_name);
  request.doc_id = std::move(doc_id);
  request.platform = "knowledge";
  request.source = "library";
  request.org_id = "local";
  request.user_id = "local";
  request.is_public = false;
  request.wait_for_completion = true;
  return request;
}

boost::asio::awaitable<void> ingest_job(std::shared_ptr<SinkEngine> engine, IngestRequest request,
                                        std::shared_ptr<SinkRuntime> runtime, std::string name,
                                        ReportSender sender) {
  auto report = co_await engine->ingest(std::move(request));
  const std::uint8_t outcome = !report ? 2 : *report == "completed" ? 0 : 1;
  runtime->record_task_outcome(name, outcome);
  runtime->unregister_task(name);
  if (report) {
    sender.send(JobReport{false, false, std::move(report).value()});
  } else if (report.error().code == kConversionEndedProgramCode) {
    // Not the file's fault: listed as not taken in, with the step that
    // tries it again, rather than as a file that cannot be read.
    sender.send(JobReport{true, false, {}, report.error().reason});
  } else {
    const bool refused = report.error().permanent;
    sender.send(JobReport{true, refused, {}, refused ? report.error().reason : std::string()});
  }
}

// Ends an ingest that a stop of the program cut off without an answer, so
// that its caller records nothing: the document stays pending and the next
// start resumes it. A stop is never the file's failure.
[[noreturn]] void end_unanswered() { throw boost::system::system_error(boost::asio::error::operation_aborted); }

}  // namespace

boost::asio::awaitable<GovernanceStatus> RuntimeEngineSink::ingest(std::string doc_id, std::string display_name,
                                                                   FileBytes bytes) {
  auto engine = runtime_->current_engine();
  if (!engine) {
    if (runtime_->shutting_down()) end_unanswered();
    Error unavailable = sink_error(kSinkEngineNotReady);
    unavailable.refusal_reason = runtime_->unavailable_reason();
    unavailable.engine_not_ready = true;
    co_return make_err(std::move(unavailable));
  }

  IngestRequest request = library_ingest_request(doc_id, std::move(display_name), std::move(bytes));
  auto executor = co_await boost::asio::this_coro::executor;
  auto channel = std::make_shared<ReportChannel>(executor, 1);
  std::string name = doc_id + "#" + uuid_v4();

  if (!runtime_->admit_task(name, ingest_job(std::move(engine), std::move(request), runtime_, name,
                                             ReportSender(channel)))) {
    if (runtime_->shutting_down()) end_unanswered();
    // Closed while the engine is built again (a provider or model switch):
    // the file is not to blame, and the engine published next takes it up.
    Error closed = sink_error(kSinkAdmissionClosed);
    closed.refusal_reason = runtime_->unavailable_reason();
    closed.engine_not_ready = true;
    co_return make_err(std::move(closed));
  }
  auto [error, report] = co_await channel->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (runtime_->shutting_down() && (error || report.failed)) end_unanswered();
  if (error) {
    // A waiter that was itself cancelled ends here without an answer, so
    // that its caller records nothing: the job runs on, and a document whose
    // run was cut off stays pending for the next start.
    auto cancellation = co_await boost::asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != boost::asio::cancellation_type::none) end_unanswered();
    co_return make_err(sink_error(kSinkIngestInterrupted));
  }
  if (report.refused) {
    Error refused = Error::engine(IngestFailureCategory::ParseFailed, std::string(kSinkDocumentRefused));
    refused.refusal_reason = std::move(report.refusal_reason);
    co_return make_err(std::move(refused));
  }
  if (report.failed || report.status != "completed") {
    Error incomplete = sink_error(kSinkIngestIncomplete);
    // Said only for what is not the file's fault but needs the user's step
    // (see ingest_job); any other failure keeps the general answer.
    if (report.failed) incomplete.refusal_reason = std::move(report.refusal_reason);
    co_return make_err(std::move(incomplete));
  }
  co_return Unit{};
}

boost::asio::awaitable<GovernanceStatus> RuntimeEngineSink::delete_document(std::string doc_id) {
  auto engine = runtime_->current_engine();
  if (!engine) co_return make_err(sink_error(kSinkEngineNotReady));
  constexpr int kAttempts = 3;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (runtime_->abort_tasks_with_prefix(doc_id) > 0) {
      // The engine still counts an aborted ingest as processing and would
      // refuse the delete until told otherwise.
      auto marked = co_await engine->set_document_failed(doc_id);
      if (!marked) {
        log_event(EventLevel::Warn, "dead-letter interrupted ingest failed", {{"error", marked.error().message}});
      }
    }
    auto deleted = co_await engine->delete_document(doc_id);
    if (deleted) co_return Unit{};
    if (deleted.error().code != kDocumentProcessingCode) break;
  }
  co_return make_err(sink_error(kSinkDeleteFailed));
}

}  // namespace ombrix::knowledge
