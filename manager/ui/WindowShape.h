#pragma once
// Window shapes and translucency on X11, where FLTK 1.3 offers neither: the bounding shape comes
// from a picture's alpha, and the opacity hint is honoured only when a compositor runs.
class Fl_Window;
class Fl_Image;

namespace manager::ui {

// Shapes the shown window by the image's alpha (above 127), the image being at the window's size.
// False when the window is not shown, the image has no alpha or the server lacks the extension.
bool applyShapeFromImage(Fl_Window* window, const Fl_Image* image);
// Gives the shown window `to` the bounding shape of the shown window `from` (a window laid over
// another covers only what the other shows). False when either is not shown or the server lacks
// the extension.
bool copyShape(Fl_Window* to, Fl_Window* from);
// Removes a shape set before.
void clearShape(Fl_Window* window);

// True when a compositing manager owns _NET_WM_CM_S<screen>.
bool compositorRunning();
// Sets _NET_WM_WINDOW_OPACITY (0..255).
void setWindowOpacity(Fl_Window* window, int opacity);

}  // namespace manager::ui
