// The `registry` submodule: artifact kinds, records, evaluation summaries
// and the versioned artifact registry with its regression gate.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velto/core/clock.hpp"
#include "velto/core/quoted.hpp"
#include "velto/py/bridge.hpp"
#include "velto/py/conv.hpp"
#include "velto/py/errors.hpp"
#include "velto/py/module.hpp"
#include "velto/py/registry.hpp"
#include "velto/py/submodules.hpp"
#include "velto/py/type.hpp"

namespace velto::py::registry {
namespace {

namespace vr = velto::registry;
namespace ac = agents_core;

// Joins string literals into a dotted type path, for example
// "velto_agents._native.registry.Registry".
#define REGISTRY_NAME(name) "velto_agents._native.registry." name

// Returns a new reference to None, fit to return from a method.
Ref none() { return Ref::incref(Py_None); }

// Maps a name to a kind. An unknown name raises ValueError that quotes the name.
vr::ArtifactKind parse_kind(std::string_view name) {
  auto kind = vr::artifact_kind_from_name(name);
  if (!kind) raise(PyExc_ValueError, "unknown artifact kind: " + ac::quoted(name));
  return *kind;
}

void set_item(PyObject* dict, const char* key, Ref value) {
  // check on value.get() stops a null Ref from reaching the dict. PyDict_SetItemString does not
  // steal the reference, so the Ref drops its own afterwards.
  check(PyDict_SetItemString(dict, key, check(value.get())));
}

// The record dictionary of the lookups: never raises for the payload, which
// is left out when it cannot be converted.
Ref record_dict(const vr::ArtifactRecord& r, bool with_kind) {
  Ref dict = Ref::checked(PyDict_New());
  // with_kind separates the to_dict path from the lookup path. to_dict adds "kind" and lets a
  // payload conversion error propagate; lookups omit "kind".
  if (with_kind) set_item(dict.get(), "kind", to_py(vr::name(r.kind)));
  set_item(dict.get(), "id", to_py(r.id));
  set_item(dict.get(), "version", to_py(r.version.to_string()));
  if (with_kind) {
    set_item(dict.get(), "payload", json_to_py(r.payload));
  } else {
    try {
      set_item(dict.get(), "payload", json_to_py(r.payload));
    } catch (const ErrorAlreadySet&) {
      PyErr_Clear();
    }
  }
  set_item(dict.get(), "published_at_ms", to_py_i64(r.published_at_ms));
  // Each pass-rate key appears only when the record holds that rate, so a dict without them is not
  // an error.
  if (r.baseline_pass_rate) set_item(dict.get(), "baseline_pass_rate", to_py_f64(*r.baseline_pass_rate));
  if (r.current_pass_rate) set_item(dict.get(), "current_pass_rate", to_py_f64(*r.current_pass_rate));
  return dict;
}

// A null RecordPtr is a missed lookup and becomes None.
Ref optional_dict(const vr::RecordPtr& record) { return record ? record_dict(*record, false) : none(); }

// ---- ArtifactKind ---------------------------------------------------------------

struct ArtifactKindClass {
  using O = Object<vr::ArtifactKind>;
  static vr::ArtifactKind value(PyObject* self) { return as<O>(self)->value; }
  static Ref wrap(vr::ArtifactKind kind) { return make<O>(type(), kind); }

  static Ref construct(PyTypeObject* type, const RawArgs& raw) {
    auto [n] = parse_full<1>({"ArtifactKind.__new__()", {"name"}, 1}, raw);
    return make<O>(type, parse_kind(conv_str("name", n)));
  }
  template <vr::ArtifactKind K>
  static Ref make_kind(PyObject*, const RawArgs& raw) {
    // This is a function-local static, built once per kind instantiation. Its c_str stays valid
    // for every later call to parse_full.
    static const std::string fname = "ArtifactKind." + std::string(vr::name(K)) + "()";
    parse_full<0>({fname.c_str(), {}}, raw);
    return wrap(K);
  }
  static Ref name(PyObject* self) { return to_py(vr::name(value(self))); }
  static Ref repr(PyObject* self) {
    std::string out = "ArtifactKind(";
    ac::append_quoted(out, vr::name(value(self)));
    out += ')';
    return to_py(out);
  }
  static Ref compare(PyObject* self, PyObject* other, int op) {
    // Only == and != are supported, and only against this type. Anything else returns
    // NotImplemented, so Python falls back to its default handling.
    if ((op != Py_EQ && op != Py_NE) || !is(other, type())) return not_implemented();
    return eq_result(value(self) == value(other), op);
  }
  // Hashes through vr::artifact_kind_hash on the same value compare checks. This keeps the hash
  // consistent with equality for dict keys.
  static Py_hash_t hash(PyObject* self) { return vr::artifact_kind_hash(value(self)); }

  static PyTypeObject* build() {
    using K = vr::ArtifactKind;
    return TypeBuilder::of<O>(REGISTRY_NAME("ArtifactKind"), "ArtifactKind(name)\n--\n\n")
        .slot(Py_tp_new, reinterpret_cast<void*>(&constructor<construct>))
        .slot(Py_tp_repr, reinterpret_cast<void*>(&unary<repr>))
        .slot(Py_tp_richcompare, reinterpret_cast<void*>(&py::compare<compare>))
        .slot(Py_tp_hash, reinterpret_cast<void*>(&py::hash<hash>))
        .static_method("tool_set", &method<make_kind<K::ToolSet>>, "tool_set()\n--\n\n")
        .static_method("skill", &method<make_kind<K::Skill>>, "skill()\n--\n\n")
        .static_method("persona", &method<make_kind<K::Persona>>, "persona()\n--\n\n")
        .static_method("agent", &method<make_kind<K::Agent>>, "agent()\n--\n\n")
        .static_method("workflow", &method<make_kind<K::Workflow>>, "workflow()\n--\n\n")
        .static_method("harness", &method<make_kind<K::Harness>>, "harness()\n--\n\n")
        .static_method("harness_set", &method<make_kind<K::HarnessSet>>, "harness_set()\n--\n\n")
        .property("name", &getter<name>)
        .build();
  }
  static PyTypeObject* type() { return type_cell<&build>(); }
};

// ---- ArtifactRecord -------------------------------------------------------------

struct ArtifactRecordClass {
  using O = Object<vr::ArtifactRecord>;
  static const vr::ArtifactRecord& value(PyObject* self) { return as<O>(self)->value; }

  static Ref kind(PyObject* self) { return ArtifactKindClass::wrap(value(self).kind); }
  static Ref id(PyObject* self) { return to_py(value(self).id); }
  static Ref version(PyObject* self) { return to_py(value(self).version.to_string()); }
  static Ref published_at_ms(PyObject* self) { return to_py_i64(value(self).published_at_ms); }
  // An unset rate reads as None; a set float is widened to a Python float.
  static Ref rate(const std::optional<float>& r) { return r ? to_py_f64(*r) : none(); }
  static Ref baseline(PyObject* self) { return rate(value(self).baseline_pass_rate); }
  static Ref current(PyObject* self) { return rate(value(self).current_pass_rate); }
  static Ref payload(PyObject* self, const RawArgs& raw) {
    parse_full<0>({"ArtifactRecord.payload()", {}}, raw);
    // The payload is converted again from the stored JSON on each call.
    return json_to_py(value(self).payload);
  }
  static Ref to_dict(PyObject* self, const RawArgs& raw) {
    parse_full<0>({"ArtifactRecord.to_dict()", {}}, raw);
    return record_dict(value(self), true);
  }
  static Ref repr(PyObject* self) {
    const vr::ArtifactRecord& r = value(self);
    std::string out = "ArtifactRecord(kind=";
    ac::append_quoted(out, vr::name(r.kind));
    out += ", id=";
    ac::append_quoted(out, r.id);
    out += ", version=";
    ac::append_quoted(out, r.version.to_string());
    out += ')';
    return to_py(out);
  }

  static PyTypeObject* build() {
    // No Py_tp_new slot is set here. Python code gets records from lookups, and
    // wrap_artifact_record below makes instances.
    return TypeBuilder::of<O>(REGISTRY_NAME("ArtifactRecord"), nullptr)
        .slot(Py_tp_repr, reinterpret_cast<void*>(&unary<repr>))
        .method("payload", &method<payload>, "payload($self)\n--\n\n")
        .method("to_dict", &method<to_dict>, "to_dict($self)\n--\n\n")
        .property("kind", &getter<kind>)
        .property("id", &getter<id>)
        .property("version", &getter<version>)
        .property("published_at_ms", &getter<published_at_ms>)
        .property("baseline_pass_rate", &getter<baseline>)
        .property("current_pass_rate", &getter<current>)
        .build();
  }
  static PyTypeObject* type() { return type_cell<&build>(); }
};

// ---- EvalSummary ----------------------------------------------------------------

struct EvalSummaryClass {
  using O = Object<float>;

  static Ref construct(PyTypeObject* type, const RawArgs& raw) {
    auto [rate] = parse_full<1>({"EvalSummary.__new__()", {"pass_rate"}, 1}, raw);
    // pass_rate is narrowed to a float by conv_f32. No range check is done here.
    return make<O>(type, conv_f32("pass_rate", rate));
  }
  static Ref pass_rate(PyObject* self) { return to_py_f64(as<O>(self)->value); }
  static Ref repr(PyObject* self) {
    return to_py("EvalSummary(pass_rate=" + vr::three_places(as<O>(self)->value) + ")");
  }

  static PyTypeObject* build() {
    return TypeBuilder::of<O>(REGISTRY_NAME("EvalSummary"), "EvalSummary(pass_rate)\n--\n\n")
        .slot(Py_tp_new, reinterpret_cast<void*>(&constructor<construct>))
        .slot(Py_tp_repr, reinterpret_cast<void*>(&unary<repr>))
        .property("pass_rate", &getter<pass_rate>)
        .build();
  }
  static PyTypeObject* type() { return type_cell<&build>(); }
};

// ---- Registry -------------------------------------------------------------------

// The arguments every publish takes, converted in order: the three texts and
// the payload extracted, then the kind, the version and the payload parsed.
struct PublishArgs {
  vr::ArtifactKind kind;
  std::string id;
  ac::Version version;
  velto::json::Value payload;

  // Rvalue-qualified, so the args are consumed: id, version and payload are moved into the record,
  // with the given timestamp.
  vr::ArtifactRecord record(std::int64_t published_at_ms) && {
    vr::ArtifactRecord r;
    r.kind = kind;
    r.id = std::move(id);
    r.version = std::move(version);
    r.payload = std::move(payload);
    r.published_at_ms = published_at_ms;
    return r;
  }
};

struct Texts {
  std::string kind;
  std::string id;
  std::string version;
};

// The texts are converted in the fixed order kind, id, version. A non-string argument is reported
// by the first parameter name that fails.
Texts extract_texts(PyObject* kind, PyObject* id, PyObject* version) {
  Texts t;
  t.kind = conv_str("kind", kind);
  t.id = conv_str("id", id);
  t.version = conv_str("version", version);
  return t;
}

// Parsing starts only after all three texts are extracted. A non-string id therefore raises before
// an unknown kind does, and the payload is converted last.
PublishArgs convert(Texts t, PyObject* payload) {
  vr::ArtifactKind kind = parse_kind(t.kind);
  ac::Version version = parse_version(t.version);
  velto::json::Value value = py_to_json(payload);
  return PublishArgs{kind, std::move(t.id), std::move(version), std::move(value)};
}

// Takes the registry by shared_ptr, so the body keeps it alive even if the Python Registry is
// collected first.
Body publish_body(std::shared_ptr<vr::Registry> registry, PublishArgs args) {
  // The clock is read here, when the body runs.
  registry->publish(std::move(args).record(ac::now_ms()));
  // None is made on the loop: this worker does not hold the interpreter lock,
  // and even None's reference count may only change under it.
  co_return Outcome::none();
}

struct RegistryClass {
  using O = Object<std::shared_ptr<vr::Registry>>;
  static vr::Registry& value(PyObject* self) { return *as<O>(self)->value; }

  static Ref construct(PyTypeObject* type, const RawArgs& raw) {
    parse_full<0>({"Registry.__new__()", {}}, raw);
    // The registry is created behind a shared_ptr so that publish_async bodies can share ownership
    // of it.
    return make<O>(type, vr::Registry::create());
  }

  static Ref publish(PyObject* self, const RawArgs& raw) {
    auto [kind, id, version, payload] =
        parse_full<4>({"Registry.publish()", {"kind", "id", "version", "payload"}, 4}, raw);
    PublishArgs args = convert(extract_texts(kind, id, version), payload);
    // The timestamp is taken at the moment of the call. Errors from the registry's publish are not
    // mapped here.
    value(self).publish(std::move(args).record(ac::now_ms()));
    return none();
  }

  static Ref publish_async(PyObject* self, const RawArgs& raw) {
    auto [kind, id, version, payload] =
        parse_full<4>({"Registry.publish_async()", {"kind", "id", "version", "payload"}, 4}, raw);
    PublishArgs args = convert(extract_texts(kind, id, version), payload);
    // The body gets its own copy of the shared_ptr, along with args that are already fully
    // converted.
    return spawn_awaitable(publish_body(as<O>(self)->value, std::move(args)));
  }

  static Ref publish_gated(PyObject* self, const RawArgs& raw) {
    // Of the seven parameters only the first five are required; baseline_pass_rate and tolerance
    // may be omitted.
    auto [kind, id, version, payload, current, baseline, tolerance] = parse_full<7>(
        {"Registry.publish_gated()",
         {"kind", "id", "version", "payload", "current_pass_rate", "baseline_pass_rate", "tolerance"},
         5},
        raw);
    Texts texts = extract_texts(kind, id, version);
    const float current_rate = conv_f32("current_pass_rate", current);
    std::optional<float> baseline_rate;
    // A missing or None baseline stays nullopt and is passed on to publish_gated unchanged.
    if (!is_none_or_missing(baseline)) baseline_rate = conv_f32("baseline_pass_rate", baseline);
    // Only an absent tolerance takes the default 0.05. Any value that is given goes through
    // conv_f32.
    const float tol = tolerance ? conv_f32("tolerance", tolerance) : 0.05f;
    PublishArgs args = convert(std::move(texts), payload);
    // The rates go to publish_gated separately from the record. If it refuses, the error's text is
    // raised as errors::registry_error().
    auto stored = value(self).publish_gated(std::move(args).record(ac::now_ms()), baseline_rate, current_rate, tol);
    if (!stored) raise(errors::registry_error(), stored.error().to_string());
    return none();
  }

  static Ref get(PyObject* self, const RawArgs& raw) {
    auto [kind, id, version] = parse_full<3>({"Registry.get()", {"kind", "id", "version"}, 3}, raw);
    Texts t = extract_texts(kind, id, version);
    const vr::ArtifactKind k = parse_kind(t.kind);
    const ac::Version v = parse_version(t.version);
    // A lookup that matches nothing gives None. A match gives a dict without "kind", whose payload
    // key is dropped if conversion fails.
    return optional_dict(value(self).get(k, t.id, v));
  }

  static Ref latest(PyObject* self, const RawArgs& raw) {
    auto [kind, id] = parse_full<2>({"Registry.latest()", {"kind", "id"}, 2}, raw);
    const std::string kind_text = conv_str("kind", kind);
    const std::string id_text = conv_str("id", id);
    // Both texts are extracted before the kind is parsed. A non-string id is therefore reported
    // ahead of an unknown kind.
    return optional_dict(value(self).latest(parse_kind(kind_text), id_text));
  }

  static Ref list(PyObject* self, const RawArgs& raw) {
    auto [kind] = parse_full<1>({"Registry.list()", {"kind"}, 1}, raw);
    const vr::ArtifactKind k = parse_kind(conv_str("kind", kind));
    std::vector<vr::RecordPtr> records = value(self).list(k);
    Ref out = Ref::checked(PyList_New(static_cast<Py_ssize_t>(records.size())));
    for (std::size_t i = 0; i < records.size(); ++i) {
      // Each record dict leaves out "kind" and may lack "payload". PyList_SET_ITEM steals the
      // released reference.
      PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), record_dict(*records[i], false).release());
    }
    return out;
  }

  static PyTypeObject* build() {
    return TypeBuilder::of<O>(REGISTRY_NAME("Registry"), "Registry()\n--\n\n")
        .slot(Py_tp_new, reinterpret_cast<void*>(&constructor<construct>))
        .method("publish", &method<publish>,
                "publish($self, kind, id, version, payload)\n--\n\n"
                "Publish an artifact unconditionally. Sync \xe2\x80\x94 the underlying\n"
                "registry is in-memory.")
        .method("publish_async", &method<publish_async>,
                "publish_async($self, kind, id, version, payload)\n--\n\n"
                "Asynchronous variant of `publish`. The body completes at once,\n"
                "since the registry is held in memory. It is exposed as an awaitable\n"
                "so that the interface stays the same for later durable registries.")
        .method("publish_gated", &method<publish_gated>,
                "publish_gated($self, kind, id, version, payload, current_pass_rate, "
                "baseline_pass_rate=None, tolerance=0.05)\n--\n\n")
        .method("get", &method<get>,
                "get($self, kind, id, version)\n--\n\n"
                "Get a specific version. Returns the payload as a Python dict\n"
                "or `None` when the version does not exist.")
        .method("latest", &method<latest>,
                "latest($self, kind, id)\n--\n\nGet the highest version, or `None`.")
        .method("list", &method<list>,
                "list($self, kind)\n--\n\nList every published record for a given artifact kind.")
        .build();
  }
  static PyTypeObject* type() { return type_cell<&build>(); }
};

}  // namespace

// Wraps a record for code outside this file. In this file it is the only place ArtifactRecord
// objects are made.
Ref wrap_artifact_record(vr::ArtifactRecord record) {
  return make<ArtifactRecordClass::O>(ArtifactRecordClass::type(), std::move(record));
}

// Creates the registry submodule, adds its four types and attaches it to root as "registry".
void build(PyObject* root) {
  Ref module = new_module("registry");
  PyObject* m = module.get();
  add_type(m, "ArtifactKind", ArtifactKindClass::type());
  add_type(m, "ArtifactRecord", ArtifactRecordClass::type());
  add_type(m, "EvalSummary", EvalSummaryClass::type());
  add_type(m, "Registry", RegistryClass::type());
  add(root, "registry", m);
}

}  // namespace velto::py::registry
