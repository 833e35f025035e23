// The `state` submodule: checkpoint keys and metadata, snapshots, the
// reducer markers and the in-memory checkpointer.
#include <memory>
#include <string>

#include "velto/core/quoted.hpp"
#include "velto/py/conv.hpp"
#include "velto/py/module.hpp"
#include "velto/py/submodules.hpp"
#include "velto/py/type.hpp"
#include "velto/py/vocab.hpp"
#include "velto/state/checkpointer.hpp"

namespace velto::py::state {
namespace {

namespace ac = agents_core;
namespace vs = velto::state;

// Concatenates the literal into the qualified type name, for example
// "velto_agents._native.state.Snapshot".
#define STATE_NAME(name) "velto_agents._native.state." name

// "workflow=\"w\", run=\"r\", super_step=3"
std::string key_text(const std::string& workflow, const std::string& run, std::uint64_t step) {
  std::string out = "workflow=";
  ac::append_quoted(out, workflow);
  out += ", run=";
  ac::append_quoted(out, run);
  // The step is written as plain decimal, unquoted, unlike the two ids before it.
  out += ", super_step=" + std::to_string(step);
  return out;
}

// The only key type Python can build directly; all three arguments are required.
struct CheckpointKeyClass {
  using O = Object<vs::CheckpointKey>;
  static const vs::CheckpointKey& value(PyObject* self) { return as<O>(self)->value; }

  static Ref construct(PyTypeObject* type, const RawArgs& raw) {
    auto [workflow, run, step] = parse_full<3>(
        {"CheckpointKey.__new__()", {"workflow_id", "run_id", "super_step"}, 3}, raw);
    std::string w = conv_str("workflow_id", workflow);
    std::string r = conv_str("run_id", run);
    // The ids are converted before the step, so a call with a bad run_id and a bad step reports
    // the run_id.
    const std::uint64_t s = conv_u64("super_step", step);
    // Aggregate initialisation in member order, moving the two converted strings into the key.
    return make<O>(type, vs::CheckpointKey{std::move(w), std::move(r), s});
  }
  static Ref workflow_id(PyObject* self) { return to_py(value(self).workflow_id); }
  static Ref run_id(PyObject* self) { return to_py(value(self).run_id); }
  // Goes through the u64 conversion so that the full unsigned range of steps reaches Python.
  static Ref super_step(PyObject* self) { return to_py_u64(value(self).super_step); }
  static Ref repr(PyObject* self) {
    const auto& k = value(self);
    // Shares key_text with the metadata and snapshot reprs, so all three print a key the same way.
    return to_py("CheckpointKey(" + key_text(k.workflow_id, k.run_id, k.super_step) + ")");
  }

  static PyTypeObject* build() {
    return TypeBuilder::of<O>(STATE_NAME("CheckpointKey"), "CheckpointKey(workflow_id, run_id, super_step)\n--\n\n")
        .slot(Py_tp_new, reinterpret_cast<void*>(&constructor<construct>))
        .slot(Py_tp_repr, reinterpret_cast<void*>(&unary<repr>))
        .property("workflow_id", &getter<workflow_id>)
        .property("run_id", &getter<run_id>)
        .property("super_step", &getter<super_step>)
        .build();
  }
  static PyTypeObject* type() { return type_cell<&build>(); }
};

// Registers no Py_tp_new slot and has no docstring; the instances made in this file come from
// wrap_checkpoint_meta.
struct CheckpointMetaClass {
  using O = Object<vs::CheckpointMeta>;
  static const vs::CheckpointMeta& value(PyObject* self) { return as<O>(self)->value; }

  static Ref workflow_id(PyObject* self) { return to_py(value(self).workflow_id); }
  static Ref run_id(PyObject* self) { return to_py(value(self).run_id); }
  static Ref super_step(PyObject* self) { return to_py_u64(value(self).super_step); }
  // The timestamp is signed, in milliseconds, and is converted as i64.
  static Ref timestamp_ms(PyObject* self) { return to_py_i64(value(self).timestamp_ms); }
  static Ref repr(PyObject* self) {
    const auto& m = value(self);
    // Adds the timestamp after the key fields, for example CheckpointMeta(workflow="w", run="r",
    // super_step=3, ts=1700).
    return to_py("CheckpointMeta(" + key_text(m.workflow_id, m.run_id, m.super_step) +
                 ", ts=" + std::to_string(m.timestamp_ms) + ")");
  }

  static PyTypeObject* build() {
    return TypeBuilder::of<O>(STATE_NAME("CheckpointMeta"), nullptr)
        .slot(Py_tp_repr, reinterpret_cast<void*>(&unary<repr>))
        .property("workflow_id", &getter<workflow_id>)
        .property("run_id", &getter<run_id>)
        .property("super_step", &getter<super_step>)
        .property("timestamp_ms", &getter<timestamp_ms>)
        .build();
  }
  static PyTypeObject* type() { return type_cell<&build>(); }
};

// A read-only view of vk::Snapshot: key, label and timestamp as properties, and the stored values
// through a method.
struct SnapshotClass {
  using O = Object<vs::Snapshot>;
  static const vs::Snapshot& value(PyObject* self) { return as<O>(self)->value; }

  // The key is not kept as a Python object; each access passes the snapshot's key to make for a
  // new CheckpointKey wrapper.
  static Ref key(PyObject* self) { return make<CheckpointKeyClass::O>(CheckpointKeyClass::type(), value(self).key); }
  static Ref label(PyObject* self) { return to_py(value(self).label); }
  static Ref timestamp_ms(PyObject* self) { return to_py_i64(value(self).timestamp_ms); }
  // A method rather than a property: it takes no arguments and runs json_to_py over
  // values_object() on each call.
  static Ref values(PyObject* self, const RawArgs& raw) {
    parse_full<0>({"Snapshot.values()", {}}, raw);
    return json_to_py(value(self).values_object());
  }
  static Ref repr(PyObject* self) {
    // Prints only the key; label, timestamp and values are left out.
    const auto& k = value(self).key;
    return to_py("Snapshot(" + key_text(k.workflow_id, k.run_id, k.super_step) + ")");
  }

  static PyTypeObject* build() {
    return TypeBuilder::of<O>(STATE_NAME("Snapshot"), nullptr)
        .slot(Py_tp_repr, reinterpret_cast<void*>(&unary<repr>))
        .method("values", &method<values>, "values($self)\n--\n\n")
        .property("key", &getter<key>)
        .property("label", &getter<label>)
        .property("timestamp_ms", &getter<timestamp_ms>)
        .build();
  }
  static PyTypeObject* type() { return type_cell<&build>(); }
};

// A reducer marker: a shared handle to its stateless value, shown by name.
template <class M>
struct MarkerNames;
// Gives each marker type its four strings by stringizing the name: MARKER_NAMES(AppendList) yields
// "AppendList.__new__()", the qualified name ending in ".AppendList", the doc
// "AppendList()\n--\n\n" and the repr "AppendList()".
#define MARKER_NAMES(M)                                                      \
  template <>                                                                \
  struct MarkerNames<vs::M> {                                                \
    static constexpr const char* kNew = #M ".__new__()";                     \
    static constexpr const char* kQualname = STATE_NAME(#M);                 \
    static constexpr const char* kDoc = #M "()\n--\n\n";                     \
    static constexpr const char* kRepr = #M "()";                            \
  };
// Five markers in all; the macro is undefined right after so it stays local to these lines.
MARKER_NAMES(LastWriteWins)
MARKER_NAMES(AppendList)
MARKER_NAMES(AppendMessages)
MARKER_NAMES(MergeMap)
MARKER_NAMES(MaxByTimestamp)
#undef MARKER_NAMES

template <class M>
struct MarkerClass {
  using N = MarkerNames<M>;
  using O = Object<std::shared_ptr<const M>>;

  // Takes no arguments; the function-local static is made once for each M on first construction,
  // so every Python instance of one marker holds a shared_ptr to the same object.
  static Ref construct(PyTypeObject* type, const RawArgs& raw) {
    parse_full<0>({N::kNew, {}}, raw);
    static const auto shared = std::make_shared<const M>();
    return make<O>(type, shared);
  }
  // The repr ignores the instance, since every marker of a type prints the same.
  static Ref repr(PyObject*) { return to_py(N::kRepr); }

  static PyTypeObject* build() {
    return TypeBuilder::of<O>(N::kQualname, N::kDoc)
        .slot(Py_tp_new, reinterpret_cast<void*>(&constructor<construct>))
        .slot(Py_tp_repr, reinterpret_cast<void*>(&unary<repr>))
        .build();
  }
  static PyTypeObject* type() { return type_cell<&build>(); }
};

// Holds the checkpointer through a shared_ptr to const; Python sees only its size.
struct CheckpointerClass {
  using O = Object<std::shared_ptr<const vs::InMemoryCheckpointer>>;
  static const vs::InMemoryCheckpointer& value(PyObject* self) { return *as<O>(self)->value; }

  static Ref construct(PyTypeObject* type, const RawArgs& raw) {
    parse_full<0>({"InMemoryCheckpointer.__new__()", {}}, raw);
    // Unlike the markers, each construction makes a new, separate checkpointer.
    return make<O>(type, std::make_shared<const vs::InMemoryCheckpointer>());
  }
  static Ref len(PyObject* self, const RawArgs& raw) {
    parse_full<0>({"InMemoryCheckpointer.len()", {}}, raw);
    // Both len and is_empty are methods that take no arguments, not the Python __len__ protocol,
    // since no sq_length slot is registered.
    return to_py_u64(value(self).len());
  }
  static Ref is_empty(PyObject* self, const RawArgs& raw) {
    parse_full<0>({"InMemoryCheckpointer.is_empty()", {}}, raw);
    return to_py_bool(value(self).is_empty());
  }
  static Ref repr(PyObject* self) {
    // For example InMemoryCheckpointer(len=0) for a fresh instance.
    return to_py("InMemoryCheckpointer(len=" + std::to_string(value(self).len()) + ")");
  }

  static PyTypeObject* build() {
    return TypeBuilder::of<O>(STATE_NAME("InMemoryCheckpointer"), "InMemoryCheckpointer()\n--\n\n")
        .slot(Py_tp_new, reinterpret_cast<void*>(&constructor<construct>))
        .slot(Py_tp_repr, reinterpret_cast<void*>(&unary<repr>))
        .method("len", &method<len>, "len($self)\n--\n\n")
        .method("is_empty", &method<is_empty>, "is_empty($self)\n--\n\n")
        .build();
  }
  static PyTypeObject* type() { return type_cell<&build>(); }
};

}  // namespace

// Lets native code outside this file hand a snapshot to Python as this file's Snapshot type.
Ref wrap_snapshot(vs::Snapshot snapshot) { return make<SnapshotClass::O>(SnapshotClass::type(), std::move(snapshot)); }

// The matching entry point for metadata, the only way this file makes CheckpointMeta objects.
Ref wrap_checkpoint_meta(vs::CheckpointMeta meta) {
  return make<CheckpointMetaClass::O>(CheckpointMetaClass::type(), std::move(meta));
}

// Registers the three record types, the five markers and the checkpointer, then attaches the
// module to root as "state".
void build(PyObject* root) {
  Ref module = new_module("state");
  PyObject* m = module.get();
  add_type(m, "CheckpointKey", CheckpointKeyClass::type());
  add_type(m, "CheckpointMeta", CheckpointMetaClass::type());
  add_type(m, "Snapshot", SnapshotClass::type());
  add_type(m, "LastWriteWins", MarkerClass<vs::LastWriteWins>::type());
  add_type(m, "AppendList", MarkerClass<vs::AppendList>::type());
  add_type(m, "AppendMessages", MarkerClass<vs::AppendMessages>::type());
  add_type(m, "MergeMap", MarkerClass<vs::MergeMap>::type());
  add_type(m, "MaxByTimestamp", MarkerClass<vs::MaxByTimestamp>::type());
  add_type(m, "InMemoryCheckpointer", CheckpointerClass::type());
  add(root, "state", m);
}

}  // namespace velto::py::state
