// Wires the collections area into the areas below it: the core's
// load_collections and the sync batch's collection half. Called once at
// start, before any request.
#pragma once

namespace vmr::data {

void install_collections();

}  // namespace vmr::data
