// The guard of a locked-down database against symbolic links.
//
// The engine decides whether a path is allowed by its text alone, so a link
// inside an allowed directory would lead its SQL out of it. The guard claims
// every path that lies inside an allowed directory by its text but, with its
// links resolved, inside none of them (and is no allowed file), and refuses
// every operation on it. A pattern that lists the entries of the directories
// it matches (a wildcard before its last separator, `**` too) is listed by
// the guard, which leaves out every entry of a directory that lies out
// through its links.
#pragma once

#include <string>
#include <vector>

#include "engine/connection.h"
#include "vmr/common/result.h"

namespace vmr::data {

// Installs the guard on the connection's database for these directories and
// files (the ones its lockdown allows).
Status refuse_links_out_of(const Connection& con, const std::vector<std::string>& dirs,
                           const std::vector<std::string>& files);

}  // namespace vmr::data
