/*
 * Gives each QueueError a readable message, and any value outside the listed cases a generic one.
 */
#include "velto/runtime/queue.hpp"

namespace velto::rt {

std::string_view to_string(QueueError error) {
  switch (error) {
    case QueueError::receiver_gone: return "receiver gone";
    case QueueError::senders_gone: return "all senders gone";
    case QueueError::closed: return "queue closed";
    case QueueError::full: return "queue full";
    case QueueError::empty: return "queue empty";
  }
  return "queue error";
}

}  // namespace velto::rt
