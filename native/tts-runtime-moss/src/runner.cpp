/*
 * Supplies the profile the generic engine-less runner reads for this backend. It holds the backend
 * kind, hybrid transport and capability function, plus the texts reported instead of synthesizing.
 * Unlike the on-device profile, it sets a realtime error and leaves checks_request and
 * synthesize_error_tail at their defaults.
 */
#include "velto/tts-runtime-moss/runner.hpp"

namespace velto::tts {

template <>
const EngineLessProfile& MossTtsRunner::profile() {
  static constexpr EngineLessProfile profile{
      .backend_kind = TtsBackendKind::Named::moss_tts,
      .transport_kind = stt::TransportKind::hybrid,
      .capabilities = &moss_capabilities,
      .warning_target = "velto_agents_tts_runtime_moss::runner",
      .warning = "velto-agents-tts-runtime-moss: built without `moss-http` feature; synthesize() will return ModelLoad errors. Rebuild with --features moss-http once a colocated MOSS-TTS server is running.",
      .synthesize_error = "velto-agents-tts-runtime-moss: HTTP client to colocated MOSS-TTS server not yet wired in this revision. Rebuild with --features moss-http once the binding lands.",
      .stream_error = "velto-agents-tts-runtime-moss: streaming HTTP client pending; rebuild with --features moss-http once the binding lands.",
      .realtime_error = "velto-agents-tts-runtime-moss: realtime WS client pending; rebuild with --features moss-http once the binding lands.",
  };
  return profile;
}

}  // namespace velto::tts
