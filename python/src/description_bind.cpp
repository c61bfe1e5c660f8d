#include "bind.h"
namespace rlpy { void bindDescription(pybind11::module_ &) {} }
