// The `parser` submodule: the one-shot output parsers, whose parse() is
// awaitable, and the streaming partial-JSON parser.
#include <memory>
#include <string>
#include <vector>

#include "velto/parser/basic.hpp"
#include "velto/parser/streaming.hpp"
#include "velto/py/bridge.hpp"
#include "velto/py/conv.hpp"
#include "velto/py/errors.hpp"
#include "velto/py/module.hpp"
#include "velto/py/submodules.hpp"
#include "velto/py/type.hpp"

namespace velto::py::parser {
namespace {

namespace vp = velto::parser;

// Builds a dotted type path by joining string literals, so PARSER_NAME("XmlParser") becomes
// "velto_agents._native.parser.XmlParser". It is still defined when StreamingClass names its own
// type below.
#define PARSER_NAME(name) "velto_agents._native.parser." name

// This overload is picked when a parser's parse() returns a JSON value. parse_body calls to_python
// by the result's type, so each parser's result finds its own overload.
Ref to_python(const vp::Value& value) { return json_to_py(value); }

Ref to_python(const std::vector<std::string>& items) {
  Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(items.size())));
  for (std::size_t i = 0; i < items.size(); ++i) {
    // PyList_SET_ITEM steals the reference, so each Ref is released into its slot. If to_py throws
    // partway through, the slots not yet filled are still NULL, and CPython's list deallocation
    // accepts NULL slots.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_py(items[i]).release());
  }
  return list;
}

// The work of one parse() call: it owns a handle to the parser and a copy of
// the text, so the Python object may go away meanwhile. The result is made on
// the loop thread, which holds the interpreter lock already.
template <class P>
Body parse_body(std::shared_ptr<const P> parser, std::string text) {
  // The parse itself touches no Python object. Only the deferred conversion below needs the
  // interpreter lock.
  auto result = parser->parse(text);
  // The result, or its error, is moved into the deferred callback. A failed parse therefore
  // becomes a Python exception on the loop thread, not here.
  co_return Outcome::later([result = std::move(result)]() mutable -> Ref {
    if (!result) errors::raise_mapped(std::move(result.error()));
    return to_python(*result);
  });
}

// The parser is shared and const. parse_body can keep it alive after the Python object is
// collected, and concurrent parse() calls share it without copying it.
template <class P>
using Handle = Object<std::shared_ptr<const P>>;

// The names of a parser class: its Python name, dotted path and doc, and the
// full names of its callables as argument errors show them.
struct Names {
  const char* name;
  const char* qualname;
  const char* doc;
  const char* new_fn;
  const char* parse_fn;
  const char* format_fn;
};

// Expands to one constexpr Names at namespace scope. For example, PARSER_NAMES(kXml, "XmlParser",
// ...) gives qualname "velto_agents._native.parser.XmlParser", new_fn "XmlParser.__new__()" and
// parse_fn "XmlParser.parse()".
#define PARSER_NAMES(id, name, doc)                                                      \
  constexpr Names id {                                                                   \
    name, PARSER_NAME(name), doc, name ".__new__()", name ".parse()",                    \
        name ".format_instructions()"                                                    \
  }

// N is a template argument taken by reference, so each parser class gets its own instantiation
// with its own error names. This needs N to have static storage, which the PARSER_NAMES objects
// have.
template <class P, const Names& N>
Ref parse_method(PyObject* self, const RawArgs& raw) {
  auto [text] = parse_full<1>({N.parse_fn, {"raw"}, 1}, raw);
  // The text is copied out before the awaitable is spawned, so the body never depends on the
  // Python str staying alive.
  std::string copy = conv_str("raw", text);
  // Only the shared_ptr is copied into the body. The parser object itself is shared, not
  // duplicated.
  return spawn_awaitable(parse_body<P>(as<Handle<P>>(self)->value, std::move(copy)));
}

template <class P, const Names& N>
Ref format_instructions(PyObject* self, const RawArgs& raw) {
  // Checks that no argument was passed. format_instructions then runs at once; it is not awaitable
  // like parse().
  parse_full<0>({N.format_fn, {}}, raw);
  return to_py(as<Handle<P>>(self)->value->format_instructions());
}

// A parser class whose constructor takes no argument.
template <class P, const Names& N>
struct PlainParserClass {
  static Ref construct(PyTypeObject* type, const RawArgs& raw) {
    parse_full<0>({N.new_fn, {}}, raw);
    // Each construction makes its own fresh parser, shared at first only by the new Python object.
    return make<Handle<P>>(type, std::make_shared<const P>());
  }
  static PyTypeObject* build() {
    return TypeBuilder::of<Handle<P>>(N.qualname, N.doc)
        .slot(Py_tp_new, reinterpret_cast<void*>(&constructor<construct>))
        .method("parse", &method<parse_method<P, N>>, "parse($self, raw)\n--\n\n")
        .method("format_instructions", &method<format_instructions<P, N>>, "format_instructions($self)\n--\n\n")
        .build();
  }
  static PyTypeObject* type() { return type_cell<&build>(); }
};

// These objects live at namespace scope so the class templates can take them by reference.
PARSER_NAMES(kJson, "JsonParser", "JsonParser()\n--\n\n");
PARSER_NAMES(kCommaList, "CommaListParser", "CommaListParser()\n--\n\n");
PARSER_NAMES(kXml, "XmlParser", "XmlParser()\n--\n\n");
PARSER_NAMES(kYaml, "YamlParser", "YamlParser()\n--\n\n");
PARSER_NAMES(kJsonSchema, "JsonSchemaParser", "JsonSchemaParser(schema)\n--\n\n");
#undef PARSER_NAMES

// Has the same shape as PlainParserClass, except that the constructor needs one schema argument.
// That argument is converted to JSON once, when the object is made.
struct JsonSchemaParserClass {
  using P = vp::JsonSchemaParser;
  static constexpr const Names& N = kJsonSchema;
  static Ref construct(PyTypeObject* type, const RawArgs& raw) {
    auto [schema] = parse_full<1>({N.new_fn, {"schema"}, 1}, raw);
    // If py_to_json fails, the exception leaves the constructor before any parser or Python object
    // exists.
    return make<Handle<P>>(type, std::make_shared<const P>(py_to_json(schema)));
  }
  static PyTypeObject* build() {
    return TypeBuilder::of<Handle<P>>(N.qualname, N.doc)
        .slot(Py_tp_new, reinterpret_cast<void*>(&constructor<construct>))
        .method("parse", &method<parse_method<P, kJsonSchema>>, "parse($self, raw)\n--\n\n")
        .method("format_instructions", &method<format_instructions<P, kJsonSchema>>,
                "format_instructions($self)\n--\n\n")
        .build();
  }
  static PyTypeObject* type() { return type_cell<&build>(); }
};

// The buffer of an open parser, with the scan state that lets each feed
// look at its chunk only; empty once finished.
struct StreamingClass {
  using O = MutableObject<std::optional<vp::PartialJson>>;

  static Ref construct(PyTypeObject* type, const RawArgs& raw) {
    parse_full<0>({"StreamingPartialJsonParser.__new__()", {}}, raw);
    // The state starts engaged with a default-built PartialJson. finish() disengages it, and
    // nothing re-engages it.
    return make<O>(type, std::optional<vp::PartialJson>(std::in_place));
  }
  static Ref feed(PyObject* self, const RawArgs& raw) {
    auto [arg] = parse_full<1>({"StreamingPartialJsonParser.feed()", {"chunk"}, 1}, raw);
    const std::string_view chunk = conv_str_view("chunk", arg);
    // The borrow is taken before the mutable state is read. It lasts until the call returns.
    ExclusiveBorrow borrow(as<O>(self)->borrow);
    auto& state = as<O>(self)->value;
    // A feed after finish is refused with ValueError; the buffer is gone.
    if (!state) raise(PyExc_ValueError, "parser already finished");
    state->append(chunk);
    // The value is read again from the whole buffer after each append. None is returned while
    // nothing in it is parseable yet.
    auto value = state->value();
    if (!value) return Ref::incref(Py_None);
    return json_to_py(*value);
  }
  static Ref finish(PyObject* self, const RawArgs& raw) {
    parse_full<0>({"StreamingPartialJsonParser.finish()", {}}, raw);
    ExclusiveBorrow borrow(as<O>(self)->borrow);
    auto& state = as<O>(self)->value;
    if (!state) raise(PyExc_ValueError, "parser already finished");
    // The state is moved out and reset before anything can raise. A finish that fails still leaves
    // the parser finished, so a second finish raises ValueError instead of retrying.
    const vp::PartialJson taken = std::move(*state);
    state.reset();  // finished, whatever happens next
    auto value = taken.value();
    // feed returns None in this case, but finish treats an unparseable buffer as an error and
    // raises it through errors::raise_mapped.
    if (!value) {
      errors::raise_mapped(agents_core::AgentError::tool_invocation("streaming json: no parseable content"));
    }
    return json_to_py(*value);
  }
  static PyTypeObject* build() {
    // PARSER_NAME is used directly because the streaming parser has no Names entry.
    return TypeBuilder::of<O>(PARSER_NAME("StreamingPartialJsonParser"), "StreamingPartialJsonParser()\n--\n\n")
        .slot(Py_tp_new, reinterpret_cast<void*>(&constructor<construct>))
        .method("feed", &method<feed>, "feed($self, chunk)\n--\n\n")
        .method("finish", &method<finish>, "finish($self)\n--\n\n")
        .build();
  }
  static PyTypeObject* type() { return type_cell<&build>(); }
};

}  // namespace

// Creates the parser submodule, adds its six types under the names their qualified paths end with,
// and attaches the submodule to root as "parser".
void build(PyObject* root) {
  Ref module = new_module("parser");
  PyObject* m = module.get();
  add_type(m, "JsonParser", PlainParserClass<vp::JsonParser, kJson>::type());
  add_type(m, "JsonSchemaParser", JsonSchemaParserClass::type());
  add_type(m, "CommaListParser", PlainParserClass<vp::CommaListParser, kCommaList>::type());
  add_type(m, "XmlParser", PlainParserClass<vp::XmlParser, kXml>::type());
  add_type(m, "YamlParser", PlainParserClass<vp::YamlParser, kYaml>::type());
  add_type(m, "StreamingPartialJsonParser", StreamingClass::type());
  add(root, "parser", m);
}

}  // namespace velto::py::parser
