#pragma once
// The process-local event bus: a synchronous fan-out of event envelopes to
// every subscriber, in subscription order, on the emitting thread.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "velto/core/events.hpp"
#include "velto/core/ids.hpp"

namespace velto::observability {

using agents_core::Event;
using agents_core::EventEnvelope;
using agents_core::RunId;

// Called once per emitted envelope, on the emitting thread. The envelope is
// valid only during the call: keep a copy of whatever is needed later.
using Subscriber = std::move_only_function<void(const EventEnvelope&) const>;

// A shared handle: every copy reaches the same subscriber list. Subscribers
// are only ever added; the list (and what each subscriber holds) goes with
// the last handle.
class EventBus {
 public:
  EventBus();

  // Appends `subscriber` at the end of the list.
  void subscribe(Subscriber subscriber) const;
  // Stamps an envelope without run ids and hands it to every subscriber.
  void emit(Event event) const;
  // The same, with the run id and the optional parent run id set.
  void emit_run(Event event, RunId run_id, std::optional<RunId> parent_run_id) const;

  // Subscribers now on the list.
  std::size_t subscriber_count() const;

 private:
  using List = std::vector<std::shared_ptr<const Subscriber>>;
  struct Inner {
    mutable std::mutex mutex;
    // Replaced, never changed in place: an emit takes the current list under
    // the lock and calls it after releasing the lock, so a subscriber may
    // emit, subscribe or attach on this same bus from inside its call, and a
    // subscriber that waits for another thread never holds the bus lock.
    std::shared_ptr<const List> list = std::make_shared<const List>();
  };

  void deliver(const EventEnvelope& envelope) const;

  std::shared_ptr<Inner> inner_;
};

}  // namespace velto::observability
