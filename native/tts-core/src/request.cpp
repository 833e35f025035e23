/*
 * Counts the Unicode scalar values in a synthesis request by visiting its variant. Speech counts
 * its text, a sound effect counts its prompt, and a dialogue adds up the text of every turn in its
 * script.
 */
#include "velto/tts-core/request.hpp"

#include <string_view>

namespace velto::tts {

namespace {
// Every byte except UTF-8 continuation bytes starts a scalar value.
std::uint32_t scalars(std::string_view text) {
  std::uint32_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

struct Count {
  std::uint32_t operator()(const SynthesisRequest::Speech& r) const { return scalars(r.text); }
  std::uint32_t operator()(const SynthesisRequest::SoundEffect& r) const { return scalars(r.prompt); }
  std::uint32_t operator()(const SynthesisRequest::Dialogue& r) const {
    std::uint32_t n = 0;
    for (const auto& turn : r.script) n += scalars(turn.text);
    return n;
  }
};
}  // namespace

// Each request kind keeps its options under the same member name, so one generic lambda can return
// a reference for all of them.
const SynthOptions& SynthesisRequest::options() const {
  return std::visit([](const auto& r) -> const SynthOptions& { return r.options; }, value);
}

std::uint32_t char_count(const SynthesisRequest& request) { return std::visit(Count{}, request.value); }

}  // namespace velto::tts
