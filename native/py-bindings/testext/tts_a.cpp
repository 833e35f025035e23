// Probes for the tts records, requests and factories: records built from
// plain values (ones the mock backend never produces), the content of a
// request or voice object read back, and the configuration a factory builds.
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "../src/tts_internal.hpp"
#include "testext.hpp"
#include "velto/py/conv.hpp"
#include "velto/tts-core/mock.hpp"
#include "velto/tts-runtime-elevenlabs/runner.hpp"
#include "velto/tts-runtime-gemini-live/runner.hpp"
#include "velto/tts-runtime-kokoro/runner.hpp"
#include "velto/tts-runtime-moss/runner.hpp"
#include "velto/tts-runtime-openai-realtime/runner.hpp"
#include "velto/tts-runtime-openai/runner.hpp"
#include "velto/tts-runtime-piper/runner.hpp"
#include "velto/tts-runtime-xtts/runner.hpp"

namespace velto::py::testext {
namespace {

using velto::json::Value;
namespace vs = velto::stt;
namespace vt = velto::tts;

// ---- reading plain values ------------------------------------------------------------

bool has(const Value& v, const char* key) { return v.contains(key) && !v[key].is_null(); }

// A key whose value is JSON null counts as absent, as `has` decides, so both give nullopt rather
// than an empty string.
std::optional<std::string> opt_text(const Value& v, const char* key) {
  if (!has(v, key)) return std::nullopt;
  return v[key].get<std::string>();
}
// A number, or "nan", "inf" and "-inf" for the values JSON cannot carry.
float f32_of(const Value& v) {
  // Strings stand in for the non-finite values: "nan" and "inf" map to their own values, and every
  // other string, "-inf" included, maps to negative infinity.
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    return s == "nan" ? NAN : s == "inf" ? INFINITY : -INFINITY;
  }
  // JSON numbers arrive as doubles and are narrowed to float, so 0.1 comes back as the nearest
  // float rather than exactly 0.1.
  return static_cast<float>(v.get<double>());
}
// Same null-as-absent rule as opt_text, with the value decoded by f32_of so "nan" and "inf"
// strings are accepted.
std::optional<float> opt_f32(const Value& v, const char* key) {
  if (!has(v, key)) return std::nullopt;
  return f32_of(v[key]);
}

// "mp3", or {"kind": "pcm", "sample_rate": .., "channels": .., "sample": ..},
// or {"kind": "mulaw", "sample_rate": ..}.
vs::AudioFormat format_of(const Value& v) {
  using K = vs::AudioKind;
  // The kind comes either from a bare string such as "mp3" or from the "kind" member of an object;
  // only pcm and mulaw need the object form for their extra members.
  std::string kind = v.is_string() ? v.get<std::string>() : v["kind"].get<std::string>();
  if (kind == "pcm") {
    std::string s = v["sample"].get<std::string>();
    // Any sample name other than "i16" or "i32" falls through to f32.
    auto sample = s == "i16" ? vs::SampleFormat::i16
                  : s == "i32" ? vs::SampleFormat::i32
                               : vs::SampleFormat::f32;
    // Channels are read as a 64-bit number and cast to 16 bits, so a value of 65537 would become
    // 1.
    return vs::AudioFormat::pcm(v["sample_rate"].get<std::uint32_t>(),
                                static_cast<std::uint16_t>(v["channels"].get<std::uint64_t>()),
                                sample);
  }
  if (kind == "mulaw") return vs::AudioFormat::mulaw(v["sample_rate"].get<std::uint32_t>());
  // Encoded kinds are matched by comparing each kind's to_string text with the given name; a name
  // that matches none of the eight reaches the ValueError below.
  for (K k : {K::wav, K::mp3, K::flac, K::ogg, K::opus, K::webm, K::mp4, K::aac})
    if (vs::to_string(k) == kind) return vs::AudioFormat::encoded(k);
  raise(PyExc_ValueError, "unknown format " + kind);
}

// Maps a name to a named backend kind by comparing it with each named kind's text(); a name that
// matches none, such as "mock", becomes a custom kind carrying that name.
vt::TtsBackendKind backend_of(const std::string& name) {
  using N = vt::TtsBackendKind::Named;
  for (N n : {N::elevenlabs, N::openai, N::openai_realtime, N::gemini_live, N::moss_tts,
              N::piper, N::kokoro, N::xtts_v2}) {
    if (vt::TtsBackendKind(n).text() == name) return n;
  }
  return vt::TtsBackendKind::custom(name);
}

// A missing, null or non-array value yields an empty list; each array element must hold "text",
// "start_ms" and "end_ms".
std::vector<vt::WordTiming> words_of(const Value& v) {
  std::vector<vt::WordTiming> out;
  if (!v.is_array()) return out;
  for (const auto& w : v)
    out.push_back({w["text"].get<std::string>(), w["start_ms"].get<std::uint32_t>(),
                   w["end_ms"].get<std::uint32_t>()});
  return out;
}

// ---- records -------------------------------------------------------------------------

// tts_a_audio_output(fields, samples=None, container=None): an AudioOutput from a
// dict of its plain fields ("format", "duration_secs", "characters_processed",
// "backend", "model_id", "voice_id_used", "cost_usd", "sample_rate",
// "channels"), a list of float samples and container bytes.
Ref tts_a_audio_output(PyObject*, const RawArgs& raw) {
  // Only "fields" is required; samples and container may be omitted or None.
  auto [fields, samples, container] =
      parse<3>({"tts_a_audio_output", {"fields", "samples", "container"}, 1}, raw);
  Value v = py_to_json(fields);
  vt::AudioOutput out;
  // Defaults when a key is absent or null: an mp3 encoded format, zero duration, and backend
  // "mock" (which becomes a custom kind via backend_of).
  out.format = has(v, "format") ? format_of(v["format"]) : vs::AudioFormat::encoded(vs::AudioKind::mp3);
  out.duration_secs = has(v, "duration_secs") ? f32_of(v["duration_secs"]) : 0.0f;
  // When absent, characters_processed, sample_rate and channels keep whatever AudioOutput's
  // default construction gave them.
  if (has(v, "characters_processed")) out.characters_processed = v["characters_processed"].get<std::uint32_t>();
  out.backend = backend_of(has(v, "backend") ? v["backend"].get<std::string>() : "mock");
  out.model_id = opt_text(v, "model_id");
  out.voice_id_used = opt_text(v, "voice_id_used");
  out.cost_usd = opt_f32(v, "cost_usd");
  if (has(v, "sample_rate")) out.sample_rate = v["sample_rate"].get<std::uint32_t>();
  if (has(v, "channels")) out.channels = static_cast<std::uint16_t>(v["channels"].get<std::uint64_t>());
  // Samples and container are only filled when passed and not None, so a test can build outputs
  // with either, both or neither.
  if (!is_none_or_missing(samples)) out.samples = conv_f32_list("samples", samples);
  if (!is_none_or_missing(container)) out.container = vs::SharedBytes(conv_bytes("container", container));
  return tts::new_audio_output(std::move(out));
}

// tts_a_audio_chunk(data, seq, is_final)
Ref tts_a_audio_chunk(PyObject*, const RawArgs& raw) {
  // All three arguments are required; seq and is_final go through the binding converters, so their
  // type errors surface as the bindings' own.
  auto [data, seq, is_final] = parse<3>({"tts_a_audio_chunk", {"data", "seq", "is_final"}, 3}, raw);
  vt::AudioChunk chunk;
  chunk.bytes = vs::SharedBytes(conv_bytes("data", data));
  chunk.seq = conv_u64("seq", seq);
  chunk.is_final = conv_bool("is_final", is_final);
  return tts::new_audio_chunk(std::move(chunk));
}

// tts_a_realtime_event(kind, fields=None): a RealtimeEvent of that kind; the
// fields dict gives "text", "is_final", "words", "bytes", "seq" or, for
// "metadata", any JSON payload (None too).
Ref tts_a_realtime_event(PyObject*, const RawArgs& raw) {
  // Only kind is required; without fields, v is JSON null, which suits the kinds that carry no
  // data and gives metadata a null payload.
  auto [k, f] = parse<2>({"tts_a_realtime_event", {"kind", "fields"}, 1}, raw);
  std::string kind = arg_str({"tts_a_realtime_event", "kind"}, k);
  // A fields argument that is None also converts to JSON null through py_to_json.
  Value v = f ? py_to_json(f) : Value(nullptr);
  using E = vt::RealtimeEvent;
  E event;
  if (kind == "audio_out") {
    vt::AudioChunk chunk;
    std::vector<std::uint8_t> bytes;
    // "size" is applied after "bytes", so when both are given the size wins: {"size": 3} yields
    // the bytes 7, 7, 7.
    if (has(v, "bytes")) bytes = v["bytes"].get<std::vector<std::uint8_t>>();
    if (has(v, "size")) bytes.assign(v["size"].get<std::size_t>(), 7);
    chunk.bytes = vs::SharedBytes(std::move(bytes));
    if (has(v, "seq")) chunk.seq = v["seq"].get<std::uint64_t>();
    if (has(v, "is_final")) chunk.is_final = v["is_final"].get<bool>();
    if (has(v, "words")) chunk.words = words_of(v["words"]);
    event.value = E::AudioOut{std::move(chunk)};
  } else if (kind == "inbound_transcript") {
    // Both "text" and "is_final" must be present here and for outbound_text; unlike audio_out
    // these kinds have no defaults.
    event.value = E::InboundTranscript{v["text"].get<std::string>(), v["is_final"].get<bool>()};
  } else if (kind == "outbound_text") {
    event.value = E::OutboundText{v["text"].get<std::string>(), v["is_final"].get<bool>()};
  } else if (kind == "outbound_words") {
    event.value = E::OutboundWords{words_of(v["words"])};
  } else if (kind == "user_speech_started") {
    event.value = E::UserSpeechStarted{};
  } else if (kind == "user_speech_ended") {
    event.value = E::UserSpeechEnded{};
  } else if (kind == "barge_in") {
    event.value = E::BargeIn{};
  } else if (kind == "done") {
    event.value = E::Done{};
  } else if (kind == "metadata") {
    // The whole fields value is the payload, whatever its JSON type, including null when fields
    // was omitted.
    event.value = E::Metadata{v};
  } else {
    raise(PyExc_ValueError, "unknown kind " + kind);
  }
  return tts::new_realtime_event(std::move(event));
}

// tts_a_capabilities(fields): a capability record whose fields are the mock
// backend's, with the members of `fields` replacing them: "dialogue_multispeaker",
// "voice_cloning" ({"kind", "min_sample_secs"}), "voices" (a static library
// of [id, name, language, gender]), "languages" (a list of codes), the two
// costs, "real_time_factor", "typical_ttfb_ms", "max_chars_per_request",
// "max_concurrent_streams", "formats" (list of formats) and "flags" (a list
// of flag names set true, all others false).
Ref tts_a_capabilities(PyObject*, const RawArgs& raw) {
  auto [fields] = parse<1>({"tts_a_capabilities", {"fields"}, 1}, raw);
  Value v = py_to_json(fields);
  // Starts from a copy of the mock backend's capabilities, so every field not named in `fields`
  // keeps the mock value.
  vt::TtsCapabilities c = vt::MockTextToSpeech::mock_capabilities();
  // `contains` and `has` differ on purpose: a key given as None clears the optional, a number sets
  // it, and an absent key leaves the mock value, e.g. {"dialogue_multispeaker": None} yields no
  // multispeaker support.
  if (v.contains("dialogue_multispeaker")) {
    c.dialogue_multispeaker.reset();
    if (has(v, "dialogue_multispeaker"))
      c.dialogue_multispeaker = static_cast<std::uint8_t>(v["dialogue_multispeaker"].get<std::uint64_t>());
  }
  if (has(v, "voice_cloning")) {
    const Value& vc = v["voice_cloning"];
    std::string k = vc["kind"].get<std::string>();
    using K = vt::VoiceCloning::Kind;
    // Any kind text other than the three named ones becomes none.
    c.voice_cloning.kind = k == "zero_shot" ? K::zero_shot : k == "finetune" ? K::finetune : k == "both" ? K::both : K::none;
    if (has(vc, "min_sample_secs")) c.voice_cloning.min_sample_secs = f32_of(vc["min_sample_secs"]);
  }
  // A present "voices" key first resets the library to its default-constructed state; a value that
  // is neither a list nor "dynamic", such as None, leaves it that way.
  if (v.contains("voices")) {
    c.voice_library = {};
    if (v["voices"].is_array()) {
      c.voice_library.kind = vt::VoiceLibrary::Kind::static_list;
      for (const auto& item : v["voices"]) {
        // Each voice is a four-element list [id, name, language, gender]; a gender other than
        // female, male or neutral becomes unspecified.
        std::string g = item[3].get<std::string>();
        using G = vt::VoiceGender;
        G gender = g == "female" ? G::female : g == "male" ? G::male : g == "neutral" ? G::neutral : G::unspecified;
        c.voice_library.voices.push_back({item[0].get<std::string>(), item[1].get<std::string>(),
                                          item[2].get<std::string>(), gender});
      }
    } else if (v["voices"].is_string() && v["voices"].get<std::string>() == "dynamic") {
      c.voice_library.kind = vt::VoiceLibrary::Kind::dynamic;
    }
  }
  // A list restricts the languages to those codes; any other value for a present key, None
  // included, means all languages.
  if (v.contains("languages")) {
    c.languages = {};
    if (v["languages"].is_array()) {
      c.languages.all = false;
      c.languages.codes = v["languages"].get<std::vector<std::string>>();
    } else {
      c.languages.all = true;
    }
  }
  // Applies the same present/null/absent rule to an optional float field; a present null gives
  // nullopt through opt_f32.
  auto f32 = [&](const char* key, std::optional<float>& field) {
    if (v.contains(key)) field = opt_f32(v, key);
  };
  f32("cost_per_1k_chars_usd", c.cost_per_1k_chars_usd);
  f32("cost_per_audio_min_usd", c.cost_per_audio_min_usd);
  f32("real_time_factor", c.real_time_factor);
  // The TTFB value is cast to 16 bits, as channels are above.
  if (v.contains("typical_ttfb_ms")) {
    c.typical_ttfb_ms.reset();
    if (has(v, "typical_ttfb_ms")) c.typical_ttfb_ms = static_cast<std::uint16_t>(v["typical_ttfb_ms"].get<std::uint64_t>());
  }
  if (v.contains("max_chars_per_request")) {
    c.max_chars_per_request.reset();
    if (has(v, "max_chars_per_request")) c.max_chars_per_request = v["max_chars_per_request"].get<std::uint32_t>();
  }
  if (v.contains("max_concurrent_streams")) {
    c.max_concurrent_streams.reset();
    if (has(v, "max_concurrent_streams"))
      c.max_concurrent_streams = static_cast<std::uint16_t>(v["max_concurrent_streams"].get<std::uint64_t>());
  }
  // A non-null formats list replaces the mock's list wholesale rather than adding to it; None
  // leaves the mock list.
  if (has(v, "formats")) {
    c.supported_output_formats.clear();
    for (const auto& f : v["formats"]) c.supported_output_formats.push_back(format_of(f));
  }
  // The two arrays are parallel: names[i] is the key for flags[i], so adding a flag means
  // extending both in the same position.
  if (v.contains("flags")) {
    bool* flags[] = {&c.plain_tts, &c.voicegen_from_text, &c.sound_effects, &c.realtime_bidirectional,
                     &c.streaming_output, &c.style_control, &c.ssml, &c.prosody_control,
                     &c.word_timestamps, &c.requires_network, &c.partial_results};
    const char* names[] = {"plain_tts", "voicegen_from_text", "sound_effects", "realtime_bidirectional",
                           "streaming_output", "style_control", "ssml", "prosody_control",
                           "word_timestamps", "requires_network", "partial_results"};
    // Every flag is first cleared, then set if its name appears anywhere in the list; unknown
    // names are ignored and duplicates are harmless.
    for (std::size_t i = 0; i < std::size(flags); ++i) {
      *flags[i] = false;
      for (const auto& n : v["flags"])
        if (n.get<std::string>() == names[i]) *flags[i] = true;
    }
  }
  return tts::new_capabilities(c);
}

// ---- requests and voices read back --------------------------------------------------

// The value of a binding object of class `type`.
template <class T>
const T& shipped(PyObject* o, PyTypeObject* type, const char* name) {
  // The type check comes before the cast, so a wrong object raises TypeError instead of being read
  // as an Object<T>.
  if (!is(o, type)) raise(PyExc_TypeError, std::string("expected ") + name);
  return as<Object<T>>(o)->value;
}

Value opt_json(const std::optional<std::string>& v) { return v ? Value(*v) : Value(nullptr); }
// A float widened exactly; the values JSON cannot carry as "nan", "inf", "-inf".
Value opt_json(const std::optional<float>& v) {
  if (!v) return nullptr;
  if (std::isnan(*v)) return "nan";
  if (std::isinf(*v)) return *v > 0 ? "inf" : "-inf";
  return static_cast<double>(*v);
}

// Each VoiceRef alternative becomes an object tagged by "kind"; the final else covers the
// remaining alternative, reported as "custom" with its value.
Value voice_json(const vt::VoiceRef& voice) {
  return std::visit(
      [](const auto& x) -> Value {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, vt::VoiceRef::Library>) {
          return {{"kind", "library"}, {"id", x.id}};
        } else if constexpr (std::is_same_v<X, vt::VoiceRef::Described>) {
          return {{"kind", "described"}, {"description", x.description}};
        } else if constexpr (std::is_same_v<X, vt::VoiceRef::Cloned>) {
          Value out = {{"kind", "cloned"}};
          std::visit(
              [&](const auto& a) {
                using A = std::decay_t<decltype(a)>;
                if constexpr (std::is_same_v<A, vs::AudioFile>) {
                  out["sample"] = {{"kind", "file"}, {"path", a.path.string()}};
                } else if constexpr (std::is_same_v<A, vs::AudioBytes>) {
                  // The shared bytes are copied into a vector so the JSON holds a plain array of
                  // numbers.
                  std::vector<std::uint8_t> bytes(a.data.span().begin(), a.data.span().end());
                  out["sample"] = {{"kind", "bytes"}, {"bytes", bytes}, {"format", vs::to_json(a.format)}};
                } else {
                  // PCM samples are widened to double for JSON; the reader sees exact float
                  // values.
                  std::vector<double> samples(a.samples.begin(), a.samples.end());
                  out["sample"] = {{"kind", "pcm"}, {"samples", samples}, {"sample_rate", a.sample_rate},
                                   {"channels", a.channels}};
                }
              },
              x.sample);
          return out;
        } else {
          return {{"kind", "custom"}, {"value", x.value}};
        }
      },
      voice.value);
}

// "has_extra" lets a test tell an absent extra apart from an extra that is present but JSON null,
// since both show "extra" as null.
Value options_json(const vt::SynthOptions& o) {
  return {{"language", opt_json(o.language)}, {"model", opt_json(o.model)},
          {"style", opt_json(o.style)},       {"pitch", opt_json(o.pitch)},
          {"rate", opt_json(o.rate)},         {"volume", opt_json(o.volume)},
          {"output_format", o.output_format ? vs::to_json(*o.output_format) : Value(nullptr)},
          {"has_extra", o.extra.has_value()},
          {"extra", o.extra ? *o.extra : Value(nullptr)}};
}

// tts_a_voice(voice): the content of a `tts.VoiceRef` as a dict.
Ref tts_a_voice(PyObject*, const RawArgs& raw) {
  auto [o] = parse<1>({"tts_a_voice", {"voice"}, 1}, raw);
  return json_to_py(voice_json(shipped<vt::VoiceRef>(o, tts::voice_ref_type(), "VoiceRef")));
}

// tts_a_request(request): the content of a `tts.SynthesisRequest` as a dict.
Ref tts_a_request(PyObject*, const RawArgs& raw) {
  auto [o] = parse<1>({"tts_a_request", {"request"}, 1}, raw);
  // Accepts only a SynthesisRequest object of the bindings' type; the reference stays valid while
  // `o` is alive for this call.
  const auto& request = shipped<vt::SynthesisRequest>(o, tts::synthesis_request_type(), "SynthesisRequest");
  Value out = std::visit(
      [](const auto& r) -> Value {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, vt::SynthesisRequest::Speech>) {
          return {{"kind", "speech"}, {"text", r.text}, {"voice", voice_json(r.voice)}};
        } else if constexpr (std::is_same_v<R, vt::SynthesisRequest::SoundEffect>) {
          return {{"kind", "sound_effect"}, {"prompt", r.prompt}, {"duration_secs", opt_json(r.duration_secs)}};
        } else {
          // The dialogue branch writes the script as [speaker_tag, text] pairs and the speakers as
          // [tag, voice] pairs, keeping their order.
          Value script = Value::array();
          for (const auto& t : r.script) script.push_back(Value::array({t.speaker_tag, t.text}));
          Value speakers = Value::array();
          for (const auto& s : r.speakers) speakers.push_back(Value::array({Value(s.tag), voice_json(s.voice)}));
          return {{"kind", "dialogue"}, {"script", script}, {"speakers", speakers}};
        }
      },
      request.value);
  // The options are added after the visit, so every request kind carries them.
  out["options"] = options_json(request.options());
  return json_to_py(out);
}

// ---- factory configurations ----------------------------------------------------------

Value secret_json(const vs::SecretRef& s) {
  // Any kind other than env or file is reported as "inline".
  const char* kind = s.kind == vs::SecretRef::Kind::env ? "env" : s.kind == vs::SecretRef::Kind::file ? "file" : "inline";
  return Value::array({kind, s.text});
}
// Produces a three-element array in argument order, each null when unset; the callers pass
// request, connect and read timeouts in that order.
Value timeouts(const std::optional<std::uint64_t>& a, const std::optional<std::uint64_t>& b,
               const std::optional<std::uint64_t>& c) {
  auto one = [](const std::optional<std::uint64_t>& v) { return v ? Value(*v) : Value(nullptr); };
  return Value::array({one(a), one(b), one(c)});
}

// tts_a_factory(name, args=(), kwargs=None): what the factory function `name`
// builds from those arguments, as a dict of its configuration, with
// "backend_kind" and "transport_kind".
Ref tts_a_factory(PyObject*, const RawArgs& raw) {
  auto [n, a, k] = parse<3>({"tts_a_factory", {"name", "args", "kwargs"}, 1}, raw);
  std::string name = arg_str({"tts_a_factory", "name"}, n);
  // A missing args argument becomes an empty tuple; a given one gains a reference so the Ref can
  // release it on return.
  Ref args = a ? Ref::incref(a) : Ref::checked(PyTuple_New(0));
  if (!PyTuple_Check(args.get())) raise(PyExc_TypeError, "args must be a tuple");
  // None for kwargs is treated the same as no keywords.
  PyObject* kwargs = (k && k != Py_None) ? k : nullptr;
  // The backend is built by the same factory code the public module calls by that name, so the
  // dict reflects what a user's call would configure.
  auto backend = tts::factory_backend(name, RawArgs::from_tuple(args.get(), kwargs));
  Value out = Value::object();
  out["backend_kind"] = backend->backend_kind().text();
  out["transport_kind"] = vs::to_string(backend->transport_kind());
  // The first runner type that matches adds its configuration fields; a backend of a type not
  // listed below reports only its two kind fields.
  if (auto* r = dynamic_cast<const vt::MockTextToSpeech*>(backend.get())) {
    // Asks the mock how many silence samples it would produce for an 80-character speech request
    // with default voice and options.
    vt::SynthesisRequest one_second{vt::SynthesisRequest::Speech{std::string(80, 'a'), {}, {}}};
    out["silence_samples_80_chars"] = r->silence_samples(one_second);
  } else if (auto* r = dynamic_cast<const vt::OpenAiTtsRunner*>(backend.get())) {
    const auto& c = r->config();
    out["api_key"] = secret_json(c.api_key);
    out["model"] = c.model;
    out["voice"] = c.voice;
    out["response_format"] = c.response_format;
    out["organization"] = opt_json(c.organization);
    out["speed"] = opt_json(c.speed);
    out["timeouts"] = timeouts(c.request_timeout_secs, c.connect_timeout_secs, c.read_timeout_secs);
    // The base URL is reported as its full text buffer, so tests can check that a factory argument
    // reached it.
    out["base_url"] = std::string(c.base_url.buffer());
  } else if (auto* r = dynamic_cast<const vt::ElevenLabsRunner*>(backend.get())) {
    const auto& c = r->config();
    out["api_key"] = secret_json(c.api_key);
    out["model_id"] = c.model_id;
    out["voice_id"] = c.voice_id;
    out["output_format"] = c.output_format;
    out["agent_id"] = opt_json(c.agent_id);
    out["timeouts"] = timeouts(c.request_timeout_secs, c.connect_timeout_secs, c.read_timeout_secs);
  } else if (auto* r = dynamic_cast<const vt::OpenAiRealtimeRunner*>(backend.get())) {
    const auto& c = r->config();
    out["api_key"] = secret_json(c.api_key);
    out["model"] = c.model;
    out["voice"] = c.voice;
    out["instructions"] = opt_json(c.instructions);
    out["sample_rate"] = c.sample_rate;
    out["timeouts"] = timeouts(c.request_timeout_secs, c.connect_timeout_secs, c.read_timeout_secs);
  } else if (auto* r = dynamic_cast<const vt::GeminiLiveRunner*>(backend.get())) {
    const auto& c = r->config();
    out["api_key"] = secret_json(c.api_key);
    out["model"] = c.model;
    out["voice"] = c.voice;
    out["instructions"] = opt_json(c.instructions);
  } else if (auto* r = dynamic_cast<const vt::PiperRunner*>(backend.get())) {
    const auto& c = r->config();
    Value voices = Value::array();
    for (const auto& voice : c.voices)
      voices.push_back({{"id", voice.id}, {"onnx_path", voice.onnx_path},
                        {"config_path", voice.config_path}, {"language", opt_json(voice.language)}});
    out["voices"] = voices;
    out["length_scale"] = static_cast<double>(c.length_scale);
    out["noise_scale"] = static_cast<double>(c.noise_scale);
    out["noise_w"] = static_cast<double>(c.noise_w);
    out["use_gpu"] = c.use_gpu;
  } else if (auto* r = dynamic_cast<const vt::KokoroRunner*>(backend.get())) {
    const auto& c = r->config();
    out["model_path"] = c.model_path;
    out["voices_path"] = c.voices_path;
    out["default_voice"] = c.default_voice;
    out["speed"] = static_cast<double>(c.speed);
    out["use_gpu"] = c.use_gpu;
  } else if (auto* r = dynamic_cast<const vt::MossTtsRunner*>(backend.get())) {
    const auto& c = r->config();
    out["endpoint"] = std::string(c.endpoint.buffer());
    out["model_variant"] = std::string(vt::to_string(c.model_variant));
    // The variant is given both as its text and as its enum's integer value.
    out["model_variant_index"] = static_cast<int>(c.model_variant);
    out["default_voice"] = opt_json(c.default_voice);
    out["bearer_token"] = opt_json(c.bearer_token);
  } else if (auto* r = dynamic_cast<const vt::XttsRunner*>(backend.get())) {
    const auto& c = r->config();
    out["endpoint"] = std::string(c.endpoint.buffer());
    out["default_language"] = c.default_language;
    out["default_speaker"] = opt_json(c.default_speaker);
    out["bearer_token"] = opt_json(c.bearer_token);
  }
  return json_to_py(out);
}

// tts_a_factory_capabilities(name, args=(), kwargs=None): a `tts.Capabilities`
// of the backend that factory builds.
Ref tts_a_factory_capabilities(PyObject*, const RawArgs& raw) {
  // Argument handling matches tts_a_factory; the result is the bindings' capabilities object
  // rather than a dict.
  auto [n, a, k] = parse<3>({"tts_a_factory_capabilities", {"name", "args", "kwargs"}, 1}, raw);
  std::string name = arg_str({"tts_a_factory_capabilities", "name"}, n);
  Ref args = a ? Ref::incref(a) : Ref::checked(PyTuple_New(0));
  if (!PyTuple_Check(args.get())) raise(PyExc_TypeError, "args must be a tuple");
  PyObject* kwargs = (k && k != Py_None) ? k : nullptr;
  auto backend = tts::factory_backend(name, RawArgs::from_tuple(args.get(), kwargs));
  return tts::new_capabilities(backend->capabilities());
}

}  // namespace

// Registers the eight probes under the same names the Python side calls them by; each goes through
// function_def's fast-call wrapper.
void add_tts_a_probes(std::vector<PyMethodDef>& table) {
  table.push_back(function_def<tts_a_audio_output>("tts_a_audio_output"));
  table.push_back(function_def<tts_a_audio_chunk>("tts_a_audio_chunk"));
  table.push_back(function_def<tts_a_realtime_event>("tts_a_realtime_event"));
  table.push_back(function_def<tts_a_capabilities>("tts_a_capabilities"));
  table.push_back(function_def<tts_a_voice>("tts_a_voice"));
  table.push_back(function_def<tts_a_request>("tts_a_request"));
  table.push_back(function_def<tts_a_factory>("tts_a_factory"));
  table.push_back(function_def<tts_a_factory_capabilities>("tts_a_factory_capabilities"));
}

}  // namespace velto::py::testext
