#pragma once

#include <string>

namespace korvane::base {

// Which control characters get a letter escape; the others are written \xNN.
enum class ControlNames {
  kLineBreaks,  // \n \r \t
  kAll,         // \a \b \f \n \r \t \v
};

// For an ASCII byte inside a double-quoted literal: appends its backslash escape and returns
// true for '"', '\\', the control characters and DEL (\xNN with lower-case hex where `names`
// has no letter for it); returns false and appends nothing for any other byte.
bool AppendAsciiEscape(std::string& out, unsigned char c, ControlNames names);

}  // namespace korvane::base
