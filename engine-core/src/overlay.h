// Popup-layer metadata: how a shown layer is placed and dismissed.
#pragma once

namespace engine_core {

struct OverlayMeta {
  bool modal = false;
};

}  // namespace engine_core
