#pragma once

namespace vmr::identity {
// Runs sodium_init() once per process before the first libsodium call.
void ensure_sodium();
}  // namespace vmr::identity
