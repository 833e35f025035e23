/*
 * Tests EngineLessRunner through two profile specializations: an on-device runner that checks each
 * request against its capabilities before failing, and a server runner that answers every request
 * with its engine error. The tests cover one warning per construction, the kinds and capabilities
 * read from the profile, and the exact error strings for synthesis, streaming and realtime. Each
 * call is driven to completion with rt::block_on.
 */
#include "velto/log/log.hpp"
#include "velto/runtime/runtime.hpp"
#include "velto/tts-core/engine_less.hpp"
#include "velto/tts-core/mock.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velto::tts {

// Two backends of the two outlines: one that checks the request before the
// missing engine, and one that answers every request with the engine error.
struct OnDeviceConfig {
  std::string model_path;
};
struct ServerConfig {
  std::string endpoint;
};
using OnDeviceRunner = EngineLessRunner<OnDeviceConfig>;
using ServerRunner = EngineLessRunner<ServerConfig>;

template <>
const EngineLessProfile& OnDeviceRunner::profile() {
  // With checks_request set, a library voice gets past the checks, and its name is placed between
  // synthesize_error and synthesize_error_tail. The test expects "no engine (voice=x)." for voice
  // "x".
  static constexpr EngineLessProfile profile{
      .backend_kind = TtsBackendKind::Named::kokoro,
      .transport_kind = stt::TransportKind::local_model,
      .capabilities = &MockTextToSpeech::mock_capabilities,
      .warning_target = "on_device::runner",
      .warning = "on-device engine missing",
      .checks_request = true,
      .synthesize_error = "no engine (voice=",
      .synthesize_error_tail = ").",
      .stream_error = "no on-device stream",
  };
  return profile;
}

template <>
const EngineLessProfile& ServerRunner::profile() {
  // This profile leaves checks_request unset and sets realtime_error, which the tests expect to
  // see instead of capability errors.
  static constexpr EngineLessProfile profile{
      .backend_kind = TtsBackendKind::Named::moss_tts,
      .transport_kind = stt::TransportKind::hybrid,
      .capabilities = &MockTextToSpeech::mock_capabilities,
      .warning_target = "server::runner",
      .warning = "server client missing",
      .synthesize_error = "no server client",
      .stream_error = "no server stream",
      .realtime_error = "no realtime client",
  };
  return profile;
}

namespace {

// A speech request saying "hi" with default options; only the voice varies between cases.
SynthesisRequest speech(VoiceRef voice) { return {SynthesisRequest::Speech{"hi", std::move(voice), {}}}; }

struct Captured {
  std::string target;
  std::string message;
};

// Records the warning events emitted while it lives.
class WarningLog {
 public:
  WarningLog() {
    // Only warn-level events are kept, so other log output during a test does not disturb the
    // counts.
    log::set_sink([this](const log::Event& e) {
      if (e.level == log::Level::warn) events.push_back({std::string(e.target), std::string(e.message)});
    });
  }
  // The sink captures this, so it is reset before the object dies; otherwise a later log event
  // would call into a destroyed WarningLog.
  ~WarningLog() { log::set_sink({}); }
  std::vector<Captured> events;
};

std::string error_of(const TextToSpeech& tts, SynthesisRequest request) {
  auto r = rt::block_on(tts.synthesize(std::move(request)));
  // Success maps to "ok", so a test that expects an error string fails with a readable mismatch.
  return r ? "ok" : r.error().to_string();
}

// Two create calls produce exactly two events, while the copy and the move add none. The config
// still survives both the copy and the move.
TEST(EngineLess, EachConstructionWarnsOnceAndCopiesDoNot) {
  WarningLog log;
  auto runner = OnDeviceRunner::create({"/nonexistent/model.onnx"});
  ASSERT_TRUE(runner);
  OnDeviceRunner copy = *runner;
  OnDeviceRunner moved = std::move(copy);
  auto server = ServerRunner::create({"http://127.0.0.1:1/"});
  ASSERT_EQ(log.events.size(), 2u);
  EXPECT_EQ(log.events[0].target, "on_device::runner");
  EXPECT_EQ(log.events[0].message, "on-device engine missing");
  EXPECT_EQ(log.events[1].target, "server::runner");
  EXPECT_EQ(log.events[1].message, "server client missing");
  EXPECT_EQ(moved.config().model_path, "/nonexistent/model.onnx");
  EXPECT_EQ(server->config().endpoint, "http://127.0.0.1:1/");
}

TEST(EngineLess, KindsAndRecordComeFromTheProfile) {
  auto device = *OnDeviceRunner::create({});
  auto server = *ServerRunner::create({});
  EXPECT_EQ(device.backend_kind(), TtsBackendKind(TtsBackendKind::Named::kokoro));
  EXPECT_EQ(server.backend_kind(), TtsBackendKind(TtsBackendKind::Named::moss_tts));
  EXPECT_EQ(device.transport_kind(), stt::TransportKind::local_model);
  EXPECT_EQ(server.transport_kind(), stt::TransportKind::hybrid);
  // The pointer comparison relies on the mock's capabilities being a single static object.
  EXPECT_EQ(&device.capabilities(), &MockTextToSpeech::mock_capabilities());
}

TEST(EngineLess, OnDeviceChecksTheRequestBeforeTheEngine) {
  auto device = *OnDeviceRunner::create({});
  const std::string unsupported = "capability not supported by backend: ";
  struct Case {
    SynthesisRequest request;
    std::string error;
  };
  // The five rejected request kinds come before the engine is reached. The library voice is echoed
  // verbatim, even when its name is empty.
  const Case cases[] = {
      {{SynthesisRequest::Dialogue{{{"a", "hi"}}, {}, {}}}, unsupported + "dialogue_multispeaker"},
      {{SynthesisRequest::SoundEffect{"rain", 2.0f, {}}}, unsupported + "sound_effects"},
      {speech({VoiceRef::Described{"calm"}}), unsupported + "voicegen_from_text"},
      {speech({VoiceRef::Cloned{}}), unsupported + "voice_cloning"},
      {speech({VoiceRef::Custom{}}), unsupported + "custom_voice"},
      {speech({VoiceRef::Library{"not-configured/?"}}), "model load failed: no engine (voice=not-configured/?)."},
      {speech({VoiceRef::Library{""}}), "model load failed: no engine (voice=)."},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(device, c.request), c.error);
}

TEST(EngineLess, ServerAnswersEveryRequestWithTheEngineError) {
  auto server = *ServerRunner::create({});
  const SynthesisRequest requests[] = {
      {SynthesisRequest::Dialogue{{{"a", "hi"}}, {}, {}}},
      {SynthesisRequest::SoundEffect{"rain", 2.0f, {}}},
      speech({VoiceRef::Described{"calm"}}),
      speech({VoiceRef::Library{"x"}}),
  };
  // Without request checks, even the requests the on-device runner rejects reach the server's
  // engine error.
  for (const auto& r : requests) EXPECT_EQ(error_of(server, r), "model load failed: no server client");
}

TEST(EngineLess, StreamsAndRealtime) {
  auto device = *OnDeviceRunner::create({});
  auto server = *ServerRunner::create({});
  auto stream = [](const TextToSpeech& tts) {
    return rt::block_on(tts.synthesize_stream(speech({VoiceRef::Library{"x"}}))).error().to_string();
  };
  auto realtime = [](const TextToSpeech& tts) {
    return rt::block_on(tts.open_realtime({})).error().to_string();
  };
  EXPECT_EQ(stream(device), "model load failed: no on-device stream");
  EXPECT_EQ(stream(server), "model load failed: no server stream");
  // The on-device runner has no realtime error text of its own, and the test expects a capability
  // error here instead.
  EXPECT_EQ(realtime(device), "capability not supported by backend: realtime_bidirectional");
  EXPECT_EQ(realtime(server), "model load failed: no realtime client");
}

}  // namespace
}  // namespace velto::tts
