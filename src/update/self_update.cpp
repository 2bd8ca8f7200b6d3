#include "update/self_update.hpp"

namespace murvek {

Status update_launcher(const AppHandle&, const std::string&) { return fail("not implemented"); }

}  // namespace murvek
