#pragma once
// The process-wide FLTK settings of the token manager, made once before any window: smoothed image
// scaling, the DejaVu Sans family as fonts 0 to 3, the FLTK lock that lets other threads wake the
// event loop, and the program's window class for the windows FLTK makes for it. FLTK 1.3 does no
// scaling of its own, which is what the program wants: it scales its layouts itself.
void applyDisplaySettings();

// The class of windows that set none of their own (FLTK's file chooser, its questions). Without it
// FLTK hands them the first class a window set: the tray's.
inline const char* const kProgramWindowClass = "VelqorDSCApplication";
