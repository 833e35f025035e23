// The `tool` submodule: tool schemas and descriptors, the provider dialects,
// tool sets, and the assembly of streamed tool calls.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velto/core/quoted.hpp"
#include "velto/py/conv.hpp"
#include "velto/py/errors.hpp"
#include "velto/py/guest.hpp"
#include "velto/py/module.hpp"
#include "velto/py/submodules.hpp"
#include "velto/py/tool.hpp"
#include "velto/py/type.hpp"
#include "velto/tool/descriptor.hpp"
#include "velto/tool/parser.hpp"
#include "velto/tool/toolset.hpp"

namespace velto::py::tool {
namespace {

namespace vt = velto::tool;
namespace ac = agents_core;

// Builds the dotted type name by joining string literals, so TOOL_NAME("ToolSet") gives
// "velto_agents._native.tool.ToolSet"; Python takes the text before the last dot as the type's
// module.
#define TOOL_NAME(name) "velto_agents._native.tool." name

// Returns a new strong reference to None, because each method hands ownership of its returned Ref
// back to the caller.
Ref none() { return Ref::incref(Py_None); }

// ---- ToolSchema ---------------------------------------------------------------

struct ToolSchemaClass {
  using O = Object<vt::ToolSchema>;
  // Borrows the schema stored in self without copying it, so the reference is valid only while
  // self is alive.
  static const vt::ToolSchema& value(PyObject* self) { return as<O>(self)->value; }
  // Builds a new Python ToolSchema around the schema it is given. empty_object() and
  // ToolDescriptor.schema() both go through here.
  static Ref wrap(vt::ToolSchema schema) { return make<O>(type(), std::move(schema)); }

  static Ref construct(PyTypeObject* type, const RawArgs& raw) {
    // Takes one required argument, "value". Whatever py_to_json accepts becomes the schema, and
    // nothing here checks that it is a JSON object.
    auto [v] = parse_full<1>({"ToolSchema.__new__()", {"value"}, 1}, raw);
    // Uses the type passed to __new__, not ToolSchemaClass::type(), so a subclass's construction
    // yields an instance of that subclass.
    return make<O>(type, vt::ToolSchema{py_to_json(v)});
  }
  static Ref to_dict(PyObject* self, const RawArgs& raw) {
    // A zero-name argument spec, so any positional or keyword argument passed to to_dict() is
    // rejected.
    parse_full<0>({"ToolSchema.to_dict()", {}}, raw);
    // Converts the stored JSON into a Python value on each call.
    return json_to_py(value(self).value);
  }
  // A static method, so the self slot is ignored.
  static Ref empty_object(PyObject*, const RawArgs& raw) {
    parse_full<0>({"ToolSchema.empty_object()", {}}, raw);
    return wrap(vt::ToolSchema::empty_object());
  }
  static Ref repr(PyObject* self) { return to_py("ToolSchema(" + velto::json::write(value(self).value) + ")"); }

  static PyTypeObject* build() {
    return TypeBuilder::of<O>(TOOL_NAME("ToolSchema"), "ToolSchema(value)\n--\n\n")
        .slot(Py_tp_new, reinterpret_cast<void*>(&constructor<construct>))
        .slot(Py_tp_repr, reinterpret_cast<void*>(&unary<repr>))
        .method("to_dict", &method<to_dict>, "to_dict($self)\n--\n\n")
        .static_method("empty_object", &method<empty_object>, "empty_object()\n--\n\n")
        .build();
  }
  // The type object is held in the cell keyed by &build. build runs on the first request, and
  // later calls return that same type.
  static PyTypeObject* type() { return type_cell<&build>(); }
};

// ---- ToolDescriptor -----------------------------------------------------------

struct ToolDescriptorClass {
  using O = Object<vt::ToolDescriptor>;
  static const vt::ToolDescriptor& value(PyObject* self) { return as<O>(self)->value; }

  static Ref construct(PyTypeObject* type, const RawArgs& raw) {
    // Four names with three required: id, name and description must be given, and schema may be
    // omitted.
    auto [id, name, description, schema] = parse_full<4>(
        {"ToolDescriptor.__new__()", {"id", "name", "description", "schema"}, 3}, raw);
    // The conversions run in parameter order, so when both id and name are wrong, the error names
    // id.
    std::string id_text = conv_str("id", id);
    std::string name_text = conv_str("name", name);
    std::string description_text = conv_str("description", description);
    vt::ToolSchema schema_value;
    // A schema that is None or omitted becomes the empty-object schema, so ToolDescriptor("a",
    // "b", "c") equals passing schema=None.
    if (is_none_or_missing(schema)) {
      schema_value = vt::ToolSchema::empty_object();
    } else {
      // Any object that is not a ToolSchema raises the argument error naming "schema". The schema
      // is then copied out of that object.
      conv_check_class("schema", schema, ToolSchemaClass::type());
      schema_value = ToolSchemaClass::value(schema);
    }
    return make<O>(type, vt::ToolDescriptor{ac::ToolId(std::move(id_text)), std::move(name_text),
                                            std::move(description_text), std::move(schema_value)});
  }
  // Returns the string inside the ToolId, not the ToolId itself.
  static Ref id(PyObject* self) { return to_py(value(self).id.value()); }
  static Ref name(PyObject* self) { return to_py(value(self).name); }
  static Ref description(PyObject* self) { return to_py(value(self).description); }
  // A method rather than a property. Each call wraps a new copy of the stored schema in a new
  // ToolSchema object.
  static Ref schema(PyObject* self, const RawArgs& raw) {
    parse_full<0>({"ToolDescriptor.schema()", {}}, raw);
    return ToolSchemaClass::wrap(value(self).schema);
  }
  // The repr shows only id and name, both quoted by append_quoted; description and schema are left
  // out.
  static Ref repr(PyObject* self) {
    std::string out = "ToolDescriptor(id=";
    ac::append_quoted(out, value(self).id.value());
    out += ", name=";
    ac::append_quoted(out, value(self).name);
    out += ')';
    return to_py(out);
  }

  static PyTypeObject* build() {
    return TypeBuilder::of<O>(TOOL_NAME("ToolDescriptor"),
                              "ToolDescriptor(id, name, description, schema=None)\n--\n\n")
        .slot(Py_tp_new, reinterpret_cast<void*>(&constructor<construct>))
        .slot(Py_tp_repr, reinterpret_cast<void*>(&unary<repr>))
        .method("schema", &method<schema>, "schema($self)\n--\n\n")
        .property("id", &getter<id>)
        .property("name", &getter<name>)
        .property("description", &getter<description>)
        .build();
  }
  static PyTypeObject* type() { return type_cell<&build>(); }
};

// ---- Provider -----------------------------------------------------------------

struct ProviderClass {
  using O = Object<vt::Provider>;
  // Returns the provider by value, unlike the other classes' value() helpers, which return
  // references.
  static vt::Provider value(PyObject* self) { return as<O>(self)->value; }
  static Ref wrap(vt::Provider p) { return make<O>(type(), p); }

  static Ref construct(PyTypeObject* type, const RawArgs& raw) {
    auto [n] = parse_full<1>({"Provider.__new__()", {"name"}, 1}, raw);
    const std::string text = conv_str("name", n);
    // provider_from_name gives an empty optional for a name it does not know. That becomes a
    // ValueError with the name quoted, for example unknown provider: "foo".
    const auto provider = vt::provider_from_name(text);
    if (!provider) raise(PyExc_ValueError, "unknown provider: " + ac::quoted(text));
    return make<O>(type, *provider);
  }
  // One instantiation per static factory. The argument-error label is "Provider.openai()" for
  // OpenAi and "Provider.anthropic()" for any other value of P.
  template <vt::Provider P>
  static Ref make_provider(PyObject*, const RawArgs& raw) {
    parse_full<0>({P == vt::Provider::OpenAi ? "Provider.openai()" : "Provider.anthropic()", {}}, raw);
    return wrap(P);
  }
  static Ref name(PyObject* self) { return to_py(vt::name(value(self))); }
  static Ref repr(PyObject* self) {
    std::string out = "Provider(";
    ac::append_quoted(out, vt::name(value(self)));
    out += ')';
    return to_py(out);
  }
  // Only == and != between two Provider instances are answered. Ordering, or any other operand
  // type, returns NotImplemented, so Python falls back to its default; for == that means identity.
  static Ref compare(PyObject* self, PyObject* other, int op) {
    if ((op != Py_EQ && op != Py_NE) || !is(other, type())) return not_implemented();
    // eq_result turns the equality into True or False, inverted when op is Py_NE.
    return eq_result(value(self) == value(other), op);
  }

  static PyTypeObject* build() {
    // Equality without a hash of its own: instances are unhashable.
    return TypeBuilder::of<O>(TOOL_NAME("Provider"), "Provider(name)\n--\n\n")
        .slot(Py_tp_new, reinterpret_cast<void*>(&constructor<construct>))
        .slot(Py_tp_repr, reinterpret_cast<void*>(&unary<repr>))
        .slot(Py_tp_richcompare, reinterpret_cast<void*>(&py::compare<compare>))
        .static_method("openai", &method<make_provider<vt::Provider::OpenAi>>, "openai()\n--\n\n")
        .static_method("anthropic", &method<make_provider<vt::Provider::Anthropic>>, "anthropic()\n--\n\n")
        .property("name", &getter<name>)
        .build();
  }
  static PyTypeObject* type() { return type_cell<&build>(); }
};

// ---- ParsedToolCall and ToolCallParser ------------------------------------------

struct ParsedToolCallClass {
  using O = Object<vt::ParsedToolCall>;
  static const vt::ParsedToolCall& value(PyObject* self) { return as<O>(self)->value; }

  // id, name and arguments_raw return the stored text as it is; only arguments() parses anything.
  static Ref id(PyObject* self) { return to_py(value(self).id); }
  static Ref name(PyObject* self) { return to_py(value(self).name); }
  static Ref arguments_raw(PyObject* self) { return to_py(value(self).arguments); }
  static Ref arguments(PyObject* self, const RawArgs& raw) {
    parse_full<0>({"ParsedToolCall.arguments()", {}}, raw);
    // parsed_arguments parses the stored argument text again on every call. A parse failure is
    // raised through errors::raise_mapped instead of returning.
    auto parsed = value(self).parsed_arguments();
    if (!parsed) errors::raise_mapped(std::move(parsed.error()));
    return json_to_py(*parsed);
  }
  static Ref repr(PyObject* self) {
    std::string out = "ParsedToolCall(id=";
    ac::append_quoted(out, value(self).id);
    out += ", name=";
    ac::append_quoted(out, value(self).name);
    out += ')';
    return to_py(out);
  }

  static PyTypeObject* build() {
    // No Py_tp_new slot is set and no docstring is given. Instances are produced by
    // ToolCallParser.finish() and wrap_parsed_tool_call.
    return TypeBuilder::of<O>(TOOL_NAME("ParsedToolCall"), nullptr)
        .slot(Py_tp_repr, reinterpret_cast<void*>(&unary<repr>))
        .method("arguments", &method<arguments>,
                "arguments($self)\n--\n\n"
                "The arguments as a Python value: None when they are blank, otherwise\n"
                "the one JSON value they hold. Raises AgentError when they are not JSON.")
        .property("id", &getter<id>)
        .property("name", &getter<name>)
        .property("arguments_raw", &getter<arguments_raw>)
        .build();
  }
  static PyTypeObject* type() { return type_cell<&build>(); }
};

// Holds the parser inside an optional. The empty optional marks a parser that finish() has
// consumed, and every later call checks for it.
struct ToolCallParserClass {
  using O = MutableObject<std::optional<vt::ToolCallParser>>;
  // Shared by feed() and finish(), which both raise this ValueError once the optional is empty.
  static constexpr const char* kFinished = "ToolCallParser: parser already finished";

  static Ref construct(PyTypeObject* type, const RawArgs& raw) {
    auto [provider] = parse_full<1>({"ToolCallParser.__new__()", {"provider"}, 1}, raw);
    conv_check_class("provider", provider, ProviderClass::type());
    // Builds the parser in place inside the optional, from the provider value held by the Provider
    // argument.
    return make<O>(type, std::optional<vt::ToolCallParser>(std::in_place, ProviderClass::value(provider)));
  }
  static Ref feed(PyObject* self, const RawArgs& raw) {
    auto [delta] = parse_full<1>({"ToolCallParser.feed()", {"delta"}, 1}, raw);
    // Both feed() and finish() take the object's exclusive borrow before they touch the optional
    // state.
    ExclusiveBorrow borrow(as<O>(self)->borrow);
    auto& state = as<O>(self)->value;
    if (!state) raise(PyExc_ValueError, kFinished);
    // The delta is converted to JSON before the parser sees it, so a conversion error raises with
    // the parser's state untouched.
    const velto::json::Value value = py_to_json(delta);
    if (auto r = state->feed(value); !r) errors::raise_mapped(std::move(r.error()));
    return none();
  }
  static Ref finish(PyObject* self, const RawArgs& raw) {
    parse_full<0>({"ToolCallParser.finish()", {}}, raw);
    ExclusiveBorrow borrow(as<O>(self)->borrow);
    auto& state = as<O>(self)->value;
    if (!state) raise(PyExc_ValueError, kFinished);
    // The parser is moved out and the optional is reset before finish runs. The object therefore
    // reads as finished even if finish or the list building below raises, and a second finish()
    // gets ValueError.
    vt::ToolCallParser taken = std::move(*state);
    state.reset();
    // finish is called on an rvalue, so it consumes the moved-out parser and returns the collected
    // calls.
    std::vector<vt::ParsedToolCall> calls = std::move(taken).finish();
    // The list is created at the call count. The loop then fills each index exactly once, which
    // PyList_SET_ITEM needs because it writes into a list made at that size.
    Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(calls.size())));
    for (std::size_t i = 0; i < calls.size(); ++i) {
      // PyList_SET_ITEM steals the reference, so release() gives the new object's ownership to the
      // list without an extra decref.
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i),
                      make<ParsedToolCallClass::O>(ParsedToolCallClass::type(), std::move(calls[i])).release());
    }
    return list;
  }

  static PyTypeObject* build() {
    return TypeBuilder::of<O>(TOOL_NAME("ToolCallParser"), "ToolCallParser(provider)\n--\n\n")
        .slot(Py_tp_new, reinterpret_cast<void*>(&constructor<construct>))
        .method("feed", &method<feed>,
                "feed($self, delta)\n--\n\n"
                "Feed a streaming tool-call delta. `delta` is a JSON-serialisable\n"
                "Python value.")
        .method("finish", &method<finish>,
                "finish($self)\n--\n\n"
                "Drain accumulated tool calls. After `finish()` the parser is\n"
                "consumed; create a new one for the next stream.")
        .build();
  }
  static PyTypeObject* type() { return type_cell<&build>(); }
};

// ---- ToolSet ------------------------------------------------------------------

struct ToolSetClass {
  using O = Object<std::shared_ptr<const vt::ToolSet>>;
  // Dereferences the shared pointer. Objects made by construct always hold a set.
  static const vt::ToolSet& value(PyObject* self) { return *as<O>(self)->value; }

  // Guest tools hold Python objects. A set shared with anything else (a
  // native caller running it) is that owner's to keep alive, and is skipped.
  static int traverse(const std::shared_ptr<const vt::ToolSet>& set, visitproc visit, void* arg) noexcept {
    // use_count of 1 means this Python object holds the only reference. For example, while a copy
    // from tool_set_of is alive the count is 2, and nothing is visited.
    if (!set || set.use_count() != 1) return 0;
    return guest::visit_guest_targets(set->tools, visit, arg);
  }
  // Empties the set's tool list, as clearing a list empties it.
  static void clear(std::shared_ptr<const vt::ToolSet>& set) noexcept {
    // Uses the same ownership test as traverse, so clear empties only sets whose Python references
    // traverse reported.
    if (!set || set.use_count() != 1) return;
    // This object alone owns the set, which was made mutable (every set is
    // built by make_shared of a plain ToolSet) and is only ever shared as
    // const; the list is taken out first, then released.
    auto tools = std::move(const_cast<vt::ToolSet&>(*set).tools);
    // A moved-from vector is valid but its contents are unspecified; clear() makes sure it is
    // empty.
    const_cast<vt::ToolSet&>(*set).tools.clear();
  }

  static Ref construct(PyTypeObject* type, const RawArgs& raw) {
    auto [id, version] = parse_full<2>({"ToolSet.__new__()", {"id", "version"}, 2}, raw);
    std::string id_text = conv_str("id", id);
    const std::string version_text = conv_str("version", version);
    // The set is built mutable here and is stored only as shared_ptr<const>, which is what clear's
    // const_cast relies on.
    auto set = std::make_shared<vt::ToolSet>();
    set->version = parse_version(version_text);
    set->id = std::move(id_text);
    return make<O>(type, std::shared_ptr<const vt::ToolSet>(std::move(set)));
  }
  static Ref id(PyObject* self) { return to_py(value(self).id); }
  static Ref version(PyObject* self) { return to_py(value(self).version.to_string()); }
  // The constructor never sets meta, so description and author report whatever defaults ToolSet
  // gives them.
  static Ref description(PyObject* self) { return to_py(value(self).meta.description); }
  static Ref author(PyObject* self) {
    const auto& author = value(self).meta.author;
    // An author that is not set reads as None.
    return author ? to_py(*author) : none();
  }
  static Py_ssize_t length(PyObject* self) {
    // Wrapped in guard because this slot returns a plain count instead of a Ref.
    return guard([&]() -> Py_ssize_t { return static_cast<Py_ssize_t>(value(self).tools.size()); });
  }
  static Ref repr(PyObject* self) {
    const vt::ToolSet& set = value(self);
    std::string out = "ToolSet(id=";
    ac::append_quoted(out, set.id);
    out += ", version=";
    ac::append_quoted(out, set.version.to_string());
    // The repr gives the number of tools, not the tools themselves; for example tools=3.
    out += ", tools=" + std::to_string(set.tools.size()) + ")";
    return to_py(out);
  }

  static PyTypeObject* build() {
    return TypeBuilder::of<O>(TOOL_NAME("ToolSet"), "ToolSet(id, version)\n--\n\n")
        .collected<O, &traverse, &clear>()
        .slot(Py_tp_new, reinterpret_cast<void*>(&constructor<construct>))
        .slot(Py_tp_repr, reinterpret_cast<void*>(&unary<repr>))
        .slot(Py_sq_length, reinterpret_cast<void*>(&length))
        .property("id", &getter<id>)
        .property("version", &getter<version>)
        .property("description", &getter<description>)
        .property("author", &getter<author>)
        .build();
  }
  static PyTypeObject* type() { return type_cell<&build>(); }
};

}  // namespace

// Lets other native code produce ParsedToolCall objects of the same registered type as finish()
// does.
Ref wrap_parsed_tool_call(velto::tool::ParsedToolCall call) {
  return make<ParsedToolCallClass::O>(ParsedToolCallClass::type(), std::move(call));
}

// Creates the "tool" submodule and adds the six types, each built on its first type() call. The
// module is then attached to root.
void build(PyObject* root) {
  Ref module = new_module("tool");
  PyObject* m = module.get();
  add_type(m, "ToolSchema", ToolSchemaClass::type());
  add_type(m, "ToolDescriptor", ToolDescriptorClass::type());
  add_type(m, "Provider", ProviderClass::type());
  add_type(m, "ParsedToolCall", ParsedToolCallClass::type());
  add_type(m, "ToolCallParser", ToolCallParserClass::type());
  add_type(m, "ToolSet", ToolSetClass::type());
  add(root, "tool", m);
}

}  // namespace velto::py::tool

namespace velto::py::tool {

// Wraps a set that may also be held natively. While any other copy exists, use_count stays above 1
// and traverse and clear leave the set alone.
Ref wrap_tool_set(std::shared_ptr<const velto::tool::ToolSet> set) {
  return make<ToolSetClass::O>(ToolSetClass::type(), std::move(set));
}

std::shared_ptr<const velto::tool::ToolSet> tool_set_of(PyObject* o) {
  // Returns nullptr for any object that is not a ToolSet. Otherwise it returns a shared copy,
  // which raises use_count and stops the collector from visiting the set while that copy is held.
  if (!is(o, ToolSetClass::type())) return nullptr;
  return as<ToolSetClass::O>(o)->value;
}

const velto::tool::ToolDescriptor* tool_descriptor_of(PyObject* o) {
  if (!is(o, ToolDescriptorClass::type())) return nullptr;
  // The pointer refers into the Python object and is valid only while that object is alive. Any
  // other type gives nullptr.
  return &ToolDescriptorClass::value(o);
}

}  // namespace velto::py::tool
