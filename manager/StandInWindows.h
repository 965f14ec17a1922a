#pragma once
// Plain FLTK stand-ins for the token-manager window and the confirmation question, used until the
// drawn ones are plugged in through WindowFactories: the window lists the connected tokens, the
// question offers Yes and No.
#include "manager/WindowPorts.h"

WindowFactories standInWindowFactories();
