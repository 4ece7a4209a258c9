#pragma once

#include <memory>
#include <string>

namespace pavisto {

// Bytes handed on without copying: one stream part is shared by the sends of every viewer of a frame.
using SharedBytes = std::shared_ptr<const std::string>;

}  // namespace pavisto
