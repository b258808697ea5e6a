// The cursor theme's names of each shape.
#include "engine-platform/src/cursors.h"

namespace engine_platform {

// OsWindow::set_cursor tries the two names in order and stops at the first the theme can define,
// so the order within a pair decides which picture wins. If neither works, it falls back to an SDL
// system cursor.
std::array<const char*, 2> theme_cursor_names(engine_core::Cursor cursor) {
  using C = engine_core::Cursor;
  switch (cursor) {
    case C::Default:
      return {"default", "left_ptr"};
    case C::Pointer:
      return {"pointer", "hand2"};
    case C::Text:
      return {"text", "xterm"};
    case C::Grab:
      return {"grab", "openhand"};
    case C::Grabbing:
      return {"grabbing", "closedhand"};
    case C::Move:
      return {"move", "fleur"};
    case C::NotAllowed:
      return {"not-allowed", "crossed_circle"};
    case C::Wait:
      return {"wait", "watch"};
    case C::Progress:
      return {"progress", "left_ptr_watch"};
    case C::Crosshair:
      return {"crosshair", "cross"};
    case C::Help:
      return {"help", "question_arrow"};
    // The second name is the same as for EwResize, so a theme with only the older names shows one
    // arrow for both.
    case C::ColResize:
      return {"col-resize", "sb_h_double_arrow"};
    case C::RowResize:
      return {"row-resize", "sb_v_double_arrow"};
    case C::EwResize:
      return {"ew-resize", "sb_h_double_arrow"};
    case C::NsResize:
      return {"ns-resize", "sb_v_double_arrow"};
    case C::NeswResize:
      return {"nesw-resize", "fd_double_arrow"};
    case C::NwseResize:
      return {"nwse-resize", "bd_double_arrow"};
    case C::Copy:
      return {"copy", "dnd-copy"};
    case C::Cell:
      return {"cell", "plus"};
    // set_cursor skips the null, so a theme without this name leads straight to SDL's arrow.
    case C::ContextMenu:
      return {"context-menu", nullptr};
    case C::ZoomIn:
      return {"zoom-in", nullptr};
    case C::ZoomOut:
      return {"zoom-out", nullptr};
    case C::AllScroll:
      return {"all-scroll", "fleur"};
  }
  // A value that matches no case gets the default arrow's names, so the first entry is never null.
  return {"default", "left_ptr"};
}

}  // namespace engine_platform
