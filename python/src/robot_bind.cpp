#include "bind.h"
namespace rlpy { void bindRobot(pybind11::module_ &) {} }
