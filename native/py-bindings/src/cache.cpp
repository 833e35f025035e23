// The `cache` submodule: cache keys, cached turns and the in-memory LLM cache
// with awaitable get and put.
#include <memory>
#include <string>

#include "velto/cache/inmem.hpp"
#include "velto/core/quoted.hpp"
#include "velto/py/bridge.hpp"
#include "velto/py/core.hpp"
#include "velto/py/errors.hpp"
#include "velto/py/module.hpp"
#include "velto/py/submodules.hpp"
#include "velto/py/type.hpp"
#include "velto/py/vocab.hpp"

namespace velto::py::cache {
namespace {

namespace ac = agents_core;
namespace vc = velto::cache;
namespace tokens = velto_infer_core::tokens;

// Joins the prefix and the given literal into one string literal at compile time, so
// CACHE_NAME("CacheKey") becomes the single literal "velto_agents._native.cache.CacheKey".
#define CACHE_NAME(name) "velto_agents._native.cache." name

// Python wrapper for an immutable cache key. Its value is set once in construct and afterwards
// only read through value(), so unlike the mutable core types no borrow flag is taken when it is
// read or copied.
struct CacheKeyClass {
  using O = Object<vc::CacheKey>;
  static const vc::CacheKey& value(PyObject* self) { return as<O>(self)->value; }

  // The last field of the parse spec is the number of required arguments, so all three must be
  // given. They are converted in order, and the first bad one raises with its parameter name.
  static Ref construct(PyTypeObject* type, const RawArgs& raw) {
    auto [model, messages, sampling] =
        parse_full<3>({"CacheKey.__new__()", {"model", "messages_hash", "sampling_hash"}, 3}, raw);
    std::string m = conv_str("model", model);
    const std::uint64_t mh = conv_u64("messages_hash", messages);
    const std::uint64_t sh = conv_u64("sampling_hash", sampling);
    // The model string is moved into the key; the two hashes are plain 64-bit copies.
    return make<O>(type, vc::CacheKey{std::move(m), mh, sh});
  }
  static Ref model(PyObject* self) { return to_py(value(self).model); }
  static Ref messages_hash(PyObject* self) { return to_py_u64(value(self).messages_hash); }
  static Ref sampling_hash(PyObject* self) { return to_py_u64(value(self).sampling_hash); }
  // Hashes are printed as unsigned decimals through std::to_string. A key built with
  // messages_hash=42 and sampling_hash=7 shows "messages_hash=42, sampling_hash=7" after the
  // quoted model.
  static Ref repr(PyObject* self) {
    const vc::CacheKey& k = value(self);
    std::string out = "CacheKey(model=";
    ac::append_quoted(out, k.model);
    out += ", messages_hash=" + std::to_string(k.messages_hash);
    out += ", sampling_hash=" + std::to_string(k.sampling_hash) + ")";
    return to_py(out);
  }

  // The docstring starts with a signature line followed by "--" and a blank line, the form CPython
  // reads to produce __text_signature__ for help() and inspect.
  static PyTypeObject* build() {
    return TypeBuilder::of<O>(CACHE_NAME("CacheKey"), "CacheKey(model, messages_hash, sampling_hash)\n--\n\n")
        .slot(Py_tp_new, reinterpret_cast<void*>(&constructor<construct>))
        .slot(Py_tp_repr, reinterpret_cast<void*>(&unary<repr>))
        .property("model", &getter<model>)
        .property("messages_hash", &getter<messages_hash>)
        .property("sampling_hash", &getter<sampling_hash>)
        .build();
  }
  // type() is the single entry point other code uses for conv_check_class and make. It goes
  // through type_cell keyed on build, so all callers get the same type object.
  static PyTypeObject* type() { return type_cell<&build>(); }
};

// Wraps a cached model turn. Only text is required; usage and finish_reason keep their
// default-constructed values when they are omitted or None.
struct CachedTurnClass {
  using O = Object<vc::CachedTurn>;
  static const vc::CachedTurn& value(PyObject* self) { return as<O>(self)->value; }

  static Ref construct(PyTypeObject* type, const RawArgs& raw) {
    auto [text, usage, reason] =
        parse_full<3>({"CachedTurn.__new__()", {"text", "usage", "finish_reason"}, 1}, raw);
    vc::CachedTurn turn;
    turn.text = conv_str("text", text);
    if (!is_none_or_missing(usage)) {
      // Checks that the argument is the core TokenUsage type before the unchecked as<> cast below.
      conv_check_class("usage", usage, core::token_usage_type());
      auto* holder = as<MutableObject<tokens::TokenUsage>>(usage);
      // TokenUsage is a mutable wrapper, so a shared borrow on its flag is held while its value is
      // copied. This is the same guard TokenUsage's own getters take.
      SharedBorrow borrow(holder->borrow);
      turn.usage = holder->value;
    }
    if (!is_none_or_missing(reason)) {
      conv_check_class("finish_reason", reason, core::finish_reason_type());
      // Stored exactly as given.
      turn.finish_reason = as<Object<tokens::FinishReason>>(reason)->value;
    }
    // The turn is moved into the new object, so the text is not copied a second time.
    return make<O>(type, std::move(turn));
  }
  static Ref text(PyObject* self) { return to_py(value(self).text); }
  // Each access wraps a fresh copy through core::wrap_token_usage, so two reads of usage return
  // two distinct objects.
  static Ref usage(PyObject* self) { return core::wrap_token_usage(value(self).usage); }
  static Ref repr(PyObject* self) {
    const vc::CachedTurn& t = value(self);
    std::string out = "CachedTurn(text=";
    ac::append_quoted(out, t.text);
    // The usage part comes from TokenUsage::debug_string rather than from the Python repr of the
    // usage object.
    out += ", usage=" + t.usage.debug_string() + ")";
    return to_py(out);
  }

  static PyTypeObject* build() {
    return TypeBuilder::of<O>(kCachedTurnName, "CachedTurn(text, usage=None, finish_reason=None)\n--\n\n")
        .slot(Py_tp_new, reinterpret_cast<void*>(&constructor<construct>))
        .slot(Py_tp_repr, reinterpret_cast<void*>(&unary<repr>))
        .property("text", &getter<text>)
        .property("usage", &getter<usage>)
        .build();
  }
  static PyTypeObject* type() { return type_cell<&build>(); }
};

// The bodies own a handle to the cache and copies of the arguments, so the
// Python objects may go away (or be reused) while they run. Their results are
// made on the loop thread, which holds the interpreter lock already: no
// worker waits for it.
Body get_body(std::shared_ptr<vc::LlmCache> cache, vc::CacheKey key) {
  // Suspends the coroutine until the cache lookup finishes. The result carries either an error or
  // an optional turn: empty on a miss, filled on a hit.
  auto result = co_await cache->get(key);
  // Creation of the Python object is deferred into the callback given to Outcome::later, which
  // runs on the loop thread. An error becomes a mapped Python exception, a miss becomes None, and
  // a hit moves the turn into a new CachedTurn.
  co_return Outcome::later([result = std::move(result)]() mutable -> Ref {
    if (!result) errors::raise_mapped(std::move(result.error()));
    if (!*result) return Ref::incref(Py_None);
    return make<CachedTurnClass::O>(CachedTurnClass::type(), std::move(**result));
  });
}

Body put_body(std::shared_ptr<vc::LlmCache> cache, vc::CacheKey key, vc::CachedTurn turn) {
  // The key and the turn are moved into the cache, so the coroutine keeps no copy of them after
  // the store.
  auto result = co_await cache->put(std::move(key), std::move(turn));
  co_return Outcome::later([result = std::move(result)]() mutable -> Ref {
    if (!result) errors::raise_mapped(std::move(result.error()));
    // A successful store always resolves to None.
    return Ref::incref(Py_None);
  });
}

// Holds the cache through a shared_ptr. Each spawned get or put body copies that pointer, so the
// cache lives as long as the longest-running body.
struct InMemoryLlmCacheClass {
  using O = Object<std::shared_ptr<vc::InMemoryLlmCache>>;

  static Ref construct(PyTypeObject* type, const RawArgs& raw) {
    // Takes no arguments; parse_full<0> still rejects any positional or keyword argument that is
    // passed.
    parse_full<0>({"InMemoryLlmCache.__new__()", {}}, raw);
    return make<O>(type, std::make_shared<vc::InMemoryLlmCache>());
  }
  static Ref get(PyObject* self, const RawArgs& raw) {
    auto [key] = parse_full<1>({"InMemoryLlmCache.get()", {"key"}, 1}, raw);
    conv_check_class("key", key, CacheKeyClass::type());
    // get_body takes the key by value, so the const reference from CacheKeyClass::value is copied
    // into the coroutine here. The call returns the awaitable at once; the lookup itself runs
    // inside get_body.
    return spawn_awaitable(get_body(as<O>(self)->value, CacheKeyClass::value(key)));
  }
  static Ref put(PyObject* self, const RawArgs& raw) {
    auto [key, turn] = parse_full<2>({"InMemoryLlmCache.put()", {"key", "value"}, 2}, raw);
    conv_check_class("key", key, CacheKeyClass::type());
    conv_check_class("value", turn, CachedTurnClass::type());
    // Both type checks run before anything is spawned, so a wrong key or value raises
    // synchronously instead of through the awaitable. Note that the Python parameter is named
    // "value" while the local variable is named turn.
    return spawn_awaitable(put_body(as<O>(self)->value, CacheKeyClass::value(key), CachedTurnClass::value(turn)));
  }
  // The repr deliberately shows no cache contents.
  static Ref repr(PyObject*) { return to_py("InMemoryLlmCache(...)"); }

  static PyTypeObject* build() {
    return TypeBuilder::of<O>(CACHE_NAME("InMemoryLlmCache"), "InMemoryLlmCache()\n--\n\n")
        .slot(Py_tp_new, reinterpret_cast<void*>(&constructor<construct>))
        .slot(Py_tp_repr, reinterpret_cast<void*>(&unary<repr>))
        .method("get", &method<get>,
                "get($self, key)\n--\n\n"
                "Async cache lookup. Returns `None` on miss, the cached turn on\nhit.")
        .method("put", &method<put>,
                "put($self, key, value)\n--\n\n"
                "Async cache store. No return value.")
        .build();
  }
  static PyTypeObject* type() { return type_cell<&build>(); }
};

}  // namespace

// Creates the "cache" submodule, registers its three types under their short names and attaches it
// to the root module as attribute "cache".
void build(PyObject* root) {
  Ref module = new_module("cache");
  PyObject* m = module.get();
  add_type(m, "CacheKey", CacheKeyClass::type());
  add_type(m, "CachedTurn", CachedTurnClass::type());
  add_type(m, "InMemoryLlmCache", InMemoryLlmCacheClass::type());
  add(root, "cache", m);
}

}  // namespace velto::py::cache
