// Boost.Process v2 compiled once, here: its "header-only" form in Boost 1.81 leaves some of
// the launcher's initialisers undefined.
#include <boost/process/v2/src.hpp>
