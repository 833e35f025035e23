/*
 * Supplies the profile that specialises the shared EngineLessRunner for this backend, reported as
 * a hybrid transport, along with its capabilities function and fixed warning and error texts.
 * Unlike the on-device profile, it leaves checks_request and synthesize_error_tail out, so both
 * take their default member values.
 */
#include "velto/tts-runtime-xtts/runner.hpp"

namespace velto::tts {

template <>
const EngineLessProfile& XttsRunner::profile() {
  static constexpr EngineLessProfile profile{
      .backend_kind = TtsBackendKind::Named::xtts_v2,
      .transport_kind = stt::TransportKind::hybrid,
      .capabilities = &xtts_capabilities,
      .warning_target = "velto_agents_tts_runtime_xtts::runner",
      .warning = "velto-agents-tts-runtime-xtts: built without `xtts-http` feature; synthesize() will return ModelLoad errors. Rebuild with --features xtts-http once a colocated Coqui XTTS Python server is running.",
      .synthesize_error = "velto-agents-tts-runtime-xtts: HTTP client to colocated Coqui XTTS server not yet wired in this revision. Rebuild with --features xtts-http once the binding lands.",
      .stream_error = "velto-agents-tts-runtime-xtts: streaming pipeline pending; rebuild with --features xtts-http.",
  };
  return profile;
}

}  // namespace velto::tts
