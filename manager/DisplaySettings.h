#pragma once
// The process-wide FLTK settings of the token manager, made once before any window: smoothed image
// scaling, the DejaVu Sans family as fonts 0 to 3, and the FLTK lock that lets other threads wake
// the event loop. FLTK 1.3 does no scaling of its own, which is what the program wants: it scales
// its layouts itself.
void applyDisplaySettings();
