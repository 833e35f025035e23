#pragma once
// URL joining and query editing for the REST backends.
#include <boost/url/url.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velto/stt-core/error.hpp"

namespace velto::stt {

// Parses a built-in URL text (the default endpoints); throws on a bad text,
// which is a program error.
boost::urls::url builtin_url(std::string_view text);

// `reference` resolved against `base` by the URL standard's rules (a base
// without a trailing '/' loses its last segment). SttError::Internal
// "join URL: {}" on failure.
Result<boost::urls::url> join_url(const boost::urls::url& base, std::string_view reference);

// Appends `segment` as one path segment: every byte but the unreserved ones
// (ASCII letters, digits, '-', '.', '_', '~') is percent-encoded, and so are
// the dots of a segment that is exactly "." or "..", so '/', '?', '#' and dot
// segments stay inside it.
void append_path_segment(boost::urls::url& url, std::string_view segment);

// Appends key=value pairs to the query, form-encoded (space as '+'), after
// any query the URL already has.
void append_query_pairs(boost::urls::url& url,
                        const std::vector<std::pair<std::string, std::string>>& pairs);

}  // namespace velto::stt
