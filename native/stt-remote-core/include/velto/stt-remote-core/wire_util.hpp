#pragma once
// Small conversions shared by the REST backends' requests and replies.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "velto/stt-core/audio.hpp"

namespace velto::stt {

// The media type of an uploaded audio body: "audio/wav" for pcm and wav,
// "audio/mpeg" for mp3, "audio/basic" for mulaw, "audio/<kind>" otherwise.
std::string_view content_type_for(AudioKind kind);

// A service's seconds as u32 milliseconds: multiplied by 1000 in 32-bit
// floating point and truncated; negative and NaN give 0, beyond the range
// 4294967295.
std::uint32_t secs_to_ms(float secs);

// The extension of the path's last component in ASCII lower case: the text
// after its last '.', when that dot has a character before it. Absent for no
// such dot, for "..", and for an extension that is not UTF-8.
std::optional<std::string> lower_extension(const std::filesystem::path& path);

}  // namespace velto::stt
