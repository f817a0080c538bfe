#pragma once
// JoinHandles: the handles of a link's reader, writer and watchdog tasks, in spawn order.
// Nothing joins or aborts them: dropping the handles detaches the tasks.
//
// Shared objects: a plain value.
#include <vector>

#include "rt/spawn.hpp"

namespace vor {

struct JoinHandles {
  std::vector<rt::TaskHandle> handles;
};

}  // namespace vor
