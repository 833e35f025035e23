/*
 * Implements the event bus. Each subscribe replaces the subscriber list under the mutex with a new
 * list one entry longer. Each emit stamps the current time into an envelope and calls every
 * subscriber in a snapshot of the list taken under the mutex and used after releasing it.
 */
#include "velto/observability/bus.hpp"

#include "velto/core/clock.hpp"

namespace velto::observability {

EventBus::EventBus() : inner_(std::make_shared<Inner>()) {}

void EventBus::subscribe(Subscriber subscriber) const {
  // The subscriber is wrapped before the lock is taken, so that allocation does not happen while
  // holding it.
  auto entry = std::make_shared<const Subscriber>(std::move(subscriber));
  std::lock_guard lock(inner_->mutex);
  // A new list is built instead of appending in place, because a deliver may be walking the old
  // list without the lock.
  auto next = std::make_shared<List>();
  next->reserve(inner_->list->size() + 1);
  *next = *inner_->list;
  next->push_back(std::move(entry));
  inner_->list = std::move(next);
}

std::size_t EventBus::subscriber_count() const {
  std::lock_guard lock(inner_->mutex);
  return inner_->list->size();
}

void EventBus::deliver(const EventEnvelope& envelope) const {
  std::shared_ptr<const List> list;
  {
    std::lock_guard lock(inner_->mutex);
    list = inner_->list;
  }
  // A subscriber added during this loop is not in the snapshot, so it first sees the next
  // envelope.
  for (const auto& subscriber : *list) (*subscriber)(envelope);
}

void EventBus::emit(Event event) const {
  const std::int64_t now = agents_core::now_ms();
  // Besides the timestamp and the event, every member is left empty or null.
  const EventEnvelope envelope{now, std::nullopt, std::nullopt, std::nullopt, {}, std::move(event)};
  deliver(envelope);
}

void EventBus::emit_run(Event event, RunId run_id, std::optional<RunId> parent_run_id) const {
  const std::int64_t now = agents_core::now_ms();
  const EventEnvelope envelope{now,
                               std::nullopt,
                               std::move(run_id),
                               std::move(parent_run_id),
                               {},
                               std::move(event)};
  deliver(envelope);
}

}  // namespace velto::observability
