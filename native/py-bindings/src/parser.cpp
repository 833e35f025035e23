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

#define PARSER_NAME(name) "velto_agents._native.parser." name

Ref to_python(const vp::Value& value) { return json_to_py(value); }

Ref to_python(const std::vector<std::string>& items) {
  Ref list = Ref::checked(PyList_New(static_cast<Py_ssize_t>(items.size())));
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_py(items[i]).release());
  }
  return list;
}

// The work of one parse() call: it owns a handle to the parser and a copy of
// the text, so the Python object may go away meanwhile.
template <class P>
Body parse_body(std::shared_ptr<const P> parser, std::string text) {
  auto result = parser->parse(text);
  co_return with_gil([&]() -> Ref {
    if (!result) errors::raise_mapped(std::move(result.error()));
    return to_python(*result);
  });
}

template <class P>
using Handle = Object<std::shared_ptr<const P>>;

template <class P>
Ref parse_method(PyObject* self, const RawArgs& raw) {
  auto [text] = parse<1>({"parse", {"raw"}, 1}, raw);
  std::string copy = arg_str({"parse", "raw"}, text);
  return spawn_awaitable(parse_body<P>(as<Handle<P>>(self)->value, std::move(copy)));
}

template <class P>
Ref format_instructions(PyObject* self, const RawArgs& raw) {
  parse<0>({"format_instructions", {}}, raw);
  return to_py(as<Handle<P>>(self)->value->format_instructions());
}

struct Names {
  const char* name;
  const char* qualname;
  const char* doc;
};

// A parser class whose constructor takes no argument.
template <class P, const Names& N>
struct PlainParserClass {
  static Ref construct(PyTypeObject* type, const RawArgs& raw) {
    parse<0>({N.name, {}}, raw);
    return make<Handle<P>>(type, std::make_shared<const P>());
  }
  static PyTypeObject* build() {
    return TypeBuilder::of<Handle<P>>(N.qualname, N.doc)
        .slot(Py_tp_new, reinterpret_cast<void*>(&constructor<construct>))
        .method("parse", &method<parse_method<P>>, "parse($self, raw)\n--\n\n")
        .method("format_instructions", &method<format_instructions<P>>, "format_instructions($self)\n--\n\n")
        .build();
  }
  static PyTypeObject* type() { return type_cell<&build>(); }
};

constexpr Names kJson{"JsonParser", PARSER_NAME("JsonParser"), "JsonParser()\n--\n\n"};
constexpr Names kCommaList{"CommaListParser", PARSER_NAME("CommaListParser"), "CommaListParser()\n--\n\n"};
constexpr Names kXml{"XmlParser", PARSER_NAME("XmlParser"), "XmlParser()\n--\n\n"};
constexpr Names kYaml{"YamlParser", PARSER_NAME("YamlParser"), "YamlParser()\n--\n\n"};

struct JsonSchemaParserClass {
  using P = vp::JsonSchemaParser;
  static Ref construct(PyTypeObject* type, const RawArgs& raw) {
    auto [schema] = parse<1>({"JsonSchemaParser", {"schema"}, 1}, raw);
    return make<Handle<P>>(type, std::make_shared<const P>(py_to_json(schema)));
  }
  static PyTypeObject* build() {
    return TypeBuilder::of<Handle<P>>(PARSER_NAME("JsonSchemaParser"), "JsonSchemaParser(schema)\n--\n\n")
        .slot(Py_tp_new, reinterpret_cast<void*>(&constructor<construct>))
        .method("parse", &method<parse_method<P>>, "parse($self, raw)\n--\n\n")
        .method("format_instructions", &method<format_instructions<P>>, "format_instructions($self)\n--\n\n")
        .build();
  }
  static PyTypeObject* type() { return type_cell<&build>(); }
};

// The buffer of an open parser, with the scan state that lets each feed
// look at its chunk only; empty once finished.
struct StreamingClass {
  using O = MutableObject<std::optional<vp::PartialJson>>;

  static Ref construct(PyTypeObject* type, const RawArgs& raw) {
    parse<0>({"StreamingPartialJsonParser", {}}, raw);
    return make<O>(type, std::optional<vp::PartialJson>(std::in_place));
  }
  static Ref feed(PyObject* self, const RawArgs& raw) {
    auto [arg] = parse<1>({"feed", {"chunk"}, 1}, raw);
    const std::string_view chunk = arg_str_view({"feed", "chunk"}, arg);
    ExclusiveBorrow borrow(as<O>(self)->borrow);
    auto& state = as<O>(self)->value;
    if (!state) raise(PyExc_ValueError, "parser already finished");
    state->append(chunk);
    auto value = state->value();
    if (!value) return Ref::incref(Py_None);
    return json_to_py(*value);
  }
  static Ref finish(PyObject* self, const RawArgs& raw) {
    parse<0>({"finish", {}}, raw);
    ExclusiveBorrow borrow(as<O>(self)->borrow);
    auto& state = as<O>(self)->value;
    if (!state) raise(PyExc_ValueError, "parser already finished");
    const vp::PartialJson taken = std::move(*state);
    state.reset();  // finished, whatever happens next
    auto value = taken.value();
    if (!value) {
      errors::raise_mapped(agents_core::AgentError::tool_invocation("streaming json: no parseable content"));
    }
    return json_to_py(*value);
  }
  static PyTypeObject* build() {
    return TypeBuilder::of<O>(PARSER_NAME("StreamingPartialJsonParser"), "StreamingPartialJsonParser()\n--\n\n")
        .slot(Py_tp_new, reinterpret_cast<void*>(&constructor<construct>))
        .method("feed", &method<feed>, "feed($self, chunk)\n--\n\n")
        .method("finish", &method<finish>, "finish($self)\n--\n\n")
        .build();
  }
  static PyTypeObject* type() { return type_cell<&build>(); }
};

}  // namespace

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
