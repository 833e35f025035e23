// The skill records are plain data; this unit keeps the library non-empty.
#include "velto/skill/skill.hpp"
