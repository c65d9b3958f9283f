#include "app/diagnostics_setup.h"

#include "core/event_log.h"

namespace ombrix::app {

namespace {

class StoreAuditSink final : public DiagnosticsSink {
 public:
  explicit StoreAuditSink(std::shared_ptr<diagnostics::DiagnosticsStore> store) : store_(std::move(store)) {}

  // Redacted on the store's writer thread: the request that produced the
  // entry only queues it.
  DiagnosticRecordOutcome record(DiagnosticLogEntry entry) override {
    switch (store_->hand_over(std::move(entry))) {
      case diagnostics::DiagnosticRecordOutcome::Queued: return DiagnosticRecordOutcome::Queued;
      case diagnostics::DiagnosticRecordOutcome::Rejected: return DiagnosticRecordOutcome::Rejected;
      case diagnostics::DiagnosticRecordOutcome::Dropped: return DiagnosticRecordOutcome::Dropped;
    }
    return DiagnosticRecordOutcome::Dropped;
  }

 private:
  std::shared_ptr<diagnostics::DiagnosticsStore> store_;
};

}  // namespace

std::shared_ptr<DiagnosticsSink> mcp_audit_sink(std::shared_ptr<diagnostics::DiagnosticsStore> store) {
  return std::make_shared<StoreAuditSink>(std::move(store));
}

std::shared_ptr<diagnostics::DiagnosticsStore> open_diagnostics_store(const std::filesystem::path& path) {
  std::string kind;
  if (auto migrated = diagnostics::open_diagnostics_database(path); !migrated) {
    kind = domain::domain_db_error_name(migrated.error());
  } else {
    auto store = diagnostics::DiagnosticsStore::open(domain::DatabaseHandle::at(path),
                                                     diagnostics::diagnostics_connector());
    if (store) return std::move(store).value();
    kind = std::move(store).error();
  }
  log_event(EventLevel::Warn, "diagnostics store unavailable; diagnostic writes will be dropped", {{"kind", kind}});
  return diagnostics::DiagnosticsStore::disabled(path);
}

}  // namespace ombrix::app
