// The session recorder of the exchange benchmarks: the capture hooks over
// in-memory stores, whose writer takes each finished session's snapshot and
// drops it at once. Encoding the row and SQLite's own cost are BM_SaveSession's;
// keeping every row would make the figures grow with the run.
#pragma once

#include <memory>

#include "core/recorder/hooks_persistence.hpp"
#include "core/recorder/session_hooks.hpp"
#include "core/storage_writer.hpp"
#include "metrics/metrics.hpp"
#include "support/fake_session_storage.hpp"
#include "support/recording_connection_storage.hpp"
#include "utils/broadcast.hpp"

namespace vantrel::bench {

class DroppingWriter final : public core::StorageWriter {
 public:
  bool queue_session(std::shared_ptr<const core::SessionData>& session, core::WriteOutcome& done,
                     core::WriterWake&) override {
    session.reset();
    if (done) done(utils::Result<void>{});
    return true;
  }
  bool queue_connection(core::Connection&, core::WriteOutcome& done, core::WriterWake&) override {
    if (done) done(utils::Result<void>{});
    return true;
  }
  void queue_flush(core::WriterWake done) override { done(); }
};

inline std::shared_ptr<core::SessionHooks> in_memory_recorder() {
  auto sessions = std::make_shared<testing_support::FakeSessionStorage>();
  auto connections = std::make_shared<testing_support::RecordingConnectionStorage>();
  auto [tx, rx] = utils::broadcast::channel<core::SessionEventPtr>(64);
  core::PersistenceHook hook{sessions, connections, std::nullopt, true, std::make_shared<DroppingWriter>()};
  hook = core::with_event_sender(std::move(hook), tx);
  auto persistence = std::make_shared<const core::PersistenceHook>(std::move(hook));
  return core::SessionHooks::create(std::move(tx), std::move(persistence), std::make_shared<metrics::Metrics>());
}

}  // namespace vantrel::bench
