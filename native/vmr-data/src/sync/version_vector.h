// A sync position: for each writing device, the highest seq already held.
// As text, "<device_key>:<seq>" entries joined by commas; the reader is
// shared with the sync daemon.
#pragma once

#include "vmr/common/text.h"

namespace vmr::data {

using vmr::parse_version_vector;
using vmr::VersionVector;

}  // namespace vmr::data
