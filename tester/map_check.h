// The checks of dravik's --map before the test begins: the map's folder can be written, and the
// map is neither the result file nor the source, so that a map that cannot be drawn is known
// before anything is read or removed.
#pragma once

#include "platform/tree.h"

#include <string>

// True when a map may be written at `map` for a test of `source_path` (the entry `source`, links
// followed) into `result`. False with a one-line reason in `error`.
bool map_target_ok(const std::string& map, const std::string& result,
                   const std::string& source_path, const TreeEntry& source, std::string& error);
