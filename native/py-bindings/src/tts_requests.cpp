// Voices, synthesis requests and the backend factories of the `tts` submodule.
#include <boost/url/parse.hpp>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tts_internal.hpp"
#include "velto/py/conv.hpp"
#include "velto/py/module.hpp"
#include "velto/py/stt.hpp"
#include "velto/stt-remote-core/http.hpp"
#include "velto/stt-remote-core/secret.hpp"
#include "velto/tts-core/mock.hpp"
#include "velto/tts-runtime-elevenlabs/runner.hpp"
#include "velto/tts-runtime-gemini-live/runner.hpp"
#include "velto/tts-runtime-kokoro/runner.hpp"
#include "velto/tts-runtime-moss/runner.hpp"
#include "velto/tts-runtime-openai-realtime/runner.hpp"
#include "velto/tts-runtime-openai/runner.hpp"
#include "velto/tts-runtime-piper/runner.hpp"
#include "velto/tts-runtime-xtts/runner.hpp"

namespace velto::py::tts {
namespace {
namespace vt = velto::tts;
namespace vs = velto::stt;

using Backend = std::shared_ptr<const vt::TextToSpeech>;

// VoiceRef and SynthesisRequest get no methods or properties. Python code creates them through the
// module functions below and hands them back, where conv_voice and conv_request unwrap them.
PyTypeObject* build_voice() {
  return TypeBuilder::of<Object<vt::VoiceRef>>(TTS_NAME("VoiceRef"), nullptr).build();
}
PyTypeObject* build_request() {
  return TypeBuilder::of<Object<vt::SynthesisRequest>>(TTS_NAME("SynthesisRequest"), nullptr)
      .build();
}

}  // namespace

PyTypeObject* voice_ref_type() { return type_cell<&build_voice>(); }
PyTypeObject* synthesis_request_type() { return type_cell<&build_request>(); }

vt::SynthesisRequest conv_request(const char* name, PyObject* o) {
  // The exact-type test guards the unchecked cast. The return type is a value, so the caller gets
  // a copy and the Python object's request is left unchanged.
  if (!is(o, synthesis_request_type())) cannot_convert(name, o, "SynthesisRequest");
  return as<Object<vt::SynthesisRequest>>(o)->value;
}

vt::SynthOptions opts_from_kwargs(std::optional<std::string> language,
                                  std::optional<std::string> model,
                                  std::optional<std::string> style, std::optional<float> pitch,
                                  std::optional<float> rate, std::optional<float> volume,
                                  PyObject* extra) {
  // extra stays unset when the pointer is null; opt_object passes null for None or a missing
  // keyword.
  vt::SynthOptions options;
  // The conversion may raise; the texts are released with the frame.
  if (extra) options.extra = py_to_json(extra);
  options.language = std::move(language);
  options.model = std::move(model);
  options.style = std::move(style);
  options.pitch = pitch;
  // No range checks happen here. pitch, rate and volume are stored exactly as converted, for
  // example a rate of 1.25f stays 1.25f.
  options.rate = rate;
  options.volume = volume;
  return options;
}

namespace {

// ---- argument conversions --------------------------------------------------------------

vt::VoiceRef conv_voice(const char* name, PyObject* o) {
  // Same exact-type test as conv_request; the voice is returned as a copy of the held value.
  if (!is(o, voice_ref_type())) cannot_convert(name, o, "VoiceRef");
  return as<Object<vt::VoiceRef>>(o)->value;
}

std::optional<float> conv_opt_f32(const char* name, PyObject* o) {
  // None and a missing keyword both give nullopt, so an explicit None cannot be told apart from an
  // omitted argument.
  if (is_none_or_missing(o)) return std::nullopt;
  return conv_f32(name, o);
}

// A JSON-convertible keyword: None or missing stores nothing.
PyObject* opt_object(PyObject* o) { return is_none_or_missing(o) ? nullptr : o; }

Ref new_voice(vt::VoiceRef voice) {
  return make<Object<vt::VoiceRef>>(voice_ref_type(), std::move(voice));
}
Ref new_request(vt::SynthesisRequest request) {
  return make<Object<vt::SynthesisRequest>>(synthesis_request_type(), std::move(request));
}

// The items of one 2-tuple of a dialogue list: a tuple (or a subclass) of
// exactly two items, else the argument's TypeError or the length ValueError.
std::pair<PyObject*, PyObject*> pair_items(const char* name, PyObject* item) {
  // PyTuple_Check also accepts subclasses, so a two-field namedtuple passes, while a list such as
  // [tag, text] raises TypeError.
  if (!PyTuple_Check(item)) cannot_convert(name, item, "PyTuple");
  Py_ssize_t n = PyTuple_GET_SIZE(item);
  // A wrong length raises ValueError. For ("a",) the message is "expected tuple of length 2, but
  // got tuple of length 1".
  if (n != 2) {
    PyErr_Format(PyExc_ValueError, "expected tuple of length 2, but got tuple of length %zd", n);
    throw ErrorAlreadySet{};
  }
  // Both items are borrowed references from the tuple; the callers convert them at once and do not
  // store them.
  return {PyTuple_GET_ITEM(item, 0), PyTuple_GET_ITEM(item, 1)};
}

// A TypeError "'{}' object cannot be converted to '{}'" without an argument name.
[[noreturn]] void cannot_convert_bare(PyObject* got, const char* target) {
  const char* given = Py_TYPE(got)->tp_name;
  // Drops any module prefix, so a type named "pkg.Thing" is reported as 'Thing'; names without a
  // dot, such as dict, stay as they are.
  if (const char* dot = std::strrchr(given, '.')) given = dot + 1;
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", given, target);
  throw ErrorAlreadySet{};
}

// ---- voices and requests -----------------------------------------------------------------

Ref voice_library(PyObject*, const RawArgs& raw) {
  // The id is converted to text and wrapped as the Library alternative of VoiceRef.
  auto [id] = parse_full<1>({"voice_library()", {"id"}, 1}, raw);
  return new_voice(vt::VoiceRef{vt::VoiceRef::Library{conv_str("id", id)}});
}

Ref voice_described(PyObject*, const RawArgs& raw) {
  auto [description] = parse_full<1>({"voice_described()", {"description"}, 1}, raw);
  return new_voice(vt::VoiceRef{vt::VoiceRef::Described{conv_str("description", description)}});
}

Ref voice_cloned(PyObject*, const RawArgs& raw) {
  auto [audio] = parse_full<1>({"voice_cloned()", {"audio"}, 1}, raw);
  // The audio argument goes through stt::audio_input_arg, the same conversion the stt submodule
  // uses, before being wrapped as the Cloned alternative.
  return new_voice(vt::VoiceRef{vt::VoiceRef::Cloned{stt::audio_input_arg("audio", audio)}});
}

Ref tts_request(PyObject*, const RawArgs& raw) {
  // As the docstring signature shows, text and voice come first and the other seven are
  // keyword-only. They are converted in parameter order, so the first bad argument is the one
  // reported.
  auto [text, voice, language, model, style, pitch, rate, volume, extra] = parse_full<9>(
      {"tts_request()",
       {"text", "voice", "language", "model", "style", "pitch", "rate", "volume", "extra"},
       2,
       2},
      raw);
  vt::SynthesisRequest::Speech speech;
  speech.text = conv_str("text", text);
  speech.voice = conv_voice("voice", voice);
  auto lang = conv_opt_str("language", language);
  auto mdl = conv_opt_str("model", model);
  auto sty = conv_opt_str("style", style);
  auto p = conv_opt_f32("pitch", pitch);
  auto r = conv_opt_f32("rate", rate);
  auto v = conv_opt_f32("volume", volume);
  // The three optional texts are moved into the options, while the three floats are copied, since
  // they are plain optionals.
  speech.options = opts_from_kwargs(std::move(lang), std::move(mdl), std::move(sty), p, r, v,
                                    opt_object(extra));
  return new_request(vt::SynthesisRequest{std::move(speech)});
}

Ref sfx_request(PyObject*, const RawArgs& raw) {
  auto [prompt, duration, extra] =
      parse_full<3>({"sfx_request()", {"prompt", "duration_secs", "extra"}, 1, 1}, raw);
  vt::SynthesisRequest::SoundEffect effect;
  effect.prompt = conv_str("prompt", prompt);
  effect.duration_secs = conv_opt_f32("duration_secs", duration);
  // Only extra reaches the options. Language, model, style, pitch, rate and volume always stay
  // empty for a sound effect.
  effect.options = opts_from_kwargs(std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                    std::nullopt, std::nullopt, opt_object(extra));
  return new_request(vt::SynthesisRequest{std::move(effect)});
}

Ref dialogue_request(PyObject*, const RawArgs& raw) {
  auto [script, speakers] =
      parse_full<2>({"dialogue_request()", {"script", "speakers"}, 2}, raw);
  vt::SynthesisRequest::Dialogue dialogue;
  // The first lambda reserves for the count it is given and the second converts one item. Errors
  // name the whole argument, "script", rather than the tuple's position.
  conv_each(
      "script", script, [&](std::size_t n) { dialogue.script.reserve(n); },
      [&](PyObject* item) {
        auto [tag, line] = pair_items("script", item);
        vt::DialogueTurn turn;
        turn.speaker_tag = conv_str("script", tag);
        turn.text = conv_str("script", line);
        dialogue.script.push_back(std::move(turn));
      });
  // Speaker tags are not checked against the script's tags here. Both lists go into the request as
  // given, duplicates included.
  conv_each(
      "speakers", speakers, [&](std::size_t n) { dialogue.speakers.reserve(n); },
      [&](PyObject* item) {
        auto [tag, voice] = pair_items("speakers", item);
        vt::SpeakerVoice speaker;
        speaker.tag = conv_str("speakers", tag);
        speaker.voice = conv_voice("speakers", voice);
        dialogue.speakers.push_back(std::move(speaker));
      });
  return new_request(vt::SynthesisRequest{std::move(dialogue)});
}

// ---- backend factories ---------------------------------------------------------------------

// A runner result, or RuntimeError with the error's display text.
template <class Runner>
Backend shared_runner(vs::Result<Runner> runner) {
  // A failed Result raises RuntimeError with the error's to_string text. A successful runner is
  // moved into a shared_ptr<const Runner>, so every holder of the backend sees it read-only.
  if (!runner) raise(PyExc_RuntimeError, runner.error().to_string());
  return std::make_shared<const Runner>(std::move(*runner));
}

// A remote runner joined with the HTTP client built from its configuration.
template <class Runner, class Config>
Backend with_client(Config config) {
  // http_options() is read before config is moved into the runner in the return line. Reordering
  // these would read a moved-from config.
  auto client = vs::build_http_client(config.http_options());
  if (!client) raise(PyExc_RuntimeError, client.error().to_string());
  return std::make_shared<const Runner>(std::move(config), std::move(*client));
}

// An endpoint given as an absolute URL, or ValueError "bad endpoint: {}".
boost::urls::url parse_endpoint(const std::string& text) {
  // Boost.URL's parse_uri accepts only a URI with a scheme, so a relative text such as
  // "/synthesize" raises ValueError with the parser's message.
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) raise(PyExc_ValueError, "bad endpoint: " + parsed.error().message());
  // The parse result is a url_view into the caller's text, so it is copied into an owning url
  // before the text can go away.
  return boost::urls::url(*parsed);
}

template <class T>
void replace(T& field, std::optional<T> value) {
  if (value) field = std::move(*value);
}

Backend build_mock(const RawArgs& raw) {
  // Takes no arguments; the runner is always built with the same two fixed values.
  parse_full<0>({"mock_tts()", {}}, raw);
  return std::make_shared<const vt::MockTextToSpeech>(16000, 0);
}

Backend build_openai(const RawArgs& raw) {
  // Every argument is converted before from_env() runs, so a type error is raised without reading
  // the environment. The required api_key always replaces the environment's key.
  auto [key, model, voice, format] = parse_full<4>(
      {"tts_openai()", {"api_key", "model", "voice", "response_format"}, 1, 1}, raw);
  std::string api_key = conv_str("api_key", key);
  auto m = conv_opt_str("model", model);
  auto v = conv_opt_str("voice", voice);
  auto f = conv_opt_str("response_format", format);
  auto config = vt::OpenAiTtsConfig::from_env();
  config.api_key = vs::secret_ref_from(api_key);
  replace(config.model, std::move(m));
  replace(config.voice, std::move(v));
  replace(config.response_format, std::move(f));
  return with_client<vt::OpenAiTtsRunner>(std::move(config));
}

Backend build_elevenlabs(const RawArgs& raw) {
  auto [key, model, voice, format, agent] = parse_full<5>(
      {"tts_elevenlabs()", {"api_key", "model", "voice", "output_format", "agent_id"}, 1, 1},
      raw);
  std::string api_key = conv_str("api_key", key);
  auto m = conv_opt_str("model", model);
  auto v = conv_opt_str("voice", voice);
  auto f = conv_opt_str("output_format", format);
  auto a = conv_opt_str("agent_id", agent);
  auto config = vt::ElevenLabsConfig::from_env();
  config.api_key = vs::secret_ref_from(api_key);
  replace(config.model_id, std::move(m));
  replace(config.voice_id, std::move(v));
  replace(config.output_format, std::move(f));
  // agent_id is set only when given, like replace, but assigned directly into the field.
  if (a) config.agent_id = std::move(*a);
  return with_client<vt::ElevenLabsRunner>(std::move(config));
}

template <class Runner, class Config>
Backend build_realtime(const char* fname, const RawArgs& raw) {
  auto [key, model, voice, instructions] =
      parse_full<4>({fname, {"api_key", "model", "voice", "instructions"}, 1, 1}, raw);
  std::string api_key = conv_str("api_key", key);
  auto m = conv_opt_str("model", model);
  auto v = conv_opt_str("voice", voice);
  auto i = conv_opt_str("instructions", instructions);
  auto config = Config::from_env();
  config.api_key = vs::secret_ref_from(api_key);
  replace(config.model, std::move(m));
  replace(config.voice, std::move(v));
  if (i) config.instructions = std::move(*i);
  return std::make_shared<const Runner>(std::move(config));
}

Backend build_openai_realtime(const RawArgs& raw) {
  return build_realtime<vt::OpenAiRealtimeRunner, vt::OpenAiRealtimeConfig>(
      "tts_openai_realtime()", raw);
}

Backend build_gemini_live(const RawArgs& raw) {
  return build_realtime<vt::GeminiLiveRunner, vt::GeminiLiveConfig>("tts_gemini_live()", raw);
}

// One Piper voice dictionary: "id", "onnx_path" and "config_path" texts are
// needed, "language" may be missing or None; other keys are ignored.
vt::PiperVoiceModel piper_voice(PyObject* dict) {
  // PyDict_GetItemString returns a borrowed reference, or NULL when the key is absent. A dict
  // {"id": "a", "onnx_path": "b"} therefore raises TypeError naming 'config_path'.
  auto text = [&](const char* key) -> std::string {
    PyObject* value = PyDict_GetItemString(dict, key);  // borrowed
    if (!value) {
      PyErr_Format(PyExc_TypeError, "voice dict is missing the key '%s'", key);
      throw ErrorAlreadySet{};
    }
    // Only str values pass. A pathlib path for onnx_path raises TypeError reporting 'PosixPath' on
    // POSIX.
    if (!PyUnicode_Check(value)) cannot_convert_bare(value, "PyString");
    return std::string(utf8_view(value));
  };
  vt::PiperVoiceModel voice;
  voice.id = text("id");
  voice.onnx_path = text("onnx_path");
  voice.config_path = text("config_path");
  PyObject* language = PyDict_GetItemString(dict, "language");
  // A missing key and an explicit None both leave voice.language at its default; any other non-str
  // value raises TypeError.
  if (language && language != Py_None) {
    if (!PyUnicode_Check(language)) cannot_convert_bare(language, "PyString");
    voice.language = std::string(utf8_view(language));
  }
  return voice;
}

Backend build_piper(const RawArgs& raw) {
  auto [voices, length_scale, noise_scale, noise_w, use_gpu] = parse_full<5>(
      {"tts_piper()", {"voices", "length_scale", "noise_scale", "noise_w", "use_gpu"}, 0, 1},
      raw);
  // The dicts are collected as owned references and turned into voice configs only after all
  // scalar arguments have converted, so each dict stays alive in between.
  std::vector<Ref> dicts;
  if (!is_none_or_missing(voices)) {
    conv_each(
        "voices", voices, [&](std::size_t n) { dicts.reserve(n); },
        [&](PyObject* item) {
          if (!PyDict_Check(item)) cannot_convert("voices", item, "PyDict");
          // A new reference is taken because the item may be borrowed from the iteration.
          dicts.push_back(Ref::incref(item));
        });
  }
  auto length = conv_opt_f32("length_scale", length_scale);
  auto noise = conv_opt_f32("noise_scale", noise_scale);
  auto width = conv_opt_f32("noise_w", noise_w);
  // Only a missing argument defaults to false; an explicit None is handed to conv_bool like any
  // other value.
  bool gpu = use_gpu ? conv_bool("use_gpu", use_gpu) : false;
  vt::PiperConfig config;
  config.voices.reserve(dicts.size());
  // Voices keep the list's order, and the first dict with a bad key or value raises before the
  // runner is created.
  for (const Ref& dict : dicts) config.voices.push_back(piper_voice(dict.get()));
  replace(config.length_scale, length);
  replace(config.noise_scale, noise);
  replace(config.noise_w, width);
  config.use_gpu = gpu;
  // create reports failure through its Result, which shared_runner turns into RuntimeError.
  return shared_runner(vt::PiperRunner::create(std::move(config)));
}

Backend build_kokoro(const RawArgs& raw) {
  auto [model_path, voices_path, default_voice, speed, use_gpu] = parse_full<5>(
      {"tts_kokoro()", {"model_path", "voices_path", "default_voice", "speed", "use_gpu"}, 2, 2},
      raw);
  vt::KokoroConfig config;
  config.model_path = conv_str("model_path", model_path);
  config.voices_path = conv_str("voices_path", voices_path);
  // An absent default_voice becomes an empty std::string and an absent speed becomes 0.0f. Both
  // are passed to KokoroRunner::create as they are.
  config.default_voice = conv_opt_str("default_voice", default_voice).value_or(std::string());
  config.speed = conv_opt_f32("speed", speed).value_or(0.0f);
  config.use_gpu = use_gpu ? conv_bool("use_gpu", use_gpu) : false;
  return shared_runner(vt::KokoroRunner::create(std::move(config)));
}

Backend build_moss(const RawArgs& raw) {
  auto [endpoint, variant, default_voice, bearer] = parse_full<4>(
      {"tts_moss()", {"endpoint", "model_variant", "default_voice", "bearer_token"}, 0, 0}, raw);
  auto e = conv_opt_str("endpoint", endpoint);
  auto mv = conv_opt_str("model_variant", variant);
  auto dv = conv_opt_str("default_voice", default_voice);
  auto bt = conv_opt_str("bearer_token", bearer);
  // All four arguments are keyword-only and optional, so every value left unset keeps what
  // defaults() supplies.
  auto config = vt::MossTtsConfig::defaults();
  if (e) config.endpoint = parse_endpoint(*e);
  if (mv) {
    // An unrecognised name yields an empty result and raises ValueError, e.g. "unknown
    // model_variant: foo".
    auto named = vt::moss_variant_named(*mv);
    if (!named) raise(PyExc_ValueError, "unknown model_variant: " + *mv);
    config.model_variant = *named;
  }
  if (dv) config.default_voice = std::move(*dv);
  if (bt) config.bearer_token = std::move(*bt);
  return shared_runner(vt::MossTtsRunner::create(std::move(config)));
}

Backend build_xtts(const RawArgs& raw) {
  auto [endpoint, speaker, language, bearer] = parse_full<4>(
      {"tts_xtts()", {"endpoint", "default_speaker", "default_language", "bearer_token"}, 0, 0},
      raw);
  auto e = conv_opt_str("endpoint", endpoint);
  auto sp = conv_opt_str("default_speaker", speaker);
  auto lang = conv_opt_str("default_language", language);
  auto bt = conv_opt_str("bearer_token", bearer);
  // Follows the same pattern as build_moss: the endpoint must be an absolute URI, and unset
  // keywords keep the defaults() values.
  auto config = vt::XttsConfig::defaults();
  if (e) config.endpoint = parse_endpoint(*e);
  if (sp) config.default_speaker = std::move(*sp);
  replace(config.default_language, std::move(lang));
  if (bt) config.bearer_token = std::move(*bt);
  return shared_runner(vt::XttsRunner::create(std::move(config)));
}

using BuildFn = Backend (*)(const RawArgs&);

template <BuildFn Build>
Ref factory(PyObject*, const RawArgs& raw) {
  return new_backend(Build(raw));
}

struct FactoryEntry {
  const char* name;
  BuildFn build;
};

// Holds the same nine name and build pairs as the factory entries of g_functions, for lookup by
// name in factory_backend.
constexpr FactoryEntry kFactories[] = {
    {"mock_tts", &build_mock},
    {"tts_openai", &build_openai},
    {"tts_elevenlabs", &build_elevenlabs},
    {"tts_openai_realtime", &build_openai_realtime},
    {"tts_gemini_live", &build_gemini_live},
    {"tts_piper", &build_piper},
    {"tts_kokoro", &build_kokoro},
    {"tts_moss", &build_moss},
    {"tts_xtts", &build_xtts},
};

// With these flags CPython calls each function with an argument vector, a count and a tuple of
// keyword names.
constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;
// Casting through void (*)() avoids compiler warnings about the mismatched function type. CPython
// calls the pointer back with the fastcall signature chosen by kFast.
#define TTS_FN(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method<fn>))

// Each docstring starts with "name(signature)\n--\n\n", the form CPython exposes as
// __text_signature__, so inspect.signature can show the parameters.
PyMethodDef g_functions[] = {
    {"voice_library", TTS_FN(voice_library), kFast, "voice_library(id)\n--\n\n"},
    {"voice_described", TTS_FN(voice_described), kFast, "voice_described(description)\n--\n\n"},
    {"voice_cloned", TTS_FN(voice_cloned), kFast, "voice_cloned(audio)\n--\n\n"},
    {"tts_request", TTS_FN(tts_request), kFast,
     "tts_request(text, voice, *, language=None, model=None, style=None, pitch=None, rate=None, "
     "volume=None, extra=None)\n--\n\n"
     "`tts_request(text, voice, *, language=None, model=None, style=None, pitch=None, "
     "rate=None, volume=None, extra=None)`."},
    {"sfx_request", TTS_FN(sfx_request), kFast,
     "sfx_request(prompt, *, duration_secs=None, extra=None)\n--\n\n"},
    {"dialogue_request", TTS_FN(dialogue_request), kFast,
     "dialogue_request(script, speakers)\n--\n\n"
     "`dialogue_request(script, speakers)` \u2014 `script` is a list of\n"
     "`(speaker_tag, text)` tuples; `speakers` is a list of `(tag, voice)`\n"
     "tuples."},
    {"mock_tts", TTS_FN(factory<&build_mock>), kFast, "mock_tts()\n--\n\n"},
    {"tts_openai", TTS_FN(factory<&build_openai>), kFast,
     "tts_openai(api_key, *, model=None, voice=None, response_format=None)\n--\n\n"
     "`tts_openai(api_key, *, model=None, voice=None, response_format=None)`.\n"
     "`api_key` accepts a literal key, `\"env:VARNAME\"`, or `\"file:/path\"`."},
    {"tts_elevenlabs", TTS_FN(factory<&build_elevenlabs>), kFast,
     "tts_elevenlabs(api_key, *, model=None, voice=None, output_format=None, agent_id=None)"
     "\n--\n\n"
     "`tts_elevenlabs(api_key, *, model=None, voice=None, output_format=None, "
     "agent_id=None)`."},
    {"tts_openai_realtime", TTS_FN(factory<&build_openai_realtime>), kFast,
     "tts_openai_realtime(api_key, *, model=None, voice=None, instructions=None)\n--\n\n"
     "`tts_openai_realtime(api_key, *, model=None, voice=None, instructions=None)`."},
    {"tts_gemini_live", TTS_FN(factory<&build_gemini_live>), kFast,
     "tts_gemini_live(api_key, *, model=None, voice=None, instructions=None)\n--\n\n"
     "`tts_gemini_live(api_key, *, model=None, voice=None, instructions=None)`."},
    {"tts_piper", TTS_FN(factory<&build_piper>), kFast,
     "tts_piper(voices=None, *, length_scale=None, noise_scale=None, noise_w=None, "
     "use_gpu=False)\n--\n\n"
     "`tts_piper(*, voices=None)`. `voices` is a list of dicts:\n"
     "`{\"id\": str, \"onnx_path\": str, \"config_path\": str, \"language\": str|None}`.\n"
     "The returned runner fails on synthesize unless the Piper engine is built in."},
    {"tts_kokoro", TTS_FN(factory<&build_kokoro>), kFast,
     "tts_kokoro(model_path, voices_path, *, default_voice=None, speed=None, use_gpu=False)"
     "\n--\n\n"
     "`tts_kokoro(model_path, voices_path, *, default_voice=None, speed=None, "
     "use_gpu=False)`."},
    {"tts_moss", TTS_FN(factory<&build_moss>), kFast,
     "tts_moss(*, endpoint=None, model_variant=None, default_voice=None, bearer_token=None)"
     "\n--\n\n"
     "`tts_moss(*, endpoint=None, model_variant=None, default_voice=None, "
     "bearer_token=None)`."},
    {"tts_xtts", TTS_FN(factory<&build_xtts>), kFast,
     "tts_xtts(*, endpoint=None, default_speaker=None, default_language=None, "
     "bearer_token=None)\n--\n\n"
     "`tts_xtts(*, endpoint=None, default_speaker=None, default_language=None, "
     "bearer_token=None)`."},
};
#undef TTS_FN

}  // namespace

std::shared_ptr<const vt::TextToSpeech> factory_backend(std::string_view name,
                                                        const RawArgs& raw) {
  // Scans the entries linearly and uses the first matching name; an unknown name raises
  // ValueError, e.g. "no factory named foo".
  for (const auto& entry : kFactories)
    if (name == entry.name) return entry.build(raw);
  raise(PyExc_ValueError, "no factory named " + std::string(name));
}

void add_functions(PyObject* module) {
  // The module's name object becomes each function's __module__.
  Ref name = Ref::checked(PyModule_GetNameObject(module));
  for (PyMethodDef& def : g_functions) {
    // The PyMethodDef is referenced, not copied, by the new function. The namespace-scope
    // g_functions array outlives every function made here.
    Ref fn = Ref::checked(PyCFunction_NewEx(&def, module, name.get()));
    add(module, def.ml_name, fn.get());
  }
}

}  // namespace velto::py::tts
