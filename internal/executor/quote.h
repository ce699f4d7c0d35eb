#pragma once

#include <string>
#include <string_view>

namespace korvane::executor {

// `text` in double quotes with backslash escapes for quotes, backslashes, control
// characters (\a \b \f \n \r \t \v, else \xNN; C1 controls \u00NN) and invalid UTF-8 bytes
// (\xNN), as command names appear in our error texts.
[[nodiscard]] std::string QuoteText(std::string_view text);

}  // namespace korvane::executor
