// What the tests need to know of the platform they run on.
#pragma once

namespace kolbrin::testing {

// True for the Windows build running under Wine rather than on Windows itself.
bool running_under_wine();

} // namespace kolbrin::testing
