/*
 * X11 helpers. They set a window's bounding shape from an image's alpha through the Shape
 * extension, copy one window's shape to another, or remove it. They detect a compositor by the
 * owner of _NET_WM_CM_S<screen>, and set the _NET_WM_WINDOW_OPACITY property. The shape calls need
 * a shown window, since they act on its X id.
 */
#include "manager/ui/WindowShape.h"

#include <FL/Fl.H>
#include <FL/Fl_Image.H>
#include <FL/Fl_Window.H>
#include <FL/x.H>
#include <X11/Xatom.h>
#include <X11/extensions/shape.h>

#include <string>

#include "manager/ui/ShapeEdges.h"

namespace manager::ui {

bool applyShapeFromImage(Fl_Window* window, const Fl_Image* image) {
  // An image without four channels has no alpha to shape by, so the call returns false.
  if (!window || !window->shown() || !image || image->d() < 4 || image->count() < 1) return false;
  int eventBase = 0, errorBase = 0;
  if (!XShapeQueryExtension(fl_display, &eventBase, &errorBase)) return false;
  PixelView view{reinterpret_cast<const unsigned char*>(image->data()[0]), image->w(), image->h(), image->d(),
                 image->ld()};
  // Only the first data plane is read. An empty mask counts as failure.
  std::vector<unsigned char> bits = shapeMask(view);
  if (bits.empty()) return false;
  Window xid = fl_xid(window);
  // The bitmap is sized to the image, so the image must match the window's size.
  Pixmap mask = XCreateBitmapFromData(fl_display, xid, reinterpret_cast<const char*>(bits.data()),
                                      static_cast<unsigned>(image->w()), static_cast<unsigned>(image->h()));
  if (!mask) return false;
  // ShapeSet replaces any earlier shape. The server keeps the mask itself, so the pixmap can be
  // freed right after.
  XShapeCombineMask(fl_display, xid, ShapeBounding, 0, 0, mask, ShapeSet);
  XFreePixmap(fl_display, mask);
  // XFlush sends the requests at once rather than waiting for the next event-loop round.
  XFlush(fl_display);
  return true;
}

bool copyShape(Fl_Window* to, Fl_Window* from) {
  if (!to || !from || !to->shown() || !from->shown()) return false;
  int eventBase = 0, errorBase = 0;
  if (!XShapeQueryExtension(fl_display, &eventBase, &errorBase)) return false;
  XShapeCombineShape(fl_display, fl_xid(to), ShapeBounding, 0, 0, fl_xid(from), ShapeBounding, ShapeSet);
  XFlush(fl_display);
  return true;
}

void clearShape(Fl_Window* window) {
  if (!window || !window->shown()) return;
  // Setting a None mask removes the shape, and the window is rectangular again.
  XShapeCombineMask(fl_display, fl_xid(window), ShapeBounding, 0, 0, None, ShapeSet);
}

bool compositorRunning() {
  // The display is opened first, since this may run before any window exists.
  fl_open_display();
  std::string name = "_NET_WM_CM_S" + std::to_string(fl_screen);
  Atom selection = XInternAtom(fl_display, name.c_str(), False);
  return XGetSelectionOwner(fl_display, selection) != None;
}

void setWindowOpacity(Fl_Window* window, int opacity) {
  if (!window || !window->shown()) return;
  if (opacity < 0) opacity = 0;
  if (opacity > 255) opacity = 255;
  // The 0..255 value spreads to all four bytes: 255 gives 0xFFFFFFFF (opaque), 128 gives
  // 0x80808080. A format-32 property is passed through Xlib as unsigned long.
  unsigned long value = static_cast<unsigned long>(opacity) * 0x01010101UL;
  Atom atom = XInternAtom(fl_display, "_NET_WM_WINDOW_OPACITY", False);
  XChangeProperty(fl_display, fl_xid(window), atom, XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&value), 1);
  XFlush(fl_display);
}

}  // namespace manager::ui
