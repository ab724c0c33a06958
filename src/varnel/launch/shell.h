#pragma once

#include <span>
#include <string>

namespace varnel {

/// The words as one line that a POSIX shell reads back as the same words.
std::string shell_join(std::span<const std::string> words);

}  // namespace varnel
