/*
 * Supplies the profile the generic engine-less runner reads for this backend. It holds the backend
 * kind, local-model transport and capability function, plus the warning and error texts the runner
 * reports in place of synthesis. The profile is a constexpr static, so every call returns the same
 * object.
 */
#include "velto/tts-runtime-kokoro/runner.hpp"

namespace velto::tts {

template <>
const EngineLessProfile& KokoroRunner::profile() {
  // synthesize_error ends with "(voice=" and the tail opens with ")", so the two are joined around
  // a voice name.
  static constexpr EngineLessProfile profile{
      .backend_kind = TtsBackendKind::Named::kokoro,
      .transport_kind = stt::TransportKind::local_model,
      .capabilities = &kokoro_capabilities,
      .warning_target = "velto_agents_tts_runtime_kokoro::runner",
      .warning = "velto-agents-tts-runtime-kokoro: built without `kokoro-ort` feature; synthesize() will return ModelLoad errors. Rebuild with --features kokoro-ort to enable on-device inference.",
      .checks_request = true,
      .synthesize_error = "velto-agents-tts-runtime-kokoro: ORT pipeline not yet wired in this revision (voice=",
      .synthesize_error_tail = "). Rebuild with --features kokoro-ort once the binding lands.",
      .stream_error = "velto-agents-tts-runtime-kokoro: streaming pipeline pending; rebuild with --features kokoro-ort once the ORT binding lands.",
  };
  return profile;
}

}  // namespace velto::tts
