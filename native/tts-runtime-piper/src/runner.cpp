/*
 * Supplies the profile that specialises the shared EngineLessRunner for this backend. It gives the
 * backend and transport kinds it reports, where its capabilities come from, and the fixed texts
 * for the load warning and the synthesis and streaming errors. The profile is a constexpr static,
 * so it needs no run-time setup.
 */
#include "velto/tts-runtime-piper/runner.hpp"

namespace velto::tts {

template <>
const EngineLessProfile& PiperRunner::profile() {
  // synthesize_error and synthesize_error_tail are the two halves of one message, split where the
  // voice id goes.
  static constexpr EngineLessProfile profile{
      .backend_kind = TtsBackendKind::Named::piper,
      .transport_kind = stt::TransportKind::local_model,
      .capabilities = &piper_capabilities,
      .warning_target = "velto_agents_tts_runtime_piper::runner",
      .warning = "velto-agents-tts-runtime-piper: built without `piper-ort` feature; synthesize() will return ModelLoad errors. Rebuild with --features piper-ort to enable on-device inference.",
      .checks_request = true,
      .synthesize_error = "velto-agents-tts-runtime-piper: ORT pipeline not yet wired in this revision (voice=",
      .synthesize_error_tail = "). Track upstream velto-infer-runtime-ort completion or enable --features piper-ort once the binding lands.",
      .stream_error = "velto-agents-tts-runtime-piper: streaming pipeline pending; rebuild with --features piper-ort once the ORT binding lands.",
  };
  return profile;
}

}  // namespace velto::tts
