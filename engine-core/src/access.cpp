// Accessibility node data helpers.
#include "engine-core/src/access.h"

namespace engine_core {

AccessNodeData AccessNodeData::with_action(AccessAction action) const {
  AccessNodeData out = *this;
  out.actions.push_back(action);
  return out;
}

}  // namespace engine_core
