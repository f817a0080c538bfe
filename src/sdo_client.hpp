#pragma once
// The SDO client of one node.
#include "interface.hpp"

namespace vor {

class SdoClient {};

}  // namespace vor
