// Popup-layer metadata: how a shown layer is placed against its anchor and how it is dismissed.
#pragma once

#include <cstdint>
#include <optional>

#include "engine-core/src/node.h"

namespace engine_core {

// Side of the anchor a layer sits on; start is the left side, end the right side.
enum class Placement : uint8_t { Below, Above, Start, End };

struct OverlayMeta {
  std::optional<NodeId> anchor;
  std::optional<NodeId> restore_focus;
  Placement placement = Placement::Below;
  std::optional<Placement> chosen_side;  // the side the last layout used; unset until placed
  bool close_on_outside_press = false;
  bool close_on_escape = false;
  bool modal = false;
  bool dismissible = false;
};

}  // namespace engine_core
