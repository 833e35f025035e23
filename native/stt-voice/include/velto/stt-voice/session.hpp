#pragma once
// The turn-taking layer over one live transcription.
//
// A voice session takes a StreamingSession, reads its events in a task of its
// own on the shared runtime, and turns them into VoiceEvents on a queue of 64
// items. Closing it, or dropping it, stops the task at its next wait, which
// releases the streaming session.
#include "velto/runtime/queue.hpp"
#include "velto/runtime/runtime.hpp"
#include "velto/stt-core/speech_to_text.hpp"
#include "velto/stt-voice/vad.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace velto::voice {

struct VoiceMode {
  enum class Kind { live, turn_based };
  Kind kind = Kind::live;
  std::uint32_t silence_ms = 0;  // turn_based: reported as the silence that closed a turn

  static VoiceMode live() { return {}; }
  static VoiceMode turn_based(std::uint32_t silence_ms) { return {Kind::turn_based, silence_ms}; }

  friend bool operator==(const VoiceMode&, const VoiceMode&) = default;
};

std::string_view to_string(VoiceMode::Kind kind);  // "live", "turn_based"

struct VoiceEvent {
  struct PartialTranscript {
    std::string text;
    friend bool operator==(const PartialTranscript&, const PartialTranscript&) = default;
  };
  struct UserTurn {
    std::string text;
    stt::Segment segment;
    friend bool operator==(const UserTurn&, const UserTurn&) = default;
  };
  struct SpeakerChange {
    stt::SpeakerTag speaker;
    friend bool operator==(const SpeakerChange&, const SpeakerChange&) = default;
  };
  struct SilenceDetected {
    std::uint32_t duration_ms = 0;
    friend bool operator==(const SilenceDetected&, const SilenceDetected&) = default;
  };
  struct InterimWord {
    stt::Word word;
    friend bool operator==(const InterimWord&, const InterimWord&) = default;
  };

  std::variant<PartialTranscript, UserTurn, SpeakerChange, SilenceDetected, InterimWord> value;

  // "partial_transcript", "user_turn", "speaker_change", "silence_detected", "interim_word".
  std::string_view kind() const;

  friend bool operator==(const VoiceEvent&, const VoiceEvent&) = default;
};

// {"kind":…} beside the members: "text" for a partial transcript; "text" and
// "segment" for a user turn; the speaker tag's "id" and "label"; "duration_ms";
// the word's "text", "start_ms", "end_ms", "confidence".
json::Value to_json(const VoiceEvent& event);

using VoiceItem = stt::Result<VoiceEvent>;

class VoiceSession {
 public:
  static constexpr std::size_t queue_capacity = 64;

  // Takes the session and starts the voice task; does not wait. Without a
  // detector an EnergyVad with the threshold 0.01 is installed.
  static VoiceSession open(VoiceMode mode, std::unique_ptr<stt::StreamingSession> session,
                           std::unique_ptr<Vad> vad = nullptr);

  VoiceSession(VoiceSession&&) noexcept = default;
  VoiceSession& operator=(VoiceSession&& other) noexcept;
  // Stops the voice task, as close() does.
  ~VoiceSession();

  // The next item, or nullopt once the task has ended and the queue is drained.
  boost::asio::awaitable<std::optional<VoiceItem>> next_event() const;
  // The next item if it can be had without waiting: an item, or nullopt
  // inside once the task has ended and the queue is drained; nullopt outside
  // when nothing is queued yet.
  std::optional<std::optional<VoiceItem>> try_next_event() const {
    auto got = queue_->try_recv();
    if (got) return std::optional<VoiceItem>(std::move(*got));
    if (got.error() == rt::QueueError::empty) return std::nullopt;
    return std::optional<VoiceItem>();
  }
  // Stops the task at its next wait without waiting for it; items already queued
  // stay readable. A pending turn is not released. Idempotent.
  void close() const;
  VoiceMode mode() const { return mode_; }

 private:
  VoiceSession(VoiceMode mode, std::shared_ptr<const rt::Receiver<VoiceItem>> queue, rt::Task task)
      : mode_(mode), queue_(std::move(queue)), task_(std::move(task)) {}

  VoiceMode mode_;
  std::shared_ptr<const rt::Receiver<VoiceItem>> queue_;
  rt::Task task_;
};

}  // namespace velto::voice
